// SPDX-License-Identifier: MIT
// Finding the ROM layout: the order of its three sources, what is published, the record built
// from the layout file, the limits that refuse a record whole, and pool exhaustion.
#include "driver/origin/rom_layout.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/dispatch/firmware_services.hpp"
#include "origin_platform.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;

// Starts the driver on a test platform that offers a ROM layout as a configuration table, a GUID
// HOB or a file in a firmware volume, then inspects what the start left behind. A test puts its
// source in place first, calls StartDriver, and reads the global RomAreaTable and the published
// configuration table. Small helpers build expected bytes and damaged inputs, a parameterized
// suite covers the refused ones, and a last test repeats the start with failing allocations.
std::vector<uint8_t> AreaArray() {
  if (RomAreaTable.Areas == nullptr) return {};
  // Pointers do not convert to uint8_t, so the braces select the iterator constructor and copy the
  // bytes from Areas up to, but not including, AreaEnd.
  return {RomAreaTable.Areas, RomAreaTable.AreaEnd};
}

// The driver's array holds the records back to back, without the gaps between entries of the HOB
// form: three standard areas of 40 bytes make 120 bytes.
std::vector<uint8_t> ExpectedArray(const std::vector<RomAreaSpec>& areas) {
  std::vector<uint8_t> bytes;
  for (const RomAreaSpec& area : areas) {
    const std::vector<uint8_t> record = RomAreaBytes(area);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// Copies with memcpy, so the offset need not be aligned. Nothing checks the bounds: at plus the
// size of T must lie within bytes. T sets the width written, so a 64-bit field given a plain int
// literal needs an explicit Poke<UINT64>.
template <typename T>
void Poke(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Derives from PlatformTest and not OriginPlatformTest, whose SetUp already supplies a HOB and
// starts the driver. Here the source must be chosen before the start.
class RomLayoutTest : public PlatformTest {
 protected:
  const void* PublishedLayout() { return firmware->ConfigurationTable(RomLayoutGuid); }

  // The returned reference stays valid when more volumes are added, because the vector holds
  // pointers and the doubles do not move. All these volumes share one path; a test makes one the
  // driver's own by storing its handle in the loaded image.
  FirmwareVolumeDouble& VolumeWithFile(std::vector<uint8_t> section) {
    volumes.push_back(std::make_unique<FirmwareVolumeDouble>(
        FirmwareVolumeSpec{.devicePath = Join({FirmwareVolume(kNoArea), End()})}));
    volumes.back()->AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(section));
    volumes.back()->Install(*firmware);
    return *volumes.back();
  }

  std::vector<std::unique_ptr<FirmwareVolumeDouble>> volumes;
  const std::vector<RomAreaSpec> areas = StandardAreas();
};

// Table and HOB hold different layouts, one area against three, so the array shows which source
// won. The unchanged pointer shows that the installed table was not replaced by a copy.
TEST_F(RomLayoutTest, ConfigurationTableComesFirstAndIsNotPublishedAgain) {
  std::vector<uint8_t> table = RomLayoutRecord({areas[0]});
  firmware->InstallConfigurationTable(RomLayoutGuid, table.data());
  firmware->SetHobList(StandardLayoutHobs());
  StartDriver();
  EXPECT_EQ(AreaArray(), ExpectedArray({areas[0]}));
  EXPECT_EQ(PublishedLayout(), table.data());
}

TEST_F(RomLayoutTest, GuidHobIsPublishedAsARuntimeCopy) {
  firmware->SetHobList(StandardLayoutHobs());
  StartDriver();
  EXPECT_EQ(AreaArray(), ExpectedArray(areas));
  EXPECT_EQ(RomAreaTable.AreaRecordSize, sizeof(RomArea));
  const auto* published = static_cast<const uint8_t*>(PublishedLayout());
  ASSERT_NE(published, nullptr);
  const std::vector<uint8_t> record = RomLayoutRecord(areas);
  EXPECT_EQ(std::vector<uint8_t>(published, published + record.size()), record);
  EXPECT_NE(static_cast<const void*>(published), FindGuidHob(RomLayoutGuid));
  // Equality, not a minimum: exactly one record's worth of runtime memory may be outstanding, so a
  // second copy left behind would fail here.
  EXPECT_EQ(firmware->PoolServices().OutstandingBytes(EfiRuntimeServicesData), record.size());
}

TEST_F(RomLayoutTest, FileIsBuiltIntoTheRecordFormAndNotPublished) {
  FirmwareVolumeDouble& own = VolumeWithFile(RomLayoutFileSection(areas, 0x1234));
  FirmwareVolumeDouble& other = VolumeWithFile(RomLayoutFileSection({areas[1]}));
  firmware->DriverLoadedImage().DeviceHandle = own.Handle();
  const size_t outstanding = firmware->PoolServices().OutstandingCount();
  StartDriver();
  EXPECT_EQ(other.ReadSectionCalls(), 0);
  EXPECT_EQ(AreaArray(), ExpectedArray(areas));
  ASSERT_NE(RomAreaTable.BuiltLayout, nullptr);
  // The same 0x1234 went into the file section, so this value has to be carried over from the file
  // into the built record.
  const std::vector<uint8_t> record = RomLayoutRecord(areas, 0x1234);
  const auto* built = static_cast<const uint8_t*>(RomAreaTable.BuiltLayout);
  EXPECT_EQ(std::vector<uint8_t>(built, built + record.size()), record);
  EXPECT_EQ(PublishedLayout(), nullptr);
  EXPECT_TRUE(firmware->Misuse().empty());
  // The section data was released; the built record and the area array stay.
  EXPECT_GE(firmware->PoolServices().OutstandingCount(), outstanding + 2);
}

// The layout says which volumes are trusted: one found only in another volume, which it might
// declare trusted itself, is no layout.
TEST_F(RomLayoutTest, FileIsReadOnlyFromTheDriversOwnVolume) {
  FirmwareVolumeDouble& own = VolumeWithFile(RomLayoutFileSection({areas[0]}));
  // The volume does hold a section, but reading it is made to fail. The other volume offers a
  // valid layout, so a fallback to it would show up as a read call and a filled array.
  own.FailReadSection(EFI_NOT_FOUND);
  FirmwareVolumeDouble& other = VolumeWithFile(RomLayoutFileSection({areas[1]}));
  firmware->DriverLoadedImage().DeviceHandle = own.Handle();
  StartDriver();
  EXPECT_EQ(own.ReadSectionCalls(), 1);
  EXPECT_EQ(other.ReadSectionCalls(), 0);
  EXPECT_EQ(RomAreaTable.Areas, nullptr);
}

TEST_F(RomLayoutTest, NoLayoutAnywhereLeavesNoAreas) {
  VolumeWithFile({}).FailReadSection(EFI_NOT_FOUND);
  // A missing layout is no start-up error. The lookup below must then cope with a null area array.
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RomAreaTable.Areas, nullptr);
  EXPECT_EQ(FindRomArea(&kTrustedArea), nullptr);
}

TEST_F(RomLayoutTest, WideEntriesAndRecordsAreCopiedByTheirOwnSizes) {
  // 44-byte area records every 64 bytes: each copy takes 44 bytes from byte 8 of its entry.
  std::vector<uint8_t> data(16 + 2 * 64, 0xEE);
  Poke<UINT32>(data, 0, 7);
  Poke<UINT32>(data, 4, 44);
  Poke<UINT64>(data, 8, 64);
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> area = RomAreaBytes(areas[i]);
    area.insert(area.end(), {0x11, 0x22, 0x33, static_cast<uint8_t>(i)});
    // Entry i starts at 16 + 64 * i and its record 8 bytes later, so the second record lies at
    // byte 88. The 0xEE fill makes any byte copied from the gaps visible.
    std::memcpy(data.data() + 16 + 64 * i + 8, area.data(), area.size());
    expected.insert(expected.end(), area.begin(), area.end());
  }
  firmware->SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, data));
  StartDriver();
  EXPECT_EQ(AreaArray(), expected);
  EXPECT_EQ(RomAreaTable.AreaRecordSize, 44u);
  const RomArea* second = FindRomArea(&areas[1].name);
  ASSERT_NE(second, nullptr);
  // The second record is found 44 bytes in, not 40: the search has to step by AreaRecordSize,
  // since stepping by sizeof(RomArea) would land inside the first record.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(second) - RomAreaTable.Areas, 44);
  EXPECT_EQ(RomAreaBase(second), areas[1].base);
}

