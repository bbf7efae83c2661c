// SPDX-License-Identifier: MIT
// Small synthetic PE32, PE32+ and TE images for the header reader and digest tests: every field
// the rules read can be set, and the result is a plain byte vector that a test may edit further.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace imagegate::testing {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& bytes, size_t at, uint16_t value) { std::memcpy(&bytes.at(at + 1) - 1, &value, 2); }
inline void Put32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(&bytes.at(at + 3) - 3, &value, 4); }
inline void Put64(Bytes& bytes, size_t at, uint64_t value) { std::memcpy(&bytes.at(at + 7) - 7, &value, 8); }
inline uint16_t Get16(const Bytes& bytes, size_t at) {
  uint16_t value;
  std::memcpy(&value, &bytes.at(at + 1) - 1, 2);
  return value;
}
inline uint32_t Get32(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, &bytes.at(at + 3) - 3, 4);
  return value;
}

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Offsets of the PE headers of an image, from its bytes (the DOS header's e_lfanew when it
// begins with "MZ").
struct PeOffsets {
  explicit PeOffsets(const Bytes& image)
      : pe(image.size() >= 64 && image[0] == 'M' && image[1] == 'Z' ? Get32(image, 0x3C) : 0),
        plus(Get16(image, pe + 0x18) == 0x20B),
        rvaCount(pe + (plus ? 0x84 : 0x74)),
        directories(rvaCount + 4),
        table(pe + 24 + Get16(image, pe + 0x14)) {}
  size_t Directory(int index) const { return directories + 8 * index; }
  size_t Section(int index) const { return table + 40 * index; }

  size_t pe;
  bool plus;
  size_t rvaCount;
  size_t directories;
  size_t table;
};

// A PE image whose section alignment equals its file alignment (0x200), so that RVAs are file
// offsets. Section i holds 0x200 bytes of the value i + 1 at 0x200 × (i + 1) onward in the
// default layout; a certificate table of certificateSize bytes, when asked for, follows it.
struct TestImageSpec {
  bool pe32Plus = true;
  bool dosHeader = true;
  uint16_t machine = 0x8664;
  uint32_t rvaCount = 16;
  int sections = 2;
  uint32_t sectionSize = 0x200;
  uint32_t certificateSize = 0;
  uint32_t trailingBytes = 0;  // between the last section and the certificate table
};

constexpr uint32_t TEST_FILE_ALIGNMENT = 0x200;

inline Bytes BuildTestImage(const TestImageSpec& spec) {
  const uint32_t pe = spec.dosHeader ? 0x40 : 0;
  const uint32_t optionalSize = (spec.pe32Plus ? 112 : 96) + 8 * spec.rvaCount;
  const uint32_t table = pe + 24 + optionalSize;
  const uint32_t headersEnd = table + 40 * spec.sections;
  const uint32_t sizeOfHeaders = (headersEnd + TEST_FILE_ALIGNMENT) / TEST_FILE_ALIGNMENT * TEST_FILE_ALIGNMENT;
  const uint32_t dataEnd = sizeOfHeaders + spec.sectionSize * spec.sections;
  const uint32_t certificateAt = dataEnd + spec.trailingBytes;
  Bytes image(certificateAt + spec.certificateSize, 0);

  if (spec.dosHeader) {
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, pe);
  }
  Put32(image, pe, 0x00004550);
  Put16(image, pe + 4, spec.machine);
  Put16(image, pe + 6, static_cast<uint16_t>(spec.sections));
  Put16(image, pe + 0x14, static_cast<uint16_t>(optionalSize));
  Put16(image, pe + 0x16, 0x2022);
  Put16(image, pe + 0x18, spec.pe32Plus ? 0x20B : 0x10B);
  if (spec.pe32Plus) {
    Put64(image, pe + 0x30, 0x180000000ULL);
  } else {
    Put32(image, pe + 0x34, 0x10000000);
  }
  Put32(image, pe + 0x38, TEST_FILE_ALIGNMENT);
  Put32(image, pe + 0x3C, TEST_FILE_ALIGNMENT);
  // One spare page of virtual space, so that the image leaves room for more section headers.
  Put32(image, pe + 0x50, dataEnd + 0x1000);
  Put32(image, pe + 0x54, sizeOfHeaders);
  Put32(image, pe + 0x58, 0x12345678);  // CheckSum, which the digest leaves out
  Put16(image, pe + 0x5C, 10);
  Put16(image, pe + 0x5E, 0x160);
  const uint32_t rvaCountAt = pe + (spec.pe32Plus ? 0x84 : 0x74);
  Put32(image, rvaCountAt, spec.rvaCount);
  if (spec.rvaCount > 4 && spec.certificateSize != 0) {
    Put32(image, rvaCountAt + 4 + 8 * 4, certificateAt);
    Put32(image, rvaCountAt + 4 + 8 * 4 + 4, spec.certificateSize);
  }
  for (int index = 0; index < spec.sections; ++index) {
    const uint32_t header = table + 40 * index;
    const uint32_t at = sizeOfHeaders + spec.sectionSize * index;
    std::memcpy(&image[header], ".sect", 5);
    image[header + 5] = static_cast<uint8_t>('0' + index % 10);
    Put32(image, header + 8, spec.sectionSize);
    Put32(image, header + 0xC, at);
    Put32(image, header + 0x10, spec.sectionSize);
    Put32(image, header + 0x14, at);
    std::memset(&image[at], index + 1, spec.sectionSize);
  }
  for (uint32_t index = 0; index < spec.trailingBytes; ++index) image[dataEnd + index] = 0xA0 + index % 16;
  for (uint32_t index = 0; index < spec.certificateSize; ++index) image[certificateAt + index] = 0xCE;
  return image;
}

