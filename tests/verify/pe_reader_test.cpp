// SPDX-License-Identifier: MIT
// The PE/COFF and TE header reader: the read operations' bounds, each header rule on synthetic
// images, and the description of the committed fixtures.
#include "driver/verify/pe_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pe_test_image.hpp"

namespace imagegate::testing {
namespace {

class PeReaderTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetPeReaderState(); }

  // Describes the image through ReadVerifiedImage, as the verification handler does.
  EFI_STATUS Describe(const Bytes& image) {
    // ReadVerifiedImage takes its bound from CurrentImage and not from the context, so
    // CurrentImage and ReaderData must name the same buffer.
    CurrentImage.Base = image.data();
    CurrentImage.Size = image.size();
    // Starting from an empty context makes sure that ErrorCode and the described fields come from
    // this call and not from an earlier image.
    context = {};
    context.Reader = ReadVerifiedImage;
    // ReaderData is a non-const pointer, hence the cast; ReadVerifiedImage uses it as the source
    // of the copy.
    context.ReaderData = const_cast<uint8_t*>(image.data());
    return PeDescribeImage(&context);
  }

  PeImageContext context{};
};

TEST_F(PeReaderTest, ReadOperationsKeepEveryReadInsideTheBound) {
  Bytes image(100);
  // Each byte holds its own index, so the first byte of a read shows which offset it came from.
  for (size_t index = 0; index < image.size(); ++index) image[index] = static_cast<uint8_t>(index);
  CurrentImage.Base = image.data();
  CurrentImage.Size = image.size();
  // The measured read carries base and size in this source record, whereas the verified read
  // relies on CurrentImage.
  MeasuredImageSource measured = {image.data(), image.size()};

  struct Case {
    const char* name;
    UINT64 offset;
    UINT64 size;
    EFI_STATUS expected;
  };
  // The offset must lie below the size even for an empty read, so 50 passes and 100 does not. The
  // last two rows catch narrow or wrapping sums: 10 + 0xFFFFFFF6 is 0x100000000, which is 0 in 32
  // bits, and 0xFFFFFFFFFFFFFFF0 + 0x20 is 0x10 in 64 bits. Both would look as if they lay inside
  // the buffer.
  const Case cases[] = {
      {"whole buffer", 0, 100, EFI_SUCCESS},
      {"last byte", 99, 1, EFI_SUCCESS},
      {"zero bytes inside", 50, 0, EFI_SUCCESS},
      {"zero bytes at the end", 100, 0, EFI_INVALID_PARAMETER},
      {"one byte past the end", 99, 2, EFI_INVALID_PARAMETER},
      {"offset past the end", 200, 1, EFI_INVALID_PARAMETER},
      {"size past 4 GiB from the offset", 10, 0xFFFFFFFFULL - 9, EFI_INVALID_PARAMETER},
      {"offset and size that wrap", 0xFFFFFFFFFFFFFFF0ULL, 0x20, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    for (ImageReadFn reader : {ReadVerifiedImage, ReadMeasuredImage}) {
      // The two operations share a signature but expect different things behind data: the image
      // bytes, or a MeasuredImageSource.
      void* data = reader == ReadVerifiedImage ? static_cast<void*>(image.data()) : static_cast<void*>(&measured);
      uint8_t buffer[128] = {};
      // A fresh copy for each call, because the size is passed by pointer and the check below
      // compares it with the request.
      UINT64 size = c.size;
      EXPECT_EQ(reader(data, c.offset, &size, buffer), c.expected) << c.name;
      EXPECT_EQ(size, c.size) << c.name << ": the size is never changed";
      if (c.expected == EFI_SUCCESS && c.size != 0) {
        EXPECT_EQ(buffer[0], image[c.offset]) << c.name;
      }
    }
  }

  uint8_t buffer[4];
  UINT64 size = 4;
  EXPECT_EQ(ReadVerifiedImage(nullptr, 0, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadVerifiedImage(image.data(), 0, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadVerifiedImage(image.data(), 0, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadMeasuredImage(nullptr, 0, &size, buffer), EFI_INVALID_PARAMETER);
  // Reading the source onto itself copies nothing and succeeds.
  EXPECT_EQ(ReadVerifiedImage(image.data(), 8, &size, image.data() + 8), EFI_SUCCESS);
  // The measured read has its own bound.
  measured.Size = 10;
  // 8 + 4 = 12 passes the bound of 10 in the source record, although the buffer and CurrentImage
  // still cover 100 bytes.
  EXPECT_EQ(ReadMeasuredImage(&measured, 8, &size, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(PeReaderTest, DescribesValidPe32AndPe32PlusImages) {
  for (bool plus : {true, false}) {
    TestImageSpec spec;
    spec.pe32Plus = plus;
    spec.machine = plus ? 0x8664 : 0x014C;
    spec.certificateSize = 0x40;
    const Bytes image = BuildTestImage(spec);
    ASSERT_EQ(Describe(image), EFI_SUCCESS) << plus;
    EXPECT_EQ(context.ErrorCode, PE_ERROR_NONE);
    EXPECT_EQ(context.HeaderOffset, 0x40u);
    EXPECT_EQ(context.Machine, spec.machine);
    EXPECT_EQ(context.Subsystem, 10);
    // PE32+ stores an 8-byte image base and PE32 a 4-byte one at a different offset. The PE32+
    // value lies above 4 GiB, so a reader that kept only 32 bits would return 0x80000000.
    EXPECT_EQ(context.ImageBase, plus ? 0x180000000ULL : 0x10000000ULL);
    EXPECT_EQ(context.SectionAlignment, TEST_FILE_ALIGNMENT);
    EXPECT_EQ(context.SizeOfHeaders, 0x200u);
    // Headers, two sections of 0x200 and 0x1000 more give 0x1600, the SizeOfImage that the rule
    // cases below start from.
    EXPECT_EQ(context.ImageSize, 0x200u + 2 * 0x200 + 0x1000);
    EXPECT_EQ(context.DllCharacteristics, 0x160);
    EXPECT_FALSE(context.RelocsStripped);
    EXPECT_FALSE(context.TeImage);
    EXPECT_EQ(context.CodeViewEntryRva, 0u);
  }
}

TEST_F(PeReaderTest, ReadsAFileWithoutMzAsHeadersAtOffsetZero) {
  TestImageSpec spec;
  spec.dosHeader = false;
  Bytes image = BuildTestImage(spec);
  ASSERT_EQ(Describe(image), EFI_SUCCESS);
  EXPECT_EQ(context.HeaderOffset, 0u);

  // With "MZ" the reader follows e_lfanew, here to bytes that are no header at all.
  image = BuildTestImage({});
  // 0x3C is the e_lfanew field. The new value 0x100 falls among the data directories of the real
  // header, which run from 0xC8 to 0x148, so no PE signature is found there.
  Put32(image, 0x3C, 0x100);
  EXPECT_EQ(Describe(image), EFI_UNSUPPORTED);
  EXPECT_EQ(context.ErrorCode, PE_ERROR_FORMAT);
}

// One edit of a valid PE32+ image (two sections, a certificate table) and what the reader says.
struct HeaderRuleCase {
  const char* name;
  // The offsets passed in are taken from the image before the edit, so they keep naming the
  // original layout even if the edit moves a header.
  std::function<void(Bytes&, const PeOffsets&)> edit;
  EFI_STATUS status;
  UINT32 errorCode;
  // Last and defaulted, so that a row for a PE32+ image can leave it out.
  bool pe32 = false;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// HeaderRuleCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const HeaderRuleCase& c, std::ostream* out) { *out << c.name; }

// Combines the fixture with the parameter interface, so the table-driven test uses the same
// Describe and context as the plain tests.
class PeHeaderRuleTest : public PeReaderTest, public ::testing::WithParamInterface<HeaderRuleCase> {};

TEST_P(PeHeaderRuleTest, AppliesTheRule) {
  TestImageSpec spec;
  spec.pe32Plus = !GetParam().pe32;
  // The table lies at 0x600 and ends exactly at the end of the file, so enlarging its size by one
  // byte to 0x41 already runs past it.
  spec.certificateSize = 0x40;
  Bytes image = BuildTestImage(spec);
  const PeOffsets at(image);
  GetParam().edit(image, at);
  // Status and ErrorCode are checked separately, because they do not always go together: an
  // unknown machine is unsupported and yet leaves ErrorCode at none.
  EXPECT_EQ(Describe(image), GetParam().status);
  EXPECT_EQ(context.ErrorCode, GetParam().errorCode);
}

// In the default image the section table lies at 0x148 (PE32+) and SizeOfImage is 0x1600.
const HeaderRuleCase HEADER_RULE_CASES[] = {
    {"UnknownSignature", [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe, 0x00004551); }, EFI_UNSUPPORTED,
     PE_ERROR_FORMAT},
    {"UnknownMagic", [](Bytes& b, const PeOffsets& o) { Put16(b, o.pe + 0x18, 0x107); }, EFI_UNSUPPORTED,
     PE_ERROR_FORMAT},
    {"MoreThan16Directories",
     [](Bytes& b, const PeOffsets& o) {
       // The optional header size is raised along with the count, to 112 + 8 * 17 = 248. The two
       // then agree, and only the limit of 16 directories can reject the image.
       Put32(b, o.rvaCount, 17);
       Put16(b, o.pe + 0x14, 112 + 8 * 17);
     },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"OptionalHeaderSizeDisagreesWithDirectories", [](Bytes& b, const PeOffsets& o) { Put32(b, o.rvaCount, 15); },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"Pe32With224BytesAnd16DirectoriesPasses", [](Bytes&, const PeOffsets&) {}, EFI_SUCCESS, PE_ERROR_NONE, true},
    {"Pe32With224BytesAnd15DirectoriesFails", [](Bytes& b, const PeOffsets& o) { Put32(b, o.rvaCount, 15); },
     EFI_UNSUPPORTED, PE_ERROR_HEADER, true},
    {"SizeOfImageRoomForExactlyTheSections",
     [](Bytes& b, const PeOffsets& o) {
       // Behind the table at 0x148 there are 119 bytes, and 119 / 40 is 2. The room counted in
       // section headers has to be greater than the section count, so two is not enough for two
       // sections.
       Put32(b, o.pe + 0x50, static_cast<uint32_t>(o.table + 2 * 40 + 39));
       Put32(b, o.pe + 0x54, static_cast<uint32_t>(o.table + 2 * 40));
     },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"SizeOfImageRoomForOneMoreSection",
     [](Bytes& b, const PeOffsets& o) {
       // One byte more gives 120 / 40 = 3, which is enough. SizeOfHeaders is lowered to 0x198, the
       // end of the table, to stay below the new SizeOfImage of 0x1C0.
       Put32(b, o.pe + 0x50, static_cast<uint32_t>(o.table + 3 * 40));
       Put32(b, o.pe + 0x54, static_cast<uint32_t>(o.table + 2 * 40));
     },
     EFI_SUCCESS, PE_ERROR_NONE},
    {"SizeOfImageBeforeTheSectionTable", [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe + 0x50, 0x100); },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"SizeOfHeadersInsideTheSectionTable",
     [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe + 0x54, static_cast<uint32_t>(o.table + 40)); }, EFI_UNSUPPORTED,
     PE_ERROR_HEADER},
    {"SizeOfHeadersAtTheSectionTable",
     [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe + 0x54, static_cast<uint32_t>(o.table)); }, EFI_UNSUPPORTED,
     PE_ERROR_HEADER},
    {"SizeOfHeadersNotBelowSizeOfImage", [](Bytes& b, const PeOffsets& o) { Put32(b, o.pe + 0x54, 0x1600); },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"SizeOfHeadersBeyondTheFile",
     [](Bytes& b, const PeOffsets& o) {
       // SizeOfImage is raised first, because with the default 0x1600 a SizeOfHeaders of 0x8000
       // would already fail the header rule and never reach the read.
       Put32(b, o.pe + 0x50, 0x10000);
       Put32(b, o.pe + 0x54, 0x8000);
     },
     EFI_INVALID_PARAMETER, PE_ERROR_READ},
    {"CertificateTablePassing4GiB",
     [](Bytes& b, const PeOffsets& o) {
       // 0xFFFFFF00 + 0x100 is 0x100000000, which becomes 0 in 32 bits, so the sum has to be
       // rejected before it is used as an offset.
       Put32(b, o.Directory(4), 0xFFFFFF00);
       Put32(b, o.Directory(4) + 4, 0x100);
     },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"CertificateTableEndingAt4GiBIsOnlyRead",
     [](Bytes& b, const PeOffsets& o) {
       // One byte less ends at 0xFFFFFFFF, which still fits in 32 bits. The arithmetic rule lets
       // it through, and the failure comes from reading beyond the file.
       Put32(b, o.Directory(4), 0xFFFFFF00);
       Put32(b, o.Directory(4) + 4, 0xFF);
     },
     EFI_INVALID_PARAMETER, PE_ERROR_CERTIFICATE_TABLE},
    {"CertificateTableBeyondTheFile",
     [](Bytes& b, const PeOffsets& o) { Put32(b, o.Directory(4) + 4, static_cast<uint32_t>(0x41)); },
     EFI_INVALID_PARAMETER, PE_ERROR_CERTIFICATE_TABLE},
    {"CertificateTableIgnoredWithFourDirectories",
     [](Bytes& b, const PeOffsets& o) {
       Put32(b, o.Directory(4) + 4, 0x7FFFFFFF);
       Put32(b, o.rvaCount, 4);
       // The optional header size has to match the count, here 112 + 32 = 144 bytes. It also fixes
       // where the section table is looked for.
       Put16(b, o.pe + 0x14, 112 + 8 * 4);
       // The section table moves up behind the four directories.
       const size_t table = o.pe + 24 + 112 + 32;
       // Moves both 40-byte section headers from 0x148 to 0xE8, directly behind the shortened
       // optional header.
       std::memmove(&b[table], &b[o.table], 80);
     },
     EFI_SUCCESS, PE_ERROR_NONE},
    {"Ia64MachineLeavesTheErrorCode", [](Bytes& b, const PeOffsets& o) { Put16(b, o.pe + 4, 0x0200); }, EFI_UNSUPPORTED,
     PE_ERROR_NONE},
    {"EbcMachine", [](Bytes& b, const PeOffsets& o) { Put16(b, o.pe + 4, 0x0EBC); }, EFI_SUCCESS, PE_ERROR_NONE},
    {"AArch64Machine", [](Bytes& b, const PeOffsets& o) { Put16(b, o.pe + 4, 0xAA64); }, EFI_SUCCESS, PE_ERROR_NONE},
    {"EmptySectionWithAnyRawPointer",
     [](Bytes& b, const PeOffsets& o) {
       // With SizeOfRawData zero neither the raw pointer nor the address is checked. The same
       // address 0 on a section with data would lie inside the headers and be refused.
       Put32(b, o.Section(1) + 0x10, 0);
       Put32(b, o.Section(1) + 0x14, 0xFFFFFFF0);
       Put32(b, o.Section(1) + 0xC, 0);
     },
     EFI_SUCCESS, PE_ERROR_NONE},
    {"SectionAddressInsideTheHeaders", [](Bytes& b, const PeOffsets& o) { Put32(b, o.Section(1) + 0xC, 0x1FF); },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"SectionDataInsideTheHeaders", [](Bytes& b, const PeOffsets& o) { Put32(b, o.Section(1) + 0x14, 0x100); },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"SectionDataPassing4GiB",
     [](Bytes& b, const PeOffsets& o) {
       // 0xFFFFFF00 + 0x101 is 0x100000001, which wraps to 1 in 32 bits and would look like data
       // near the start of the file.
       Put32(b, o.Section(1) + 0x14, 0xFFFFFF00);
       Put32(b, o.Section(1) + 0x10, 0x101);
     },
     EFI_UNSUPPORTED, PE_ERROR_HEADER},
    {"SectionDataBeyondTheFile", [](Bytes& b, const PeOffsets& o) { Put32(b, o.Section(1) + 0x10, 0x10000); },
     EFI_INVALID_PARAMETER, PE_ERROR_READ},
};

// The row's name becomes part of the test name, so it must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, PeHeaderRuleTest, ::testing::ValuesIn(HEADER_RULE_CASES),
                         [](const ::testing::TestParamInfo<HeaderRuleCase>& info) { return info.param.name; });

TEST_F(PeReaderTest, BufferShorterThanTheHeaderBufferFailsToRead) {
  Bytes pe = BuildTestImage({});
  // One byte short of the 264 bytes read at the PE header: 4 of signature, 20 of file header and
  // 240 of PE32+ optional header.
  pe.resize(0x40 + 263);
  EXPECT_EQ(Describe(pe), EFI_INVALID_PARAMETER);
  EXPECT_EQ(context.ErrorCode, PE_ERROR_READ);

  // A whole TE image of 200 bytes is still too short: the header buffer is always 264 bytes.
  TestTeSpec spec;
  spec.sections = 0;
  Bytes te = BuildTestTe(spec);
  te.resize(200);
  EXPECT_EQ(Describe(te), EFI_INVALID_PARAMETER);
  EXPECT_EQ(context.ErrorCode, PE_ERROR_READ);

  // Two bytes cannot fill a 64-byte DOS header, so here the very first read fails.
  const Bytes dos = {'M', 'Z'};
  EXPECT_EQ(Describe(dos), EFI_INVALID_PARAMETER);
  EXPECT_EQ(context.ErrorCode, PE_ERROR_READ);
}

TEST_F(PeReaderTest, ReportsTheReadersOwnStatusOrUnsupportedForAShortRead) {
  const Bytes image = BuildTestImage({});
  struct Reader {
    static EFI_STATUS Failing(VOID*, UINT64, UINT64*, VOID*) { return EFI_DEVICE_ERROR; }
    // Claims success but hands back fewer bytes than asked for, which the reader must not accept
    // as a full header.
    static EFI_STATUS Short(VOID*, UINT64, UINT64* size, VOID*) {
      *size -= 1;
      return EFI_SUCCESS;
    }
    static EFI_STATUS FailingShort(VOID*, UINT64, UINT64* size, VOID*) {
      *size = 0;
      return EFI_DEVICE_ERROR;
    }
  };
  // The size is looked at before the status. FailingShort returns EFI_DEVICE_ERROR but also
  // changes the size, and the caller sees EFI_UNSUPPORTED; Failing leaves the size alone, so its
  // own status comes through.
  const std::pair<ImageReadFn, EFI_STATUS> cases[] = {
      {Reader::Failing, EFI_DEVICE_ERROR}, {Reader::Short, EFI_UNSUPPORTED}, {Reader::FailingShort, EFI_UNSUPPORTED}};
  for (const auto& [reader, expected] : cases) {
    // CurrentImage is not set here, because these readers ignore their arguments apart from the
    // size.
    context = {};
    context.Reader = reader;
    context.ReaderData = const_cast<uint8_t*>(image.data());
    EXPECT_EQ(PeDescribeImage(&context), expected);
    EXPECT_EQ(context.ErrorCode, PE_ERROR_READ);
  }
  EXPECT_EQ(PeDescribeImage(nullptr), EFI_INVALID_PARAMETER);
}

// Puts a debug directory of the given entries into section 0 of a default image.
struct DebugEntrySpec {
  // Type 2 marks a CodeView entry and type 20 the extended DLL characteristics.
  uint32_t type;
  uint32_t sizeOfData;
  // Zero means that the data exists in the file but is not mapped into the loaded image.
  uint32_t addressOfRawData;
  uint32_t pointerToRawData;
};

Bytes ImageWithDebugEntries(const std::vector<DebugEntrySpec>& entries, uint32_t rvaCount = 16) {
  TestImageSpec spec;
  spec.rvaCount = rvaCount;
  Bytes image = BuildTestImage(spec);
  const PeOffsets at(image);
  const uint32_t directory = 0x200 + 0x10;  // RVA = file offset in these images
  // Directory 6 exists only from a count of seven on. With six, its position is the start of the
  // section table, and writing there would destroy the first section header.
  if (rvaCount > 6) {
    Put32(image, at.Directory(6), directory);
    Put32(image, at.Directory(6) + 4, static_cast<uint32_t>(28 * entries.size()));
  }
  for (size_t index = 0; index < entries.size(); ++index) {
    const size_t entry = directory + 28 * index;
    // Removes the section's fill bytes from the 28-byte entry, so that fields the tests do not set
    // read as zero.
    std::memset(&image[entry], 0, 28);
    Put32(image, entry + 0xC, entries[index].type);
    Put32(image, entry + 0x10, entries[index].sizeOfData);
    Put32(image, entry + 0x14, entries[index].addressOfRawData);
    Put32(image, entry + 0x18, entries[index].pointerToRawData);
  }
  return image;
}

TEST_F(PeReaderTest, ReadsCodeViewAndExtendedDllCharacteristicsFromTheDebugDirectory) {
  // CodeView data present in the file only adds its size; data that is mapped does not.
  Bytes image = ImageWithDebugEntries({{2, 0x30, 0, 0x300}, {20, 4, 0x380, 0x380}});
  // This is the value that the second entry's raw data pointer leads to; the reader must take it
  // from the file at 0x380, not from the debug entry itself.
  Put32(image, 0x380, 0xA5A5A5A5);
  ASSERT_EQ(Describe(image), EFI_SUCCESS);
  EXPECT_EQ(context.CodeViewEntryRva, 0x210u);
  EXPECT_EQ(context.ImageSize, 0x1600u + 0x30);
  EXPECT_EQ(context.DllCharacteristicsEx, 0xA5A5A5A5u);

  // Same entry, but with a nonzero address: the data already counts as part of the mapped image,
  // so ImageSize stays at 0x1600.
  image = ImageWithDebugEntries({{2, 0x30, 0x300, 0x300}});
  ASSERT_EQ(Describe(image), EFI_SUCCESS);
  EXPECT_EQ(context.ImageSize, 0x1600u);

  // A later CodeView entry overwrites the first and adds its size again.
  image = ImageWithDebugEntries({{2, 0x30, 0, 0x300}, {2, 0x10, 0, 0x340}});
  ASSERT_EQ(Describe(image), EFI_SUCCESS);
  EXPECT_EQ(context.CodeViewEntryRva, 0x210u + 28);
  // Both sizes are added, 0x30 + 0x10 = 0x40, although only the second entry's address is kept.
  EXPECT_EQ(context.ImageSize, 0x1600u + 0x40);

  // CodeView data that starts where the next entry would be ends the walk.
  image = ImageWithDebugEntries({{2, 0x30, 0, 0x210 + 28}, {2, 0x10, 0, 0x340}});
  ASSERT_EQ(Describe(image), EFI_SUCCESS);
  EXPECT_EQ(context.CodeViewEntryRva, 0x210u);
  EXPECT_EQ(context.ImageSize, 0x1600u + 0x30);

  // An extended-characteristics entry whose data lies outside the file fails the read.
  image = ImageWithDebugEntries({{20, 4, 0, 0x10000}});
  EXPECT_EQ(Describe(image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(context.ErrorCode, PE_ERROR_READ);
}

// Counts the reads the reader makes.
struct Counting {
  static EFI_STATUS Read(VOID* data, UINT64 offset, UINT64* size, VOID* buffer) {
    ++count;
    // Passes the request on unchanged, so bounds and results are those of ReadVerifiedImage and
    // CurrentImage must be set as usual.
    return ReadVerifiedImage(data, offset, size, buffer);
  }
  // Shared by all runs of the reader and not reset by them, so a test that expects an exact number
  // has to set it to zero first.
  static inline int count = 0;
};

TEST_F(PeReaderTest, SixDirectoriesMeanNoDebugRead) {
  // The debug directory entry would point at a CodeView entry, but with six directories it
  // does not exist; the section table follows the sixth directory.
  const Bytes seven = ImageWithDebugEntries({{2, 0x30, 0, 0x300}}, 7);
  // Set by hand rather than through Describe, which would install ReadVerifiedImage in place of
  // the counting reader.
  CurrentImage = {seven.data(), seven.size(), 0, nullptr};
  context = {};
  context.Reader = Counting::Read;
  context.ReaderData = const_cast<uint8_t*>(seven.data());
  ASSERT_EQ(PeDescribeImage(&context), EFI_SUCCESS);
  const int withDebug = Counting::count;
  EXPECT_EQ(context.CodeViewEntryRva, 0x210u);

  const Bytes six = ImageWithDebugEntries({{2, 0x30, 0, 0x300}}, 6);
  CurrentImage = {six.data(), six.size(), 0, nullptr};
  Counting::count = 0;
  context = {};
  context.Reader = Counting::Read;
  context.ReaderData = const_cast<uint8_t*>(six.data());
  ASSERT_EQ(PeDescribeImage(&context), EFI_SUCCESS);
  EXPECT_EQ(context.CodeViewEntryRva, 0u);
  // The CodeView bytes are still in the file, but no directory leads to them, so their 0x30 bytes
  // are not added.
  EXPECT_EQ(context.ImageSize, 0x1600u);
  // Header reads: DOS header, header buffer, three probes and two section headers.
  EXPECT_EQ(Counting::count, 7);
  // Sections and headers are otherwise alike, so the additional reads come from walking the debug
  // directory.
  EXPECT_GT(withDebug, Counting::count);
}

// The TE image moved behind a 64-byte DOS header whose e_lfanew points at it.
void PutBehindDosHeader(Bytes& te) {
  Bytes dos(64, 0);
  Put16(dos, 0, 0x5A4D);
  Put32(dos, 0x3C, 64);
  // Every offset in the TE image grows by 64, so an edit made after this call has to add 64 to the
  // TE offsets it uses.
  te.insert(te.begin(), dos.begin(), dos.end());
}

TEST_F(PeReaderTest, AppliesTheTeRules) {
  TestTeSpec spec;
  spec.sections = 2;
  Bytes te = BuildTestTe(spec);
  ASSERT_EQ(Describe(te), EFI_SUCCESS);
  EXPECT_TRUE(context.TeImage);
  EXPECT_EQ(context.Machine, 0x8664);
  EXPECT_EQ(context.Subsystem, 11);
  EXPECT_EQ(context.SectionAlignment, 0u);
  EXPECT_EQ(context.SizeOfHeaders, 0x80u);
  // A 40-byte TE header stands in for 0x100 stripped bytes, so file offsets fall short of image
  // addresses by 0x100 - 40 = 0xD8. The base is raised by that amount, to 0x100D8, so that base
  // plus file offset gives the address.
  EXPECT_EQ(context.ImageBase, 0x10000u + 0x100 - 40);
  EXPECT_TRUE(context.RelocsStripped);
  // The end of the last section, in the TE file's own offsets.
  EXPECT_EQ(context.ImageSize, 0x80u + 2 * 0x40);

  spec.sections = 0;
  // The image is a temporary that is gone after this statement, so only plain values in context
  // may be read from here on, nothing through its pointers.
  ASSERT_EQ(Describe(BuildTestTe(spec)), EFI_SUCCESS);
  EXPECT_EQ(context.ImageSize, 0u);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    EFI_STATUS status;
    UINT32 errorCode;
  };
  // StrippedSize has to be greater than the 40-byte header, and BaseOfCode greater than
  // StrippedSize, so equality fails in both. A relocation or debug directory with a size but no
  // address is refused, whereas an address without a size passes.
  const Case cases[] = {
      {"StrippedSize of exactly 40", [](Bytes& b) { Put16(b, 6, 40); }, EFI_UNSUPPORTED, PE_ERROR_HEADER},
      {"BaseOfCode not beyond StrippedSize", [](Bytes& b) { Put32(b, 0xC, 0x100); }, EFI_UNSUPPORTED, PE_ERROR_HEADER},
      {"headers beyond the file", [](Bytes& b) { Put32(b, 0xC, 0x10000); }, EFI_INVALID_PARAMETER, PE_ERROR_READ},
      {"relocations with no address", [](Bytes& b) { Put32(b, 0x1C, 8); }, EFI_UNSUPPORTED, PE_ERROR_HEADER},
      {"debug data with no address", [](Bytes& b) { Put32(b, 0x24, 28); }, EFI_UNSUPPORTED, PE_ERROR_HEADER},
      {"relocations present", [](Bytes& b) { Put32(b, 0x18, 0x1000); }, EFI_SUCCESS, PE_ERROR_NONE},
      {"section data inside the headers", [](Bytes& b) { Put32(b, 40 + 0x14, 0x100); }, EFI_UNSUPPORTED,
       PE_ERROR_HEADER},
      {"unknown machine", [](Bytes& b) { Put16(b, 2, 0x0200); }, EFI_UNSUPPORTED, PE_ERROR_NONE},
      // The section table follows the TE header wherever it lies, not at offset 40 of the file.
      {"behind e_lfanew", PutBehindDosHeader, EFI_SUCCESS, PE_ERROR_NONE},
      {"behind e_lfanew, its section running past the file",
       [](Bytes& b) {
         PutBehindDosHeader(b);
         // 64 for the DOS header, 40 for the TE header and 0x10 for SizeOfRawData in the first
         // section header. The edit must come after the move, as it uses the moved offset.
         Put32(b, 64 + 40 + 0x10, 0x1000);
       },
       EFI_INVALID_PARAMETER, PE_ERROR_READ},
  };
  for (const Case& c : cases) {
    spec.sections = 1;
    // Rebuilt for each case, since the edit changes the image in place.
    te = BuildTestTe(spec);
    c.edit(te);
    EXPECT_EQ(Describe(te), c.status) << c.name;
    EXPECT_EQ(context.ErrorCode, c.errorCode) << c.name;
    if (std::string(c.name) == "relocations present") {
      // For a TE image a nonzero relocation address is what marks relocations as present; the
      // default test image has none and counts as stripped.
      EXPECT_FALSE(context.RelocsStripped);
    }
    if (std::string(c.name) == "behind e_lfanew") {
      EXPECT_EQ(context.HeaderOffset, 64u);
      // The size stays 0xC0, the same as without the DOS header: section ends are measured from
      // the TE header, and the 64 bytes before it are not added.
      EXPECT_EQ(context.ImageSize, 0x80u + 0x40) << "the end of its one section";
    }
  }
}

TEST_F(PeReaderTest, FindsTheTeCodeViewEntry) {
  TestTeSpec spec;
  spec.sections = 3;
  // Two entries of 28 bytes, so the CodeView entry is not the first one.
  spec.debugSize = 2 * 28;
  Bytes te = BuildTestTe(spec);
  const uint32_t directory = 0xC0;  // the first section's data in the TE file
  // A type other than CodeView in the first entry makes the reader go on to the second instead of
  // stopping.
  Put32(te, directory + 0xC, 13);
  Put32(te, directory + 28 + 0xC, 2);
  ASSERT_EQ(Describe(te), EFI_SUCCESS);
  // The result is an image address, the directory's address field at 0x20 plus one entry, and not
  // the file offset 0xC0 + 28 at which the entry was written.
  EXPECT_EQ(context.CodeViewEntryRva, Get32(te, 0x20) + 28);
  // The walk jumps from the section holding the directory to the last one for the size.
  EXPECT_EQ(context.ImageSize, 0xC0u + 3 * 0x40);
}

// The committed images from scripts/make-image-fixtures, as the reader sees them.
TEST_F(PeReaderTest, DescribesTheFixtures) {
  struct Case {
    const char* file;
    UINT16 machine;
    BOOLEAN te;
    bool codeView;
  };
  const Case cases[] = {
      {"images/tiny-x64.efi", 0x8664, FALSE, false},        {"images/tiny-ia32.efi", 0x014C, FALSE, false},
      {"images/codeview-x64.efi", 0x8664, FALSE, true},     {"images/sections-24-x64.sbsign.efi", 0x8664, FALSE, false},
      {"images/rva-count-4-x64.efi", 0x8664, FALSE, false}, {"images/rva-count-6-ia32.efi", 0x014C, FALSE, false},
      {"te/codeview-x64.te", 0x8664, TRUE, true},           {"te/no-debug-x64.te", 0x8664, TRUE, false},
      {"te/no-sections-x64.te", 0x8664, TRUE, false},
  };
  for (const Case& c : cases) {
    const Bytes image = ReadFileBytes(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + c.file);
    // Stops at an empty buffer, so a fixture without contents is reported by name and not as a
    // read error of the reader.
    ASSERT_FALSE(image.empty()) << c.file;
    ASSERT_EQ(Describe(image), EFI_SUCCESS) << c.file << " error " << context.ErrorCode;
    EXPECT_EQ(context.Machine, c.machine) << c.file;
    EXPECT_EQ(context.TeImage, c.te) << c.file;
    // Only the presence of an entry is compared, so the table does not depend on where the image
    // places its debug directory.
    EXPECT_EQ(context.CodeViewEntryRva != 0, c.codeView) << c.file;
    // All fixtures share subsystem 10, the TE ones included, unlike the TE images built in the
    // tests above, which use 11.
    EXPECT_EQ(context.Subsystem, 10) << c.file;
  }
}

}  // namespace
}  // namespace imagegate::testing
