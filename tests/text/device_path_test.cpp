// SPDX-License-Identifier: MIT
// Device path well-formedness, size, copy and join, including hostile paths.
#include "driver/text/device_path.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "device_path_builder.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver_fixture.hpp"

namespace imagegate::testing {
namespace {

// Builds device paths as byte vectors and checks the walking, sizing, copying and joining
// functions against them. A table of paths drives one parameterized test, which runs each entry
// through the unbounded and the bounded checks and expects both to agree. Plain tests cover
// stepping, null and cut-off buffers. The copy and join tests need a started driver and a pool, so
// they share a fixture whose helper turns an allocated result back into bytes and frees it.
struct PathCase {
  const char* name;
  Bytes path;
  UINT64 size;  // 0: malformed
};

// GoogleTest finds this overload by argument type and prints the case name on failure instead of a
// dump of the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

// Must stay above kPathCases, whose initializer reads it: globals in one source file are
// initialized in order of definition.
const Bytes kFile = FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");

// A node of Length 1 whose bytes from its second on read as a 256-byte node and an end node: a
// walk that stepped 1 byte would find a well-formed path.
Bytes LengthOneNodeReadOnAsAPath() {
  // The node is 4 header bytes plus 253 body bytes, 257 in all. Read from offset 1, the Length
  // field takes the header's last byte (0) and body[0] (1), giving 0x0100 = 256, which lands
  // exactly on the end node.
  Bytes body(253, 0);
  body[0] = 1;
  return Path({NodeWithLength(1, 1, 1, body), EndNode()});
}

// Sizes are sums of node lengths: a PCI node is 6 bytes and an end node 4, so EndInstanceLength4
// is 6 + 4 + 6 + 4 = 20, since an end-instance node does not stop the walk. Subtype cases come in
// pairs, the highest accepted value and the one above it, so a change to a limit must move both. A
// file node needs a terminating NUL, yet an odd Length passes: 4 + 3 bytes, plus the end node,
// gives 11.
const PathCase kPathCases[] = {
    {"EndOnly", EndNode(), 4},
    {"PciThenFile", Path({PciNode(2, 0x1F), kFile, EndNode()}), 6 + kFile.size() + 4},
    {"EndWithLength5", Path({PciNode(0, 0), NodeWithLength(0x7F, 0xFF, 5, {0})}), 0},
    {"EndWithLength3", NodeWithLength(0x7F, 0xFF, 3, {}), 0},
    {"NodeLength0", Path({NodeWithLength(1, 1, 0, {0, 0}), EndNode()}), 0},
    {"NodeLength1", Path({NodeWithLength(1, 1, 1, {0, 0}), EndNode()}), 0},
    {"NodeLength2", Path({NodeWithLength(1, 1, 2, {0, 0}), EndNode()}), 0},
    {"NodeLength3", Path({NodeWithLength(1, 1, 3, {0, 0}), EndNode()}), 0},
    {"NodeLength1FollowedByANode", LengthOneNodeReadOnAsAPath(), 0},
    {"HardwareSubType6", Path({Node(1, 6), EndNode()}), 8},
    {"HardwareSubType7", Path({Node(1, 7), EndNode()}), 0},
    {"AcpiSubType4", Path({Node(2, 4), EndNode()}), 8},
    {"AcpiSubType5", Path({Node(2, 5), EndNode()}), 0},
    {"MessagingSubType32", Path({Node(3, 32), EndNode()}), 8},
    {"MessagingSubType33", Path({Node(3, 33), EndNode()}), 0},
    {"MediaSubType9", Path({Node(4, 9), EndNode()}), 8},
    {"MediaSubType10", Path({Node(4, 10), EndNode()}), 0},
    {"BbsSubType1", Path({Node(5, 1), EndNode()}), 8},
    {"BbsSubType2", Path({Node(5, 2), EndNode()}), 0},
    {"HardwareSubType0", Path({Node(1, 0), EndNode()}), 0},
    {"BbsSubType0", Path({Node(5, 0), EndNode()}), 0},
    {"Type0", Path({Node(0, 1), EndNode()}), 0},
    {"Type6", Path({Node(6, 1), EndNode()}), 0},
    {"Type0x7E", Path({Node(0x7E, 1), EndNode()}), 0},
    {"Type0x80", Path({Node(0x80, 1), EndNode()}), 0},
    {"Type0xFF", Path({Node(0xFF, 0xFF), EndNode()}), 0},
    {"EndTypeOtherSubType", Path({Node(0x7F, 0x02), EndNode()}), 0},
    {"FileNameWithoutNul", Path({Node(4, 4, {'A', 0, 'B', 0}), EndNode()}), 0},
    {"FileNodeOfLength4", Path({Node(4, 4), EndNode()}), 0},
    {"FileNodeOddLengthEndingInNul", Path({Node(4, 4, {'A', 0, 0}), EndNode()}), 7 + 4},
    {"EndInstanceLength4", Path({PciNode(0, 1), EndInstanceNode(), PciNode(0, 2), EndNode()}), 6 + 4 + 6 + 4},
    {"EndInstanceLength6", Path({PciNode(0, 1), Node(0x7F, 0x01, {0, 0}), PciNode(0, 2), EndNode()}), 0},
};

class DevicePathCheck : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePathCheck, SizeIsBytesThroughFirstEndNodeOrZeroWhenMalformed) {
  const PathCase& c = GetParam();
  EXPECT_EQ(DevicePathByteSize(AsPath(c.path)), c.size);
  // Zero can stand for malformed because the shortest valid path, a lone end node, already has 4
  // bytes.
  EXPECT_EQ(CheckDevicePath(AsPath(c.path)), c.size != 0);
  // The bounded forms agree when the whole buffer is given.
  EXPECT_EQ(DevicePathByteSizeWithin(AsPath(c.path), c.path.size()), c.size);
  EXPECT_EQ(CheckDevicePathWithin(AsPath(c.path), c.path.size()), c.size != 0);
}

// GoogleTest requires these names to be unique and alphanumeric, so a new table entry cannot use
// spaces, dashes or a name already taken.
INSTANTIATE_TEST_SUITE_P(Table, DevicePathCheck, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every walk relies on it: a Length below 4 ends the walk instead of stepping into the node's own bytes.
TEST(DevicePath, NextNodeIsNullAfterALengthBelowFour) {
  for (UINT16 length = 0; length < DEVICE_PATH_HEADER_SIZE; ++length) {
    const Bytes path = Path({NodeWithLength(1, 1, length, {0, 0, 0, 0}), EndNode()});
    EXPECT_EQ(NextDevicePathNode(AsPath(path)), nullptr) << length;
  }
  const Bytes path = Path({PciNode(0, 1), EndNode()});
  // The positive case: a PCI node's Length is 6, so the next node starts 6 bytes in.
  EXPECT_EQ(reinterpret_cast<const UINT8*>(NextDevicePathNode(AsPath(path))), path.data() + 6);
}

TEST(DevicePath, NullPathIsMalformed) {
  EXPECT_FALSE(CheckDevicePath(nullptr));
  EXPECT_EQ(DevicePathByteSize(nullptr), 0u);
  // A nonzero size must not make a null pointer acceptable.
  EXPECT_FALSE(CheckDevicePathWithin(nullptr, 100));
}

TEST(DevicePath, BoundedFormRejectsPathsCrossingTheBuffer) {
  const Bytes path = Path({PciNode(0, 1), kFile, EndNode()});
  EXPECT_EQ(DevicePathByteSizeWithin(AsPath(path), path.size()), path.size());
  // Every shorter buffer cuts a node or the end node off.
  for (size_t size = 0; size < path.size(); ++size) {
    EXPECT_EQ(DevicePathByteSizeWithin(AsPath(path), size), 0u) << "buffer of " << size;
  }
  // A node whose Length runs past the buffer, even when bytes after it would look like an end node.
  const Bytes overrun = Path({NodeWithLength(1, 1, 200, {0, 0}), EndNode()});
  // The node claims 200 bytes in a 10-byte buffer. Only the bounded form is called here, as an
  // unbounded walk would follow that Length out of the vector.
  EXPECT_FALSE(CheckDevicePathWithin(AsPath(overrun), overrun.size()));
}

TEST(DevicePath, BytesAfterTheEndNodeAreNotCounted) {
  const Bytes path = Path({PciNode(0, 1), EndNode(), Bytes{0xEE, 0xEE, 0xEE}});
  EXPECT_EQ(DevicePathByteSize(AsPath(path)), 10u);
}

class DevicePathCopy : public PlatformTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a driver that did
  // not start.
  void SetUp() override { ASSERT_FALSE(EFI_ERROR(StartDriver())); }

  // Takes ownership of a pool-allocated path and returns its bytes. The size and the copy must
  // both be taken before FreePool. A null path records a failure and returns an empty vector, so
  // the caller's comparison still runs without a dereference.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL* path) {
    EXPECT_NE(path, nullptr);
    if (path == nullptr) return {};
    EXPECT_TRUE(firmware->PoolServices().Owns(path));
    const UINT64 size = DevicePathByteSize(path);
    const auto* bytes = reinterpret_cast<const uint8_t*>(path);
    Bytes copy(bytes, bytes + size);
    FreePool(path);
    return copy;
  }