// A TE image (the PI Specification's TE format) with sections of 0x40 bytes whose headers keep
// their pre-stripping RVAs and file offsets.
struct TestTeSpec {
  uint16_t strippedSize = 0x100;
  int sections = 1;
  uint32_t debugSize = 0;  // a debug directory of this size in the first section
};

inline Bytes BuildTestTe(const TestTeSpec& spec) {
  const uint32_t adjustment = spec.strippedSize - 40u;
  const uint32_t firstData = 40 + 40 * spec.sections;
  const uint32_t sizeOfHeaders = (firstData + 0x3F) / 0x40 * 0x40;
  Bytes image(sizeOfHeaders + 0x40 * spec.sections, 0);
  if (image.size() < 264) image.resize(264, 0);
  Put16(image, 0, 0x5A56);
  Put16(image, 2, 0x8664);
  image[4] = static_cast<uint8_t>(spec.sections);
  image[5] = 11;
  Put16(image, 6, spec.strippedSize);
  Put32(image, 0xC, sizeOfHeaders + adjustment);  // BaseOfCode
  Put64(image, 0x10, 0x10000);
  if (spec.debugSize != 0) {
    Put32(image, 0x20, sizeOfHeaders + adjustment);
    Put32(image, 0x24, spec.debugSize);
  }
  for (int index = 0; index < spec.sections; ++index) {
    const uint32_t header = 40 + 40 * index;
    const uint32_t at = sizeOfHeaders + 0x40 * index;
    Put32(image, header + 8, 0x40);
    Put32(image, header + 0xC, at + adjustment);
    Put32(image, header + 0x10, 0x40);
    Put32(image, header + 0x14, at + adjustment);
  }
  return image;
}

// The PKCS#7 SignedData of the first certificate-table entry (WIN_CERTIFICATE: u32 length,
// u16 revision, u16 type, then the data); empty when the image carries none.
inline Bytes FirstSignedData(const Bytes& image) {
  const PeOffsets at(image);
  const uint32_t count = Get32(image, at.rvaCount);
  if (count <= 4) return {};
  const uint32_t table = Get32(image, at.Directory(4));
  const uint32_t size = Get32(image, at.Directory(4) + 4);
  if (size < 8 || table + size > image.size()) return {};
  const uint32_t length = Get32(image, table);
  if (length < 8 || length > size) return {};
  return Bytes(image.begin() + table + 8, image.begin() + table + length);
}

#ifdef IMAGEGATE_FIXTURES_DIR
inline std::string FixturePath(const std::string& name) { return std::string(IMAGEGATE_FIXTURES_DIR) + "/" + name; }
#endif

}  // namespace imagegate::testing
