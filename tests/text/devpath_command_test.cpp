// SPDX-License-Identifier: MIT
// `imagegate devpath`: the hex forms it reads, the reasons it gives for malformed paths, and the
// same text as the renderer tests for every case of their table.
#include "tool/commands/devpath_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "device_path_text_cases.hpp"
#include "driver/text/device_path.hpp"

namespace imagegate::testing {
namespace {

// Writes lowercase pairs with a space before each byte but the first, so an end node becomes "7f
// ff 04 00", a form that ParseHexBytes accepts.
std::string HexOf(const Bytes& bytes) {
  std::string hex;
  for (size_t index = 0; index < bytes.size(); ++index) {
    // Room for a space, two digits and the NUL; a uint8_t never needs a third digit.
    char pair[4];
    std::snprintf(pair, sizeof pair, index == 0 ? "%02x" : " %02x", bytes[index]);
    hex += pair;
  }
  return hex;
}

// Keeps the two streams apart, so a test can require that one of them stayed empty.
struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Devpath(std::vector<std::string> hex, bool shortcuts = true, bool json = false) {
  std::ostringstream out;
  std::ostringstream err;
  // Runs the command in-process on string streams. The braces fill its options by position:
  // inputs, shortcuts, JSON.
  const int status = RunDevpath({std::move(hex), shortcuts, json}, out, err);
  return {status, out.str(), err.str()};
}

TEST(DevpathCommand, PrintsTheRenderersTextForEveryTableCaseAndRefusesTheMalformedOnes) {
  for (const TextCase& c : DevicePathTextCases()) {
    SCOPED_TRACE(c.name);
    const CommandRun run = Devpath({HexOf(c.path)}, c.shortcuts);
    // The table holds paths that the renderer tolerates by stopping early, such as
    // WalkStopsAtLengthBelow4 with its Length of 2, but that the command must refuse. The driver's
    // own check decides which result to expect, so a new case needs no mark here.
    if (CheckDevicePathWithin(AsPath(c.path), c.path.size())) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, c.text + "\n");
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err, "");
    }
  }
}

TEST(DevpathCommand, PrintsOneLinePerArgumentInOrder) {
  const CommandRun run = Devpath({HexOf(Path({PciNode(2, 0x1F), EndNode()})), "7fff0400", HexOf(Path({UsbNode(3, 0), EndNode()}))});
  EXPECT_EQ(run.status, 0);
  // The lone end node in the middle renders as empty text but still gets its line, hence the two
  // newlines in a row.
  EXPECT_EQ(run.out, "Pci(0x1F,0x2)\n\nUSB(0x3,0x0)\n");
}