// The duplicate comes last with base 0x1000, so the base tells which of the two was returned. A
// null name and an unlisted name both give null.
TEST_F(RomLayoutTest, FindRomAreaGivesTheFirstOfTwoNamesakes) {
  std::vector<RomAreaSpec> twice = {areas[1], areas[0], {areas[0].name, 0x1000, 0x1000, 0}};
  firmware->SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, RomLayoutHobData(twice)));
  StartDriver();
  const RomArea* found = FindRomArea(&areas[0].name);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(RomAreaBase(found), areas[0].base);
  EXPECT_EQ(FindRomArea(nullptr), nullptr);
  EXPECT_EQ(FindRomArea(&kNoArea), nullptr);
}

struct RefusedCase {
  const char* name;
  bool file;  // a layout file section, else a GUID HOB's data
  std::vector<uint8_t> data;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// Builds a 16-byte header, with the record size at byte 4 and the stride at byte 8, followed by
// zeroed entries. entriesBytes is free of the stride on purpose: 100 bytes at stride 48 are two
// entries and 4 bytes left over.
std::vector<uint8_t> HobData(UINT32 recordSize, UINT64 stride, size_t entriesBytes) {
  std::vector<uint8_t> data(16 + entriesBytes, 0);
  Poke<UINT32>(data, 4, recordSize);
  Poke<UINT64>(data, 8, stride);
  return data;
}

// Starts from a valid file with three areas, overwrites one 32-bit field, then cuts trim bytes off
// the end. FileAreaCutShort writes the correct count 3 again, so the missing last byte is its only
// defect.
std::vector<uint8_t> FileWith(size_t at, UINT32 value, size_t trim = 0) {
  std::vector<uint8_t> section = RomLayoutFileSection(StandardAreas());
  Poke(section, at, value);
  section.resize(section.size() - trim);
  return section;
}

// Each number sits at a limit. Stride 44 divides 88 evenly but is below 40 + 8. Stride 0x100000000
// has only zeros in its low 32 bits. Record size 0xFFFFFFFF plus 8 wraps to 7 in 32-bit arithmetic
// and would then seem to fit a stride of 48. With 1365 areas the built record would need 40 + 48 *
// 1365 = 65560 bytes, more than a 16-bit length can hold.
const RefusedCase kRefused[] = {
    {"StrideZero", false, HobData(40, 0, 96)},
    // 88 bytes of entries keep the HOB a multiple of 8 long, so no padding makes them a partial entry.
    {"StrideBelowRecordPlusEight", false, HobData(40, 44, 88)},
    {"StrideWithHighBitsOnlyIsZero", false, HobData(40, 0x100000000ull, 96)},
    {"RecordSizeBelowForty", false, HobData(39, 48, 96)},
    {"EntriesNotAWholeNumber", false, HobData(40, 48, 100)},
    {"RecordSizeTooBigForStride", false, HobData(0xFFFFFFFF, 48, 96)},
    {"FileRecordSizeAboveForty", true, FileWith(ROM_LAYOUT_FILE_AREA_RECORD_SIZE_OFFSET, 41)},
    {"FileRecordSizeBelowForty", true, FileWith(ROM_LAYOUT_FILE_AREA_RECORD_SIZE_OFFSET, 39)},
    {"FileMoreAreasThanItHolds", true, FileWith(ROM_LAYOUT_FILE_AREA_COUNT_OFFSET, 4)},
    {"FileAreaCutShort", true, FileWith(ROM_LAYOUT_FILE_AREA_COUNT_OFFSET, 3, 1)},
    {"FileBeyondSixteenBitLength", true, FileWith(ROM_LAYOUT_FILE_AREA_COUNT_OFFSET, 1365)},
    {"FileWithoutSignature", true, FileWith(ROM_LAYOUT_FILE_SIGNATURE_OFFSET, 0x4C4D4F53)},
    {"FileShorterThanItsHeader", true, FileWith(ROM_LAYOUT_FILE_AREA_COUNT_OFFSET, 0, 3 * sizeof(RomArea) + 1)},
};

class RefusedLayouts : public RomLayoutTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLayouts, AreRefusedWholeAndNotPublished) {
  const RefusedCase& c = GetParam();
  if (c.file) {
    firmware->DriverLoadedImage().DeviceHandle = VolumeWithFile(c.data).Handle();
  } else {
    firmware->SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, c.data));
  }
  // Refusing a layout does not fail the start; it leaves the driver running without areas.
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(RomAreaTable.Areas, nullptr);
  EXPECT_EQ(PublishedLayout(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Limits, RefusedLayouts, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RomLayoutTest, FileWithTheMostAreasFitsItsSixteenBitLength) {
  std::vector<RomAreaSpec> many(ROM_LAYOUT_MAX_FILE_AREAS, areas[1]);
  // The wanted area is the last one, so the lookup at the end succeeds only if the whole array was
  // built and is searched to its end.
  many.back() = areas[0];
  firmware->DriverLoadedImage().DeviceHandle = VolumeWithFile(RomLayoutFileSection(many)).Handle();
  StartDriver();
  EXPECT_EQ(RomAreaTable.AreaEnd - RomAreaTable.Areas, static_cast<ptrdiff_t>(many.size() * sizeof(RomArea)));
  // The 16-bit length at byte 2 counts 40 bytes ahead of the entries and 48 for each area. 1364
  // areas give 65512, which still fits below 65536.
  EXPECT_EQ(ReadU16(BytesAt(RomAreaTable.BuiltLayout, 2)), 40 + 48 * ROM_LAYOUT_MAX_FILE_AREAS);
  EXPECT_NE(FindRomArea(&areas[0].name), nullptr);
}

// Every allocation of start-up failing in turn, once and for good: the outcome is the whole
// layout or none of it, published only with its areas, and the pool is never misused.
TEST(RomLayoutFaults, EveryAllocationFailureGivesTheWholeLayoutOrNone) {
  for (const bool fromFile : {false, true}) {
    for (const FaultMode mode : {FaultMode::Transient, FaultMode::Persistent}) {
      for (uint64_t nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(::testing::Message() << (fromFile ? "file" : "hob") << " nth " << nth);
        // A new platform for each run, so pool counts and misuse records from one failure cannot
        // leak into the next.
        Firmware firmware;
        FirmwareVolumeDouble own({.devicePath = Join({FirmwareVolume(kNoArea), End()})});
        if (fromFile) {
          own.AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutFileSection(StandardAreas()));
          own.Install(firmware);
          firmware.DriverLoadedImage().DeviceHandle = own.Handle();
        } else {
          firmware.SetHobList(StandardLayoutHobs());
        }
        // Armed only after the volume or HOB is in place, so that nth counts allocations from the
        // start of the driver. If the start makes fewer than nth, nothing fails and the whole
        // layout is expected.
        firmware.Faults().Arm(nth, mode);
        EXPECT_EQ(firmware.StartDriver(LinkedDriver()), EFI_SUCCESS);
        firmware.Faults().Disarm();
        const std::vector<uint8_t> array = AreaArray();
        EXPECT_TRUE(array.empty() || array == ExpectedArray(StandardAreas()));
        EXPECT_TRUE(firmware.Misuse().empty());
        // A layout from a file is not published, and one without areas must not be, so no runtime
        // memory may remain. A HOB layout that has its areas is left out because its published
        // copy may still be allocated.
        if (fromFile || array.empty()) {
          EXPECT_EQ(firmware.PoolServices().OutstandingBytes(EfiRuntimeServicesData), 0u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace imagegate::testing