  uint64_t Outstanding() { return firmware->PoolServices().OutstandingBytes(EfiBootServicesData); }
};

TEST_F(DevicePathCopy, CopiesOnlyThroughTheFirstEndNode) {
  const Bytes path = Path({PciNode(0, 1), kFile, EndNode(), Bytes{0xEE, 0xEE}});
  // Drops the two 0xEE bytes that follow the end node.
  const Bytes expected(path.begin(), path.end() - 2);
  EXPECT_EQ(Take(CopyDevicePath(AsPath(path))), expected);
  EXPECT_EQ(CopyDevicePath(nullptr), nullptr);
  // The temporary vector lives until the end of the full expression, so the pointer from AsPath
  // stays valid during the call.
  EXPECT_EQ(CopyDevicePath(AsPath(Path({Node(6, 1), EndNode()}))), nullptr);
}

TEST_F(DevicePathCopy, JoinPutsTheSecondPathOverTheFirstPathsEndNode) {
  const Bytes a = PciNode(0, 1);
  const Bytes b = kFile;
  const Bytes first = Path({a, EndNode()});
  const Bytes second = Path({b, EndNode()});
  EXPECT_EQ(Take(JoinDevicePaths(AsPath(first), AsPath(second))), Path({a, b, EndNode()}));
  // Null counts as an empty path, so joining two nulls still allocates a result: a lone end node.
  // With one null, the result is a pool copy of the other path, which Take verifies through Owns.
  EXPECT_EQ(Take(JoinDevicePaths(nullptr, nullptr)), EndNode());
  EXPECT_EQ(Take(JoinDevicePaths(nullptr, AsPath(second))), second);
  EXPECT_EQ(Take(JoinDevicePaths(AsPath(first), nullptr)), first);
}