TEST(DevpathCommand, ReadsHexWithSeparatorsBetweenBytesOnly) {
  struct {
    const char* text;
    // nullopt stands for refused input. Columns in the error texts count from 1: in "7fzz" the
    // first bad character is the third, so column 3.
    std::optional<Bytes> bytes;
    const char* error;
  } const cases[] = {
      {"7fff0400", Bytes{0x7F, 0xFF, 0x04, 0x00}, ""},
      {"7F FF 04 00", Bytes{0x7F, 0xFF, 0x04, 0x00}, ""},
      {"7f:ff:04:00", Bytes{0x7F, 0xFF, 0x04, 0x00}, ""},
      {" 7f-ff\t04-00 ", Bytes{0x7F, 0xFF, 0x04, 0x00}, ""},
      {"7f f", std::nullopt, "an odd number of hexadecimal digits"},
      {"7 f", std::nullopt, "a separator at column 2 splits a byte"},
      {"7fzz", std::nullopt, "'z' at column 3 is not a hexadecimal digit"},
      {"0x7f", std::nullopt, "'x' at column 2 is not a hexadecimal digit"},
      {" : ", std::nullopt, "no bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(ParseHexBytes(c.text, error), c.bytes);
    EXPECT_EQ(error, c.error);
  }
}

TEST(DevpathCommand, NamesTheFirstFaultOfAMalformedPath) {
  struct {
    const char* name;
    Bytes path;
    std::string reason;
  } const cases[] = {
      {"NoEnd", PciNode(0, 1), "no end-of-path node (7F FF 04 00)"},
      {"CutHeader", Path({PciNode(0, 1), Bytes{0x7F, 0xFF}}), "the node at byte 6 has only 2 of its 4 header bytes"},
      {"EndLength5", Path({NodeWithLength(0x7F, 0xFF, 5, {0})}), "the end-of-path node at byte 0 has Length 5, not 4"},
      {"LengthBelow4", Path({NodeWithLength(1, 1, 3, {}), EndNode()}), "the node at byte 0 has Length 3, below 4"},
      {"LengthPastInput", Path({NodeWithLength(1, 1, 40, {0, 0}), EndNode()}),
       "the node at byte 0 has Length 40 but only 10 bytes remain"},
      {"FileWithoutNul", Path({Node(4, 4, {'A', 0}), EndNode()}), "the file-path node at byte 0 does not end in a NUL character"},
      {"EndInstanceLength6", Path({Node(0x7F, 1, {0, 0}), EndNode()}), "the end-of-instance node at byte 0 has Length 6, not 4"},
      {"OtherEndSubType", Path({Node(0x7F, 2), EndNode()}),
       "the node at byte 0 has type 0x7F with subtype 0x02, neither end of instance (0x01) nor end of path (0xFF)"},
      {"Type6", Path({PciNode(0, 1), Node(6, 1), EndNode()}), "the node at byte 6 has type 0x06, which is not a device path node type"},
      {"SubType0", Path({Node(3, 0), EndNode()}), "the node at byte 0 has subtype 0, outside 1 to 32 for type 3"},
      {"MediaSubType10", Path({Node(4, 10), EndNode()}), "the node at byte 0 has subtype 10, outside 1 to 9 for type 4"},
      {"WellFormed", Path({PciNode(0, 1), EndInstanceNode(), PciNode(0, 2), EndNode()}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offsets and remaining sizes count bytes of the whole input. In LengthPastInput the first
    // node takes 4 + 2 bytes and the end node 4, so 10 remain at byte 0; in CutHeader the six-byte
    // PCI node puts the cut one at byte 6.
    EXPECT_EQ(DescribeDevicePathFault(c.path), c.reason);
    // The description agrees with the driver's own check.
    EXPECT_EQ(c.reason.empty(), CheckDevicePathWithin(AsPath(c.path), c.path.size()));
  }
}

TEST(DevpathCommand, AnyBadArgumentGivesExit2ItsReasonAndNoText) {
  const CommandRun run = Devpath({"7fff0400", "01 01 06 00 00", "zz"});
  EXPECT_EQ(run.status, 2);
  // The first argument is well formed, yet its empty line must not appear: one bad argument
  // withholds the text of all. Each bad one still gets its own line on the error stream, in
  // argument order.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "imagegate devpath: \"01 01 06 00 00\": the node at byte 0 has Length 6 but only 5 bytes remain\n"
            "imagegate devpath: \"zz\": 'z' at column 1 is not a hexadecimal digit\n");
}

TEST(DevpathCommand, JsonGivesEachInputsTextOrError) {
  const CommandRun run = Devpath({"01 01 06 00 02 1f 7f ff 04 00", "7f ff 05 00"}, true, true);
  // In JSON mode a bad input still gives status 2, but the document is written all the same and
  // keeps the text of the good input.
  EXPECT_EQ(run.status, 2);
  const nlohmann::json document = nlohmann::json::parse(run.out);
  ASSERT_EQ(document["paths"].size(), 2u);
  EXPECT_EQ(document["paths"][0]["input"], "01 01 06 00 02 1f 7f ff 04 00");
  EXPECT_EQ(document["paths"][0]["text"], "Pci(0x1F,0x2)");
  EXPECT_FALSE(document["paths"][0].contains("error"));
  EXPECT_EQ(document["paths"][1]["error"], "the end-of-path node at byte 0 has Length 5, not 4");
  EXPECT_FALSE(document["paths"][1].contains("text"));
  EXPECT_EQ(document["shortcuts"], true);
}

TEST(DevpathCommand, WritesFileNamesAsUtf8) {
  // "é", U+1F600 as a surrogate pair, and an unpaired surrogate.
  const Bytes path = Path({FileNode(u"\\\u00E9\U0001F600\xD800x"), EndNode()});
  const CommandRun run = Devpath({HexOf(path)});
  EXPECT_EQ(run.status, 0);
  // U+00E9 becomes C3 A9, the surrogate pair joins into the four bytes F0 9F 98 80, and the
  // unpaired surrogate becomes U+FFFD, EF BF BD. The x after it shows that conversion goes on; not
  // being a hex digit, it also ends the escape before it.
  EXPECT_EQ(run.out, "\\\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx\n");
}

}  // namespace
}  // namespace imagegate::testing
