// SPDX-License-Identifier: MIT
// The input layer's ceilings: a file of exactly its kind's ceiling is read whole, one byte more is
// refused, whether the size comes from the file (refused before a read) or only from reading it
// (standard input). Sparse files keep the large ceilings cheap.
#include "platform/inputs/input_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace imagegate::testing {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

// A sparse file of the size, removed when the object goes.
class SparseFile {
 public:
  explicit SparseFile(uint64_t size) {
    char name[] = "/tmp/imagegate-input-XXXXXX";
    descriptor_ = mkstemp(name);
    path_ = name;
    EXPECT_GE(descriptor_, 0);
    EXPECT_EQ(ftruncate(descriptor_, static_cast<off_t>(size)), 0);
  }
  ~SparseFile() {
    close(descriptor_);
    unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  int descriptor_ = -1;
  std::string path_;
};

// ReadInputFile on "-" with the file as standard input.
bool ReadAsStandardInput(const std::string& path, InputKind kind, std::vector<uint8_t>* bytes, std::string* reason) {
  const int saved = dup(STDIN_FILENO);
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0);
  dup2(file, STDIN_FILENO);
  close(file);
  const bool read = ReadInputFile(STANDARD_INPUT_NAME, kind, bytes, reason, true);
  dup2(saved, STDIN_FILENO);
  close(saved);
  return read;
}

TEST(InputFile, ReadsAFileOfExactlyTheCeilingAndRefusesOneByteMore) {
  struct Case {
    InputKind kind;
    uint64_t ceiling;
    std::string words;  // the ceiling and the kind, as a refusal gives them
  };
  const Case cases[] = {
      {InputKind::Database, 32 * MiB, "32 MiB ceiling for a signature database or update"},
      {InputKind::Variable, 32 * MiB, "32 MiB ceiling for an efivarfs variable"},
      {InputKind::Scenario, 32 * MiB, "32 MiB ceiling for a scenario"},
      {InputKind::PciRom, 16 * MiB, "16 MiB ceiling for a PCI expansion ROM"},
      {InputKind::SysfsAttribute, 4096, "4096 bytes ceiling for a sysfs attribute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const SparseFile exact(c.ceiling);
    const SparseFile over(c.ceiling + 1);
    std::vector<uint8_t> bytes;
    std::string reason;

    EXPECT_TRUE(ReadInputFile(exact.Path(), c.kind, &bytes, &reason)) << reason;
    EXPECT_EQ(bytes.size(), c.ceiling);
    EXPECT_FALSE(ReadInputFile(over.Path(), c.kind, &bytes, &reason));
    EXPECT_EQ(reason, "is " + std::to_string(c.ceiling + 1) + " bytes, over the " + c.words);

    reason.clear();
    EXPECT_TRUE(ReadAsStandardInput(exact.Path(), c.kind, &bytes, &reason)) << reason;
    EXPECT_EQ(bytes.size(), c.ceiling);
    EXPECT_FALSE(ReadAsStandardInput(over.Path(), c.kind, &bytes, &reason));
    EXPECT_EQ(reason, "is more than " + std::to_string(c.ceiling) + " bytes, over the " + c.words);
  }
}

}  // namespace
}  // namespace imagegate::testing
