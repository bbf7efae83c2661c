// SPDX-License-Identifier: MIT
// How names from outside are shown: escaped for a terminal, and kept byte for byte beside valid
// JSON.
#include "tool/text/output_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace imagegate::testing {
namespace {

TEST(OutputText, EscapesControlCharactersAndStrayBytesButKeepsUtf8) {
  struct Case {
    std::string text;
    std::string shown;
    bool utf8;
  };
  const Case cases[] = {
      {"\\EFI\\BOOT\\BOOTX64.EFI", "\\EFI\\BOOT\\BOOTX64.EFI", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", true},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", true},
      {"\x1b[31mred\x07", "\\033[31mred\\007", true},
      {"del\x7f", "del\\177", true},
      {"c1 \xc2\x9b", "c1 \\302\\233", true},                    // U+009B, the one-byte CSI
      {"stray \xff\xfe", "stray \\377\\376", false},
      {"overlong \xc0\xaf", "overlong \\300\\257", false},      // '/' in two bytes
      {"surrogate \xed\xa0\x80", "surrogate \\355\\240\\200", false},
      {"beyond \xf4\x90\x80\x80", "beyond \\364\\220\\200\\200", false},  // past U+10FFFF
      {"cut \xe2\x82", "cut \\342\\202", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalText(c.text), c.shown) << c.shown;
    EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.shown;
  }
}

TEST(OutputText, ANameThatIsNotUtf8KeepsItsBytesInValidJson) {
  nlohmann::ordered_json record;
  PutName(record, "path", "a\xff/b");
  PutName(record, "esl", "plain");
  const std::string text = JsonText(record);
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["path"], "a\xef\xbf\xbd/b");
  EXPECT_EQ(back["path_bytes"], "61ff2f62");
  EXPECT_EQ(back["esl"], "plain");
  EXPECT_FALSE(back.contains("esl_bytes"));
}

}  // namespace
}  // namespace imagegate::testing
