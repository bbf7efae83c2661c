// SPDX-License-Identifier: MIT
// The buffer `imagegate verify` judges images from, read or mapped: the file's bytes, a buffer for
// an empty file, writes that stay private, and files that cannot be opened.
#include "tool/io/mapped_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

class MappedFileTest : public ScratchFiles {};

TEST_F(MappedFileTest, GivesTheFilesBytesAndKeepsWritesPrivate) {
  // Either side of the size up to which a file is read rather than mapped; 4097 bytes past a
  // page boundary, so that the last page is partly the file's.
  for (const size_t size : {size_t{4097}, WHOLE_READ_LIMIT, WHOLE_READ_LIMIT + 4097}) {
    SCOPED_TRACE(size);
    Bytes bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const std::string path = WriteScratchFile("odd.bin", bytes);
    std::optional<MappedFile> file = MappedFile::Open(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->Size(), bytes.size());
    EXPECT_EQ(Bytes(file->Bytes().begin(), file->Bytes().end()), bytes);
    file->Bytes()[0] ^= 0xFF;
    file->Bytes()[size - 1] ^= 0xFF;
    EXPECT_EQ(ReadFile(path), bytes) << "a write to the buffer reached the file";

    MappedFile moved = std::move(*file);
    EXPECT_EQ(moved.Size(), bytes.size());
    EXPECT_EQ(moved.Bytes()[1], bytes[1]);
    EXPECT_EQ(moved.Bytes()[size - 1], bytes[size - 1] ^ 0xFF) << "the moved buffer is the same buffer";
    EXPECT_EQ(file->Size(), 0u) << "the buffer belongs to the new owner";
  }
}

TEST_F(MappedFileTest, AnEmptyFileHasABufferOfNoBytes) {
  std::optional<MappedFile> file = MappedFile::Open(WriteScratchFile("empty.efi", {}));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size(), 0u);
  EXPECT_NE(file->Bytes().data(), nullptr);
  MappedFile moved = std::move(*file);
  EXPECT_NE(moved.Bytes().data(), nullptr);
  EXPECT_EQ(moved.Bytes().size(), 0u);
}

TEST_F(MappedFileTest, RefusesWhatIsNoRegularFile) {
  const std::filesystem::path fifo = ScratchDirectory() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), ScratchDirectory().string(), (ScratchDirectory() / "none").string()}) {
    EXPECT_FALSE(MappedFile::Open(path)) << path;
  }
}

// A file cut short by someone else after it was mapped: reading past its new end raises SIGBUS,
// which the guard turns into a message naming the file and exit status 2. Only a file too large
// to be read whole is mapped.
TEST_F(MappedFileTest, AFileCutShortWhileMappedEndsTheCommandWithAMessage) {
  const std::string path = WriteScratchFile("cut.bin", Bytes(WHOLE_READ_LIMIT + 3 * 4096, 1));
  EXPECT_EXIT(
      {
        std::optional<MappedFile> file = MappedFile::Open(path);
        const TruncatedFileGuard guard("imagegate verify", path, *file);
        if (!file || truncate(path.c_str(), 0) != 0) std::_Exit(3);
        const volatile uint8_t* bytes = file->Bytes().data();
        (void)bytes[WHOLE_READ_LIMIT + 2 * 4096];
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "imagegate verify: .*cut\\.bin: the file changed while it was read");
}

}  // namespace
}  // namespace imagegate::testing
