// SPDX-License-Identifier: MIT
// The buffer `imagegate verify` judges images from, read or mapped: the file's bytes, a buffer for
// an empty file, writes that stay private, files that cannot be opened, and the pages a hash has
// read leaving the process.
#include "tool/io/mapped_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "driver/include/guids.hpp"
#include "platform/crypto/crypto_service.hpp"

#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

class MappedFileTest : public ScratchFiles {};

// The resident size of the process's mapping that starts at address, from /proc/self/smaps: the
// figure top and the OOM killer count; nothing when no mapping starts there.
std::optional<uint64_t> ResidentKiB(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(start, 0) == 0) inside = true;
    if (inside && line.rfind("Rss:", 0) == 0) return std::stoull(line.substr(4));
  }
  return std::nullopt;
}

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

// A file hashed in two regions with a gap of 100 bytes between them that straddles a page
// boundary, as the headers are hashed around the checksum: once the hash has passed, the mapping
// keeps only the pages it did not wholly read, the digest is that of the file's bytes, the pages
// read again are the file's, and a write in the gap, on a page the hash read only in part, is kept.
TEST_F(MappedFileTest, APageTheHashHasReadLeavesTheProcess) {
  const size_t size = 24 * 1024 * 1024;
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 4093);
  std::optional<MappedFile> file = MappedFile::Open(WriteScratchFile("large.efi", bytes));
  ASSERT_TRUE(file && file->Mapped());
  uint8_t* data = file->Bytes().data();
  ASSERT_EQ(reinterpret_cast<uintptr_t>(data) % 4096, 0u);
  uint64_t sum = 0;
  for (size_t i = 0; i < size; i += 4096) sum += data[i];
  ASSERT_NE(sum, 0u);
  ASSERT_GE(ResidentKiB(data).value_or(0), size / 1024 - 64) << "the pages were touched";
  data[4050] = 0xA5;  // the page before the gap's boundary, which the first region ends in
  data[4098] = 0x5A;  // the page after it, which the second region starts in

  HostCryptoService service;
  const UINT8* starts[] = {data, data + 4100};
  const UINT64 lengths[] = {4000, size - 4100};
  UINT8 output[64] = {};
  ASSERT_EQ(service.HashRegions(&EFI_HASH_ALGORITHM_SHA256_GUID, 2, starts, lengths, output), EFI_SUCCESS);
  EXPECT_LE(ResidentKiB(data).value_or(size), 64u) << "the hashed pages are still resident";

  Bytes joined(bytes.begin(), bytes.begin() + 4000);
  joined.insert(joined.end(), bytes.begin() + 4100, bytes.end());
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), expected, &digestSize, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(std::memcmp(output, expected, digestSize), 0);
  EXPECT_EQ(data[4050], 0xA5);
  EXPECT_EQ(data[4098], 0x5A);
  data[4050] = bytes[4050];
  data[4098] = bytes[4098];
  EXPECT_EQ(std::memcmp(data, bytes.data(), size), 0) << "a page read again is not the file's";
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
