// SPDX-License-Identifier: MIT
// Device paths as text: every node kind's exact text, the walk's separators and stops, the
// TextBuffer growth, and pool exhaustion at every allocation.
#include "driver/text/device_path_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "device_path_text_cases.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/text/device_path.hpp"
#include "driver_fixture.hpp"

namespace imagegate::testing {
namespace {

// UTF-16 text as bytes; a character outside ASCII becomes '?' so it cannot match.
std::string Narrow(const CHAR16* text) {
  std::string narrow;
  for (; *text != 0; ++text) narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return narrow;
}

class DevicePathTextTest : public PlatformTest {
 protected:
  void SetUp() override { ASSERT_FALSE(EFI_ERROR(StartDriver())); }

  // Renders the path and frees the result, checking that it is a pool string the caller owns.
  std::string Render(const Bytes& path, bool shortcuts) {
    CHAR16* text = RenderDevicePath(AsPath(path), shortcuts);
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return "<null>";
    EXPECT_TRUE(firmware->PoolServices().Owns(text));
    std::string narrow = Narrow(text);
    FreePool(text);
    return narrow;
  }

  size_t LiveBlocks() { return firmware->PoolServices().OutstandingCount(); }
};

class DevicePathTextTable : public DevicePathTextTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(DevicePathTextTable, RendersTheExactTextAndFreesEveryNodeCopy) {
  const TextCase& c = GetParam();
  const size_t before = LiveBlocks();
  const Pool& pool = firmware->PoolServices();
  const uint64_t calls = pool.AllocationCalls();
  const uint64_t bootCalls = pool.AllocationCalls(EfiBootServicesData);
  EXPECT_EQ(Render(c.path, c.shortcuts), c.text);
  EXPECT_EQ(LiveBlocks(), before);
  // The node copies and the text are boot-services pool: every allocation made was of that type.
  EXPECT_GT(pool.AllocationCalls(), calls);
  EXPECT_EQ(pool.AllocationCalls(EfiBootServicesData) - bootCalls, pool.AllocationCalls() - calls);
}

INSTANTIATE_TEST_SUITE_P(Nodes, DevicePathTextTable, ::testing::ValuesIn(DevicePathTextCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicePathTextTest, NullPathGivesNullAndEmptyPathATwoByteString) {
  EXPECT_EQ(RenderDevicePath(nullptr, true), nullptr);
  const uint64_t before = firmware->PoolServices().OutstandingBytes(EfiBootServicesData);
  const Bytes endOnly = EndNode();
  CHAR16* text = RenderDevicePath(AsPath(endOnly), true);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(firmware->PoolServices().OutstandingBytes(EfiBootServicesData) - before, 2u);
  FreePool(text);
}

TEST_F(DevicePathTextTest, EveryKindHasOneRowAndTheTableEndsAfterRow49) {
  std::set<std::pair<int, int>> kinds;
  for (UINT64 row = 0; row < NODE_RENDERER_ROWS; ++row) {
    ASSERT_NE(NodeRendererTable[row].Render, nullptr) << "row " << row;
    EXPECT_TRUE(kinds.insert({NodeRendererTable[row].Type, NodeRendererTable[row].SubType}).second) << "row " << row;
  }
  EXPECT_EQ(NodeRendererTable[NODE_RENDERER_ROWS].Render, nullptr);
}

TEST_F(DevicePathTextTest, NoRendererReadsPastTheNodeWhateverItsLength) {
  // Every kind with a row, at every length from the header to past its layout, filled with 0xFF
  // so that no string finds its NUL; AddressSanitizer sees any read past the node copy.
  for (UINT64 row = 0; row < NODE_RENDERER_ROWS; ++row) {
    for (UINT16 length = 4; length < NodeRendererTable[row].MinimumLength + 40; ++length) {
      for (const uint8_t fill : {0x00, 0xFF}) {
        const Bytes node = NodeWithLength(NodeRendererTable[row].Type, NodeRendererTable[row].SubType, length,
                                          Bytes(length - 4, fill));
        CHAR16* text = RenderDevicePath(AsPath(Path({node, EndNode()})), true);
        ASSERT_NE(text, nullptr);
        FreePool(text);
      }
    }
  }
}

TEST_F(DevicePathTextTest, ExhaustedPoolAtAnyAllocationGivesNullAndLeaksNothing) {
  const TextCase typical = DevicePathTextCases()[2];
  ASSERT_STREQ(typical.name, "UsbBootPath");
  const size_t before = LiveBlocks();
  for (FaultMode mode : {FaultMode::Transient, FaultMode::Persistent}) {
    bool completed = false;
    for (uint64_t nth = 1; !completed; ++nth) {
      SCOPED_TRACE(::testing::Message() << "allocation " << nth << (mode == FaultMode::Transient ? " transient" : " persistent"));
      ASSERT_LT(nth, 1000u);
      const uint64_t callsBefore = firmware->Faults().Calls();
      firmware->Faults().Arm(nth, mode);
      CHAR16* text = RenderDevicePath(AsPath(typical.path), true);
      // The fault was never reached: the whole text, and the loop is done.
      completed = firmware->Faults().Calls() - callsBefore < nth;
      firmware->Faults().Disarm();
      if (completed) {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(Narrow(text), typical.text);
      } else {
        EXPECT_EQ(text, nullptr);
      }
      if (text != nullptr) FreePool(text);
      EXPECT_EQ(LiveBlocks(), before);
    }
  }
}

class TextBufferTest : public DevicePathTextTest {
 protected:
  void TearDown() override {
    ReleaseTextBuffer(buffer);
    DevicePathTextTest::TearDown();
  }

  uint64_t Allocations() { return firmware->PoolServices().AllocationCalls(); }

  TextBuffer buffer = {};
};

TEST_F(TextBufferTest, FirstAppendAllocatesRoomForTwiceThePieceAndALaterFitDoesNotReallocate) {
  const uint64_t before = Allocations();
  ASSERT_NE(TextBufferAppend(buffer, u"%s", u"0123456789"), nullptr);
  EXPECT_EQ(buffer.Count, 10u);
  EXPECT_EQ(buffer.Capacity, 44u);
  EXPECT_EQ(Allocations() - before, 1u);

  CHAR16* const text = buffer.Text;
  TextBufferAppend(buffer, u"/%d", 12345);
  EXPECT_EQ(buffer.Text, text);
  EXPECT_EQ(Allocations() - before, 1u);
  EXPECT_EQ(Narrow(buffer.Text), "0123456789/12345");
  EXPECT_EQ(buffer.Count, 16u);
}

TEST_F(TextBufferTest, GrowthKeepsTheTextTerminatedWithRoomForTwiceThePiece) {
  std::string expected;
  for (int piece = 0; piece < 200; ++piece) {
    ASSERT_NE(TextBufferAppend(buffer, u"%02x", piece), nullptr);
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", piece);
    expected += digits;
    ASSERT_EQ(buffer.Count, expected.size());
    ASSERT_GE(buffer.Capacity, 2 * buffer.Count + 2);
    ASSERT_EQ(buffer.Text[buffer.Count], 0);
  }
  EXPECT_EQ(Narrow(buffer.Text), expected);
  // A piece that does not fit gets room for twice itself.
  const UINT64 count = buffer.Count;
  const std::u16string piece(buffer.Capacity, u'x');
  TextBufferAppend(buffer, u"%s", piece.c_str());
  EXPECT_GE(buffer.Capacity, (count + 2 * piece.size() + 2) * 2);
  EXPECT_EQ(buffer.Count, count + piece.size());
}

TEST_F(TextBufferTest, AnEmptyPieceStillGivesATerminatedText) {
  ASSERT_NE(TextBufferAppend(buffer, u""), nullptr);
  EXPECT_EQ(buffer.Count, 0u);
  EXPECT_EQ(buffer.Text[0], 0);
}

TEST_F(TextBufferTest, FailedGrowthReleasesTheTextAndRefusesLaterAppends) {
  ASSERT_NE(TextBufferAppend(buffer, u"abc"), nullptr);
  const size_t live = LiveBlocks();
  firmware->Faults().Arm(1, FaultMode::Transient);
  const std::u16string piece(100, u'y');
  EXPECT_EQ(TextBufferAppend(buffer, u"%s", piece.c_str()), nullptr);
  firmware->Faults().Disarm();
  EXPECT_EQ(buffer.Text, nullptr);
  EXPECT_EQ(buffer.Count, 0u);
  EXPECT_EQ(LiveBlocks(), live - 1);
  // A later append that would succeed is refused: a text with a piece missing is never handed on.
  EXPECT_EQ(TextBufferAppend(buffer, u"d"), nullptr);
  EXPECT_EQ(buffer.Text, nullptr);
}

}  // namespace
}  // namespace imagegate::testing
