// SPDX-License-Identifier: MIT
// Every subcommand's JSON document opens with format_version, and every member is named in one
// key style, snake_case; the maps keyed by what they hold (variable names, list types) are the
// only exception. The command itself runs, as a script would run it.

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "tool/text/output_text.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

using json = nlohmann::ordered_json;

std::string CommandOutput(const std::string& arguments) {
  const std::string command = "cd '" + std::string(IMAGEGATE_FIXTURES_DIR) + "' && '" + IMAGEGATE_BINARY + "' " +
                              arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::string out;
  char buffer[4096];
  for (size_t read; pipe != nullptr && (read = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, read);
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// The members named by data, whose keys are not names of the format.
const std::set<std::string> MAPS = {"databases", "types"};

void ExpectSnakeCaseKeys(const json& value, const std::string& where) {
  static const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) ExpectSnakeCaseKeys(value[i], where + "[" + std::to_string(i) + "]");
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (!MAPS.contains(key)) {
      EXPECT_TRUE(std::regex_match(key, snake)) << where << "." << key;
      ExpectSnakeCaseKeys(member, where + "." + key);
    }
  }
}

TEST(JsonDocuments, EachOpensWithItsFormatVersionAndNamesMembersInSnakeCase) {
  const char* commands[] = {
      "verify --json --db pki/root.der --dbx pki/leaf.der --explain signed/leaf-sha256.efi images/tiny-x64.efi",
      "db --json efivars/root.esl efivars/dbx-digests.esl",
      "digest --json images/tiny-x64.efi",
      "devpath --json 7fff0400",
      "impact --json --update impact/dbx-revoke-leaf.auth --efivars impact/machine --esp impact/esp",
      "blockers --json signed/leaf-sha256.efi",
      "status --json --efivars efivars/machine",
      "boot --json ../scenarios/secure_boot_verdicts.json",
      "demo --json",
      "roms --json --sysfs sysfs",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const json document = json::parse(CommandOutput(command), nullptr, false);
    ASSERT_TRUE(document.is_object());
    ASSERT_FALSE(document.empty());
    ASSERT_EQ(document.begin().key(), "format_version");
    EXPECT_EQ(document["format_version"], JSON_FORMAT_VERSION);
    ExpectSnakeCaseKeys(document, "");
  }
}

}  // namespace
}  // namespace imagegate::testing
