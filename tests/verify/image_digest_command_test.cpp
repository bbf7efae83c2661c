// SPDX-License-Identifier: MIT
// `imagegate digest`: one "HEX  FILE" line per image as sha256sum prints them, pesign's digest
// for every fixture the tools agree on, and exit status 2 with the reader's error for a file that
// is no image while the others are still printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/commands/digest_command.hpp"
#include "pe_test_image.hpp"

namespace imagegate::testing {
namespace {

// Returns the 64 hex digits of a SHA-256 digest that follow the 6-character "hash: " marker, or an
// empty string if the tool cannot be started or prints no marker. The path goes between single
// quotes in a shell command, so it must not contain one itself.
std::string PesignDigest(const std::string& path) {
  std::string output;
  FILE* pipe = popen(("pesign --hash -i '" + path + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
  pclose(pipe);
  const size_t at = output.find("hash: ");
  return at == std::string::npos ? "" : output.substr(at + 6, 64);
}

// The fixtures on which pesign parts from the Authenticode rule (docs/image-digest.md).
bool PesignDiffers(const std::string& name) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  return name.rfind("sections-out-of-order", 0) == 0 || name.rfind("rva-count-4", 0) == 0;
}

TEST(ImageDigestCommand, PrintsPesignsDigestForEveryFixtureAndGoesOnPastABadFile) {
  const std::string garbage = (std::filesystem::temp_directory_path() / "imagegate-digest-garbage.efi").string();
  std::ofstream(garbage, std::ios::binary) << std::string(300, 'x');

  DigestOptions options;
  std::vector<std::string> images;
  for (const auto& entry : std::filesystem::directory_iterator(FixturePath("images"))) images.push_back(entry.path());
  std::sort(images.begin(), images.end());
  options.files = {garbage, FixturePath("te/codeview-x64.te"), FixturePath("pki/root.der")};
  options.files.insert(options.files.end(), images.begin(), images.end());

  std::ostringstream out, err;
  EXPECT_EQ(RunDigest(options, out, err), 2);
  std::filesystem::remove(garbage);
  EXPECT_NE(err.str().find(garbage + ": not a PE32, PE32+ or TE image (PE_ERROR_FORMAT), EFI_UNSUPPORTED"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("codeview-x64.te: a TE image carries no Authenticode digest"), std::string::npos);
  // A file of another kind is named by what it is, not by the header the reader missed.
  EXPECT_NE(err.str().find("pki/root.der: is an X.509 certificate, not an EFI image"), std::string::npos) << err.str();

  std::istringstream lines(out.str());
  std::string digest, file;
  size_t printed = 0;
  while (lines >> digest) {
    lines.get();
    lines.get();
    std::getline(lines, file);
    ASSERT_LT(printed, images.size());
    EXPECT_EQ(file, images[printed]);
    if (!PesignDiffers(std::filesystem::path(file).filename())) {
      EXPECT_EQ(digest, PesignDigest(file)) << file;
    }
    ++printed;
  }
  EXPECT_EQ(printed, images.size());
}

TEST(ImageDigestCommand, PrintsOtherAlgorithmsAndJson) {
  DigestOptions options;
  options.algorithm = "sha1";
  options.json = true;
  options.files = {FixturePath("images/tiny-x64.efi"), FixturePath("missing.efi")};
  std::ostringstream out, err;
  EXPECT_EQ(RunDigest(options, out, err), 2);
  const nlohmann::json document = nlohmann::json::parse(out.str());
  EXPECT_EQ(document["algorithm"], "sha1");
  ASSERT_EQ(document["files"].size(), 2u);
  // A SHA-1 digest is 20 bytes, hence 40 hex digits.
  EXPECT_EQ(document["files"][0]["digest"].get<std::string>().size(), 40u);
  // pesign computes SHA-1 digests too.
  std::string pesign;
  FILE* pipe = popen(("pesign -d sha1 --hash -i '" + options.files[0] + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) pesign += line;
  pclose(pipe);
  EXPECT_NE(pesign.find(document["files"][0]["digest"].get<std::string>()), std::string::npos) << pesign;
  EXPECT_EQ(document["files"][1]["error"], "No such file or directory");
  // In JSON mode the missing file is reported inside the document, in its own entry, and the error
  // stream stays empty.
  EXPECT_TRUE(err.str().empty());

  options.algorithm = "md5";
  EXPECT_EQ(RunDigest(options, out, err), 2);
}

}  // namespace
}  // namespace imagegate::testing
