// SPDX-License-Identifier: MIT
// Fixture files and scratch files for the command-line tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tool/commands/digest_command.hpp"
#include "tool/commands/driver_choice.hpp"
#include "tool/text/report_text.hpp"
#include "tool/commands/verify_command.hpp"

namespace imagegate::testing {

using Bytes = std::vector<uint8_t>;

inline std::string FixturePath(const std::string& relative) { return std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative; }

inline Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

inline Bytes ReadFixture(const std::string& relative) { return ReadFile(FixturePath(relative)); }

inline Bytes Concatenated(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A directory of its own for each test process, as ctest runs tests side by side.
inline std::filesystem::path ScratchDirectory() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path directory = std::filesystem::path(::testing::TempDir()) /
                                    ("imagegate-" + std::string(test->name()) + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  return directory;
}

inline std::string WriteScratchFile(const std::string& name, const Bytes& bytes) {
  const std::filesystem::path path = ScratchDirectory() / name;
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// ctest runs the verify suites a second time with IMAGEGATE_TEST_EFI naming imagegate.efi: every
// verdict must then come from the loaded driver, as `imagegate --driver` would run it.
inline DriverChoice DriverUnderTest() {
  const char* file = std::getenv("IMAGEGATE_TEST_EFI");
  return DriverChoice{file != nullptr ? file : ""};
}

inline std::string Hex(const Bytes& bytes) { return HexBytes(bytes.data(), bytes.size()); }

// What `imagegate verify` with these options answered and wrote, run in this process with the
// driver under test.
struct VerifyRun {
  int status = 0;
  std::string out;
  std::string err;
};

inline VerifyRun RunVerifyHere(const VerifyOptions& options) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunVerify(options, DriverUnderTest(), out, err);
  return VerifyRun{status, out.str(), err.str()};
}

inline std::string Sha256Hex(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  return HexBytes(digest, size);
}

// The Authenticode digest of a fixture in hex, as `imagegate digest --alg ALGORITHM` prints it.
inline std::string FixtureDigestHex(const std::string& image, const std::string& algorithm) {
  std::ostringstream out;
  std::ostringstream err;
  DigestOptions options;
  options.algorithm = algorithm;
  options.files = {FixturePath(image)};
  EXPECT_EQ(RunDigest(options, out, err), 0) << err.str();
  return out.str().substr(0, out.str().find(' '));
}

// Removes the test's scratch directory after it.
class ScratchFiles : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code code;
    std::filesystem::remove_all(ScratchDirectory(), code);
  }
};

}  // namespace imagegate::testing
