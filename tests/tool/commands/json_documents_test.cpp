// SPDX-License-Identifier: MIT
// Every subcommand's JSON document opens with format_version, and every member is named in one
// key style, snake_case; the maps keyed by what they hold (variable names, list types) are the
// only exception. The command itself runs, as a script would run it.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::string FileSha256(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(file.good() || file.eof()) << path;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Each document names the tool's version, the driver that judged and every input by role and
// path, a file's with the SHA-256 of its bytes and a folder's with none.
TEST(JsonDocuments, EachRecordsWhatItWasRunOn) {
  struct Input {
    const char* role;
    const char* path;  // nullptr: the literal sha256:aaa...
    bool file;         // a file, with a digest; otherwise a folder
  };
  struct Case {
    std::string command;
    bool driverFile;
    std::vector<Input> inputs;
  };
  const std::string efi = IMAGEGATE_EFI_PATH;
  const Case cases[] = {
      {"verify --json --efivars efivars/machine --db pki/root.der --dbx sha256:" + std::string(64, 'a') +
           " --dbx efivars/dbx-digests.esl signed/leaf-sha256.efi",
       false,
       {{"efivars", "efivars/machine", false}, {"db", "pki/root.der", true}, {"dbx", nullptr, false},
        {"dbx", "efivars/dbx-digests.esl", true}}},
      {"--driver '" + efi + "' verify --json --db pki/root.der signed/leaf-sha256.efi", true, {{"db", "pki/root.der", true}}},
      {"db --json efivars/root.esl - < efivars/dbx-digests.esl",
       false,
       {{"database", "efivars/root.esl", true}, {"database", "-", true}}},
      {"db --json --diff efivars/root.esl efivars/dbx-digests.esl",
       false,
       {{"database", "efivars/root.esl", true}, {"database", "efivars/dbx-digests.esl", true}}},
      {"digest --json images/tiny-x64.efi", false, {}},
      {"devpath --json 7fff0400", false, {}},
      {"blockers --json signed/leaf-sha256.efi", false, {}},
      {"impact --json --update impact/dbx-revoke-leaf.auth --efivars impact/machine --esp impact/esp",
       false,
       {{"update", "impact/dbx-revoke-leaf.auth", true}, {"efivars", "impact/machine", false}, {"esp", "impact/esp", false}}},
      {"status --json --efivars efivars/machine", false, {{"efivars", "efivars/machine", false}}},
      {"roms --json --sysfs sysfs --db pki/root.der", false, {{"sysfs", "sysfs", false}, {"efivars", "sysfs/firmware/efi/efivars", false}, {"db", "pki/root.der", true}}},
      {"boot --json ../scenarios/secure_boot_verdicts.json",
       false,
       {{"scenario", "../scenarios/secure_boot_verdicts.json", true}}},
      {"--driver '" + efi + "' boot --json ../scenarios/secure_boot_verdicts.json",
       true,
       {{"scenario", "../scenarios/secure_boot_verdicts.json", true}}},
      {"demo --json", false, {}},
  };
  const std::string fixtures = IMAGEGATE_FIXTURES_DIR;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const json document = json::parse(CommandOutput(c.command), nullptr, false);
    ASSERT_TRUE(document.is_object());
    const json& run = document["run"];
    EXPECT_EQ(run["imagegate_version"], IMAGEGATE_VERSION);
    if (c.driverFile) {
      EXPECT_EQ(run["driver"], (json{{"kind", "file"}, {"path", efi}, {"sha256", FileSha256(efi)}}));
    } else {
      EXPECT_EQ(run["driver"], (json{{"kind", "built-in"}}));
    }
    ASSERT_EQ(run["inputs"].size(), c.inputs.size()) << run["inputs"].dump();
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const Input& want = c.inputs[i];
      const json& got = run["inputs"][i];
      EXPECT_EQ(got["role"], want.role) << i;
      if (want.path == nullptr) {
        EXPECT_EQ(got["literal"], "sha256:" + std::string(64, 'a'));
        continue;
      }
      EXPECT_EQ(got["path"], want.path) << i;
      if (!want.file) {
        EXPECT_FALSE(got.contains("sha256")) << i;
      } else if (std::string(want.path) == "-") {
        EXPECT_EQ(got["sha256"], FileSha256(fixtures + "/efivars/dbx-digests.esl")) << "what standard input gave";
      } else {
        EXPECT_EQ(got["sha256"], FileSha256(fixtures + "/" + want.path)) << i;
      }
    }
  }
}

// A path that is not UTF-8 still makes a valid document, with the path's bytes beside it.
TEST(JsonDocuments, RecordAnInputPathThatIsNotUtf8) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / ("imagegate-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  const std::string path = (directory / "db-\xff.esl").string();
  const std::string fixture = std::string(IMAGEGATE_FIXTURES_DIR) + "/efivars/root.esl";
  std::filesystem::copy_file(fixture, path);
  const json document = json::parse(CommandOutput("db --json '" + path + "'"), nullptr, false);
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(document.is_object());
  const json& input = document["run"]["inputs"][0];
  EXPECT_EQ(input["path_bytes"], HexBytes(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
  EXPECT_EQ(input["sha256"], FileSha256(fixture));
}

}  // namespace
}  // namespace imagegate::testing
