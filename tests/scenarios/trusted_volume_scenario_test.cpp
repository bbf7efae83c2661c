// SPDX-License-Identifier: MIT
// A boot with a ROM layout in a GUID HOB: which volumes come to count as firmware, seen only
// through what the driver installs. Images from listed volumes run before end of DXE; images
// from any other volume are deferred and show up in the boot manager's list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/doubles/device_paths.hpp"
#include "driver/include/deferred_image_load.hpp"
#include "driver/include/guids.hpp"
#include "driver_fixture.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/dxe/hob_list_builder.hpp"
#include "platform/doubles/rom_layout_builder.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;

constexpr EFI_GUID kMainArea = {0xB0000001, 0x1111, 0x4111, {0x91, 0x11, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kRecoveryArea = {0xB0000002, 0x2222, 0x4222, {0x92, 0x22, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID kVendorArea = {0xB0000003, 0x3333, 0x4333, {0x93, 0x33, 0, 0, 0, 0, 0, 3}};
constexpr EFI_GUID kExtractedVolume = {0xB0000004, 0x4444, 0x4444, {0x94, 0x44, 0, 0, 0, 0, 0, 4}};
constexpr EFI_GUID kVendorChild = {0xB0000005, 0x5555, 0x4555, {0x95, 0x55, 0, 0, 0, 0, 0, 5}};
constexpr EFI_GUID kLateVolume = {0xB0000006, 0x6666, 0x4666, {0x96, 0x66, 0, 0, 0, 0, 0, 6}};
constexpr EFI_GUID kDriverFile = {0xC0000001, 0x7777, 0x4777, {0x97, 0x77, 0, 0, 0, 0, 0, 7}};

constexpr UINT64 kMainBase = 0xFF800000;
constexpr UINT64 kRecoveryBase = 0xFFC00000;
constexpr UINT64 kVendorBase = 0xFF000000;

const std::vector<RomAreaSpec> kAreas = {
    {kMainArea, kMainBase, 0x400000, ROM_AREA_TRUSTED},
    {kRecoveryArea, kRecoveryBase, 0x200000, ROM_AREA_TRUSTED | 0x3},
    {kVendorArea, kVendorBase, 0x400000, 0x3},
};

// The path of a file in the volume whose own path is `volume`.
PathBytes FileIn(const PathBytes& volume) { return Join({Prefix(volume), FirmwareFile(kDriverFile), End()}); }

class TrustedVolumeScenario : public PlatformTest {
 protected:
  EFI_STATUS Authenticate(const PathBytes& path) {
    auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    UINT8 image[2] = {'M', 'Z'};
    return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         image, sizeof image, FALSE);
  }

  std::vector<PathBytes> DeferredImages() {
    auto* deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
    std::vector<PathBytes> listed;
    for (UINTN index = 0;; ++index) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      VOID* image = nullptr;
      UINTN size = 1;
      BOOLEAN boot = FALSE;
      if (deferred->GetImageInfo(deferred, index, &path, &image, &size, &boot) != EFI_SUCCESS) break;
      const auto* bytes = reinterpret_cast<const uint8_t*>(path);
      listed.emplace_back(bytes, bytes + DevicePathSize(bytes));
    }
    return listed;
  }

  const void* PublishedLayout() { return firmware->ConfigurationTable(RomLayoutGuid); }

  static size_t DevicePathSize(const uint8_t* path) {
    size_t at = 0;
    while (!(path[at] == END_DEVICE_PATH_TYPE && path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      at += path[at + 2] | (path[at + 3] << 8);
    }
    return at + 4;
  }
};

TEST_F(TrustedVolumeScenario, ListsOnlyVolumesInTrustedAreasSeenBeforeReadyToBoot) {
  const PathBytes mainPath = Join({FirmwareVolume(kMainArea), End()});
  const PathBytes recoveryPath = Join({MemoryMapped(kRecoveryBase + 0x10000, kRecoveryBase + 0x8FFFF), End()});
  const PathBytes vendorPath = Join({FirmwareVolume(kVendorArea), End()});
  const PathBytes extractedPath = Join({FirmwareVolume(kExtractedVolume), End()});
  const PathBytes vendorChildPath = Join({FirmwareVolume(kVendorChild), End()});
  const PathBytes latePath = Join({FirmwareVolume(kLateVolume), FirmwareVolume(kMainArea), End()});
  FirmwareVolumeDouble main({.devicePath = mainPath, .physicalAddress = kMainBase});
  FirmwareVolumeDouble recovery({.devicePath = recoveryPath, .physicalAddress = kRecoveryBase + 0x10000});
  FirmwareVolumeDouble vendor({.devicePath = vendorPath, .physicalAddress = kVendorBase});
  FirmwareVolumeDouble extracted({.devicePath = extractedPath, .fvLength = 0x20000});
  FirmwareVolumeDouble vendorChild({.devicePath = vendorChildPath, .fvLength = 0x8000});
  FirmwareVolumeDouble late({.devicePath = latePath, .physicalAddress = kMainBase + 0x10000});

  // The extracted volumes are known to the HOB list by where they lie and which volume they
  // came out of: one from the trusted main volume, one from the vendor volume.
  const std::vector<uint8_t> layout = RomLayoutHobData(kAreas);
  firmware->SetHobList(
      HobListBuilder()
          .AddGuidHob(RomLayoutGuid, layout)
          .AddFirmwareVolume3(extracted.Address(), extracted.Length(), 0, true, kMainArea, kDriverFile)
          .AddFirmwareVolume3(vendorChild.Address(), vendorChild.Length(), 0, true, kVendorArea, kDriverFile));
  main.Install(*firmware);
  recovery.Install(*firmware);
  vendor.Install(*firmware);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);

  // The layout came from the HOB, so it is published as a configuration table holding its bytes.
  const auto* published = static_cast<const UINT8*>(PublishedLayout());
  ASSERT_NE(published, nullptr);
  const std::vector<uint8_t> record = RomLayoutRecord(kAreas);
  EXPECT_EQ(std::vector<uint8_t>(published, published + record.size()), record);
  EXPECT_TRUE(firmware->PoolServices().Owns(published));

  extracted.Install(*firmware);
  vendorChild.Install(*firmware);
  firmware->SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  late.Install(*firmware);

  // Before end of DXE, images from listed volumes go through; all others are deferred.
  EXPECT_EQ(Authenticate(FileIn(mainPath)), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(FileIn(recoveryPath)), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(FileIn(extractedPath)), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(FileIn(vendorPath)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Authenticate(FileIn(vendorChildPath)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Authenticate(FileIn(latePath)), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImages(), (std::vector<PathBytes>{FileIn(vendorPath), FileIn(vendorChildPath), FileIn(latePath)}));
}

TEST_F(TrustedVolumeScenario, WithoutAnyLayoutNoVolumeIsTrusted) {
  const PathBytes mainPath = Join({FirmwareVolume(kMainArea), End()});
  FirmwareVolumeDouble main({.devicePath = mainPath, .physicalAddress = kMainBase});
  main.Install(*firmware);
  firmware->DriverLoadedImage().DeviceHandle = main.Handle();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(FileIn(mainPath)), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImages(), (std::vector<PathBytes>{FileIn(mainPath)}));
  // The driver's own volume was asked for the layout file and had none.
  EXPECT_EQ(main.ReadSectionCalls(), 1);
}

TEST_F(TrustedVolumeScenario, LayoutFileInTheDriversOwnVolumeIsReadFromNoOther) {
  const PathBytes ownPath = Join({FirmwareVolume(kMainArea), End()});
  const PathBytes otherPath = Join({FirmwareVolume(kRecoveryArea), End()});
  FirmwareVolumeDouble own({.devicePath = ownPath, .physicalAddress = kMainBase});
  FirmwareVolumeDouble other({.devicePath = otherPath, .physicalAddress = kRecoveryBase});
  own.AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutFileSection(kAreas));
  other.AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutFileSection({}));
  other.Install(*firmware);
  own.Install(*firmware);
  firmware->DriverLoadedImage().DeviceHandle = own.Handle();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(own.ReadSectionCalls(), 1);
  EXPECT_EQ(other.ReadSectionCalls(), 0);
  // A layout built from the file is not published.
  EXPECT_EQ(PublishedLayout(), nullptr);
  EXPECT_EQ(Authenticate(FileIn(ownPath)), EFI_SUCCESS);
  EXPECT_EQ(Authenticate(FileIn(otherPath)), EFI_SUCCESS);
}

// A volume in an untrusted area that ships a layout marking its own area trusted: the layout is
// not taken, so its files do not run before end of DXE.
TEST_F(TrustedVolumeScenario, LayoutFileFromAnotherVolumeIsNotTaken) {
  const PathBytes ownPath = Join({FirmwareVolume(kMainArea), End()});
  const PathBytes vendorPath = Join({FirmwareVolume(kVendorArea), End()});
  FirmwareVolumeDouble own({.devicePath = ownPath, .physicalAddress = kMainBase});
  FirmwareVolumeDouble vendor({.devicePath = vendorPath, .physicalAddress = kVendorBase});
  vendor.AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                    RomLayoutFileSection({{kVendorArea, kVendorBase, 0x400000, ROM_AREA_TRUSTED}}));
  own.Install(*firmware);
  vendor.Install(*firmware);
  firmware->DriverLoadedImage().DeviceHandle = own.Handle();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(vendor.ReadSectionCalls(), 0);
  EXPECT_EQ(Authenticate(FileIn(vendorPath)), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImages(), (std::vector<PathBytes>{FileIn(vendorPath)}));
}

// A volume extracted from an untrusted one, named after a trusted area: its parent decides.
TEST_F(TrustedVolumeScenario, ExtractedVolumeNamedAfterATrustedAreaIsJudgedByItsParent) {
  const PathBytes vendorPath = Join({FirmwareVolume(kVendorArea), End()});
  const PathBytes posingPath = Join({FirmwareVolume(kMainArea), End()});
  FirmwareVolumeDouble vendor({.devicePath = vendorPath, .physicalAddress = kVendorBase});
  FirmwareVolumeDouble posing({.devicePath = posingPath, .fvLength = 0x8000});
  firmware->SetHobList(HobListBuilder()
                           .AddGuidHob(RomLayoutGuid, RomLayoutHobData(kAreas))
                           .AddFirmwareVolume3(posing.Address(), posing.Length(), 0, true, kVendorArea, kDriverFile));
  vendor.Install(*firmware);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  posing.Install(*firmware);
  EXPECT_EQ(Authenticate(FileIn(posingPath)), EFI_ACCESS_DENIED);
}

}  // namespace
}  // namespace imagegate::testing
