// SPDX-License-Identifier: MIT
// efi_test_compress IN OUT: the test compressor as a command, for scripts/make-rom-fixtures and the
// fuzz seeds.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "roms/efi_test_compressor.hpp"

// Reads the whole of IN into memory, compresses it with the default options and writes the header
// and stream to OUT. The exit status is 2 for a wrong argument count and 1 when IN cannot be
// opened or the output stream has failed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: efi_test_compress IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "efi_test_compress: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  const std::vector<uint8_t> out = imagegate::testing::CompressEfiForTests(data);
  std::ofstream file(argv[2], std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return file.good() ? 0 : 1;
}