TEST_F(DevicePathCopy, JoinKeepsInstancesAndJoinsOntoTheLastOne) {
  const Bytes first = Path({PciNode(0, 1), EndInstanceNode(), PciNode(0, 2), EndNode()});
  const Bytes second = Path({kFile, EndNode()});
  // Only the final end node is overwritten: the file node lands at offset 6 + 4 + 6 = 16, and the
  // end-instance node at offset 6 stays.
  EXPECT_EQ(Take(JoinDevicePaths(AsPath(first), AsPath(second))),
            Path({PciNode(0, 1), EndInstanceNode(), PciNode(0, 2), kFile, EndNode()}));
}

TEST_F(DevicePathCopy, JoinRefusesMalformedPaths) {
  const Bytes good = Path({PciNode(0, 1), EndNode()});
  const Bytes bad = Path({NodeWithLength(1, 1, 0, {}), EndNode()});
  const uint64_t before = Outstanding();
  EXPECT_EQ(JoinDevicePaths(AsPath(good), AsPath(bad)), nullptr);
  EXPECT_EQ(JoinDevicePaths(AsPath(bad), AsPath(good)), nullptr);
  // A null partner does not bypass validation of the other path.
  EXPECT_EQ(JoinDevicePaths(nullptr, AsPath(bad)), nullptr);
  EXPECT_EQ(JoinDevicePaths(AsPath(bad), nullptr), nullptr);
  // A refused join must leave no allocation behind, whichever argument was malformed.
  EXPECT_EQ(Outstanding(), before);
}

TEST_F(DevicePathCopy, ExhaustedPoolGivesNullAndLeaksNothing) {
  const Bytes path = Path({PciNode(0, 1), EndNode()});
  const uint64_t before = Outstanding();
  const size_t blocksBefore = firmware->PoolServices().OutstandingCount();
  for (FaultMode mode : {FaultMode::Transient, FaultMode::Persistent}) {
    // Armed again before each call, so that every call meets a failure of its own in both modes.
    // Joining two nulls is included because even that result needs an allocation.
    firmware->Faults().Arm(1, mode);
    EXPECT_EQ(CopyDevicePath(AsPath(path)), nullptr);
    firmware->Faults().Arm(1, mode);
    EXPECT_EQ(JoinDevicePaths(AsPath(path), AsPath(path)), nullptr);
    firmware->Faults().Arm(1, mode);
    EXPECT_EQ(JoinDevicePaths(nullptr, nullptr), nullptr);
  }
  firmware->Faults().Disarm();
  EXPECT_EQ(Outstanding(), before);
  EXPECT_EQ(firmware->PoolServices().OutstandingCount(), blocksBefore);
}

}  // namespace
}  // namespace imagegate::testing
