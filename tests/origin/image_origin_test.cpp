// SPDX-License-Identifier: MIT
// ClassifyImageOrigin over the paths firmware builds: the worked examples as one table, then
// the edge cases of the walk and of each rule.
#include "driver/origin/image_origin.hpp"

#include <gtest/gtest.h>

#include "device_path_builder.hpp"
#include "origin_platform.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;

// Feeds hand-built device paths to ClassifyImageOrigin and compares the origin it returns with the
// one a table row expects. A parameterized fixture starts the driver with the shared ROM layout,
// then registers volumes, PCI devices, disks and Load File handles, so a row needs only a path and
// an expected origin. Both tables run through one test body. The separate tests at the end start
// with the layout but no devices, add what they need, and mostly check side effects: attribute
// queries, pointer movement and pool allocations.
struct OriginCase {
  const char* name;
  PathBytes path;
  ImageOrigin origin;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// OriginCase. Without it a failing case would be printed as raw object bytes.
void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.name; }

// Every handle the cases need: trusted and untrusted volumes, PCI devices with and without an
// embedded ROM, a removable and a fixed disk, a Block I/O 2 only disk, a Load File handle.
class OriginCases : public OriginPlatformTest, public ::testing::WithParamInterface<OriginCase> {
 protected:
  void SetUp() override {
    OriginPlatformTest::SetUp();
    AddVolumeAt(Join({FirmwareVolume(kTrustedArea), End()}), kTrustedBase);
    AddVolumeAt(Join({FirmwareVolume(kTrustedArea), FirmwareVolume(kChildVolume), End()}), kTrustedBase + 0x10000);
    AddVolumeAt(Join({FirmwareVolume(kPlainArea), End()}));
    AddVolumeAt(Join({MemoryMapped(kTrustedBase + 0x1000, kTrustedBase + 0x10FFF), End()}), kTrustedBase + 0x1000);
    devices.AddPciDevice(PciDevice(2), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | 0x1);
    devices.AddPciDevice(PciDevice(3), 0x1);
    devices.AddPciDevice(PciDevice(4), 0, EFI_UNSUPPORTED);
    devices.AddPciDevice(Join({PciRoot(), Pci(5, 0), End()}), 0);
    devices.AddBlockDevice(UsbDiskPartition(), true);
    devices.AddBlockDevice(SataDiskPartition(), false);
    devices.AddBlockDevice(Join({PciRoot(), Pci(0x18, 0), Sata(1), End()}), true, BlockProtocols::BlockIo2);
    devices.AddLoadFile(Join({MediaVendor(LoadFileVendorGuid), End()}));
    devices.AddLoadFile(Join({PciRoot(), MediaVendor(LoadFileVendorGuid), End()}));
    // A Load File device on a vendor node with data: only the node's size keeps it from counting.
    devices.AddLoadFile(Join({MediaVendor(LoadFileVendorGuid, {1, 2, 3, 4}), End()}));
    devices.AddPath(NetworkAdapter());
  }
};

TEST_P(OriginCases, ClassifiesByTheFirstNodeWithARule) {
  const OriginCase& c = GetParam();
  EXPECT_EQ(ClassifyImageOrigin(AsPath(c.path)), c.origin);
}

// Appends the nodes byte for byte and adds no end node, so callers pass End() themselves. That
// also lets a case finish with a malformed end node, as VolumeFileWithLongEndNode does.
PathBytes Fv(const EFI_GUID& volume, std::initializer_list<PathBytes> after) {
  PathBytes path = FirmwareVolume(volume);
  for (const PathBytes& node : after) path.insert(path.end(), node.begin(), node.end());
  return path;
}

// kPlainArea does appear in the layout, but without ROM_AREA_TRUSTED, and its volume lies outside
// every area, hence ORIGIN_UNKNOWN. The two option ROM rows differ only in the PCI device, 2 or 3,
// and so in the attributes set up for it.
const OriginCase kWorkedExamples[] = {
    {"ListedVolumeFile", FirmwareVolumeFile(kTrustedArea, kImageFile), ORIGIN_FIRMWARE_VOLUME},
    {"UnlistedVolumeFile", FirmwareVolumeFile(kPlainArea, kImageFile), ORIGIN_UNKNOWN},
    {"MemoryMappedListedVolumeFile",
     Join({MemoryMapped(kTrustedBase + 0x1000, kTrustedBase + 0x10FFF), FirmwareFile(kImageFile), End()}),
     ORIGIN_FIRMWARE_VOLUME},
    {"EmbeddedOptionRom", PciOptionRom(2), ORIGIN_FIRMWARE_VOLUME},
    {"OptionRom", PciOptionRom(3), ORIGIN_OPTION_ROM},
    {"RemovableDiskFile", UsbDiskFile(), ORIGIN_REMOVABLE_MEDIA},
    {"FixedDiskFile", SataDiskFile(), ORIGIN_FIXED_MEDIA},
    {"NetworkBoot", NetworkBoot(), ORIGIN_REMOVABLE_MEDIA},
    {"LoadFileVendorFile", Join({MediaVendor(LoadFileVendorGuid), FirmwareFile(kImageFile), End()}),
     ORIGIN_FIRMWARE_VOLUME},
    {"UsbWithoutRuleNode", UsbDisk(), ORIGIN_UNKNOWN},
};

// The name becomes the last part of the test name, so within one table names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, OriginCases, ::testing::ValuesIn(kWorkedExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// Many rows are a path that would classify, changed in one place. ZeroLengthNode still has a whole
// network boot path after the bad node, so reaching it would give ORIGIN_REMOVABLE_MEDIA.
// LengthThreeNode is one byte short of the four-byte node header. RemovableDiskFileWithoutItsNul
// has length 8: four header bytes and two UTF-16 units, with no room for a terminator.
const OriginCase kEdgeCases[] = {
    {"EndOnly", End(), ORIGIN_UNKNOWN},
    {"NetworkDecidesBeforeFilePath", Join({Prefix(NetworkAdapter()), FilePath(u"\\boot.efi"), End()}),
     ORIGIN_REMOVABLE_MEDIA},
    // The offset node comes first and fails (no PCI I/O on a USB disk); the file path is never tried.
    {"FirstRuleNodeDecidesEvenWhenItFails",
     Join({Prefix(UsbDiskPartition()), RelativeOffset(0, 0xFFF), FilePath(u"\\x.efi"), End()}), ORIGIN_UNKNOWN},
    {"MemoryMappedTriedAsOptionRomFirst", Join({PciRoot(), Pci(5, 0), MemoryMapped(0xC0000, 0xDFFFF), End()}),
     ORIGIN_OPTION_ROM},
    {"NestedVolumeFileOnListedChild", Fv(kTrustedArea, {FirmwareVolume(kChildVolume), FirmwareFile(kImageFile), End()}),
     ORIGIN_FIRMWARE_VOLUME},
    {"NodeBetweenFileAndEnd", Fv(kTrustedArea, {FirmwareFile(kImageFile), FilePath(u"x"), End()}), ORIGIN_UNKNOWN},
    {"VolumeWithoutFileNode", Fv(kTrustedArea, {End()}), ORIGIN_UNKNOWN},
    {"VolumeFollowedByFilePathNode", Fv(kTrustedArea, {FilePath(u"x.efi"), End()}), ORIGIN_UNKNOWN},
    {"VolumeWithoutVolumeProtocol", FirmwareVolumeFile(kNoArea, kImageFile), ORIGIN_UNKNOWN},
    {"OptionRomWithTrailingNode", Join({Prefix(PciOptionRom(3)), FilePath(u"x"), End()}), ORIGIN_UNKNOWN},
    {"OptionRomAttributesFail", PciOptionRom(4), ORIGIN_UNKNOWN},
    {"OffsetNotRightAfterPciDevice", Join({Prefix(PciDevice(3)), Pci(0, 0), RelativeOffset(0, 1), End()}),
     ORIGIN_UNKNOWN},
    {"LoadFileVendorEnd", Join({MediaVendor(LoadFileVendorGuid), End()}), ORIGIN_FIRMWARE_VOLUME},
    {"LoadFileVendorNotFirstNode", Join({PciRoot(), MediaVendor(LoadFileVendorGuid), End()}), ORIGIN_UNKNOWN},
    {"LoadFileVendorWithData", Join({MediaVendor(LoadFileVendorGuid, {1, 2, 3, 4}), End()}), ORIGIN_UNKNOWN},
    {"OtherVendorGuid", Join({MediaVendor(kImageFile), End()}), ORIGIN_UNKNOWN},
    {"LoadFileVendorFileThenMore",
     Join({MediaVendor(LoadFileVendorGuid), FirmwareFile(kImageFile), FilePath(u"x"), End()}), ORIGIN_UNKNOWN},
    {"LoadFileVendorThenFilePath", Join({MediaVendor(LoadFileVendorGuid), FilePath(u"x"), End()}), ORIGIN_UNKNOWN},
    {"BlockIo2OnlyDisk", Join({PciRoot(), Pci(0x18, 0), Sata(1), FilePath(u"\\a.efi"), End()}), ORIGIN_REMOVABLE_MEDIA},
    {"FilePathWithoutBlockDevice", Join({PciRoot(), Pci(0x1A, 0), FilePath(u"\\a.efi"), End()}), ORIGIN_UNKNOWN},
    {"EndInstanceIsWalkedOver", Join({PciRoot(), EndInstanceNode(), Prefix(NetworkBoot()), End()}),
     ORIGIN_REMOVABLE_MEDIA},
    // A zero Length would never advance: the walk ends with no origin.
    {"ZeroLengthNode",
     Join({PciRoot(), NodeWithLength(HARDWARE_DEVICE_PATH, 1, 0, {0, 0}), Prefix(NetworkBoot()), End()}),
     ORIGIN_UNKNOWN},
    {"ZeroLengthRuleNode", Join({NodeWithLength(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 0, {}), End()}),
     ORIGIN_UNKNOWN},
    {"LengthThreeNode", Join({NodeWithLength(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 3, {0}), End()}), ORIGIN_UNKNOWN},
    // A path the device path check rejects has no origin, however trusted the place it names.
    {"VolumeFileWithLongEndNode",
     Fv(kTrustedArea, {FirmwareFile(kImageFile),
                       NodeWithLength(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 8, {0, 0, 0, 0})}),
     ORIGIN_UNKNOWN},
    {"RemovableDiskFileWithoutItsNul",
     Join({Prefix(UsbDiskPartition()), NodeWithLength(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8, {'a', 0, 'b', 0}), End()}),
     ORIGIN_UNKNOWN},
    {"NetworkBootThenUnknownSubType", Join({Prefix(NetworkBoot()), Node(MEDIA_DEVICE_PATH, 0x7E, {}), End()}),
     ORIGIN_UNKNOWN},
};

INSTANTIATE_TEST_SUITE_P(EdgeCases, OriginCases, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

using ImageOriginTest = OriginPlatformTest;

// A null path gives the same value as a path without a rule node, so a caller cannot tell the two
// apart by the result.
TEST_F(ImageOriginTest, NullPathHasNoOrigin) { EXPECT_EQ(ClassifyImageOrigin(nullptr), ORIGIN_UNKNOWN); }

TEST_F(ImageOriginTest, NetworkRuleLooksUpNothingAndOptionRomAsksAttributesOnce) {
  devices.AddPciDevice(PciDevice(3), 0);
  const PathBytes network = NetworkBoot();
  EXPECT_EQ(ClassifyImageOrigin(AsPath(network)), ORIGIN_REMOVABLE_MEDIA);
  EXPECT_EQ(devices.AttributesCalls(), 0);
  const PathBytes rom = PciOptionRom(3);
  EXPECT_EQ(ClassifyImageOrigin(AsPath(rom)), ORIGIN_OPTION_ROM);
  // The counter runs on from the start of the test, so 1 means the network path added nothing and
  // the option ROM path asked exactly once.
  EXPECT_EQ(devices.AttributesCalls(), 1);
}

TEST_F(ImageOriginTest, FindProtocolOnPathMovesThePathOnlyOnSuccess) {
  const EFI_HANDLE disk = devices.AddBlockDevice(UsbDiskPartition(), true);
  // Kept in a named variable because rest points into its bytes until the end of the test.
  const PathBytes file = UsbDiskFile(u"\\a.efi");
  const EFI_DEVICE_PATH_PROTOCOL* rest = AsPath(file);
  EFI_HANDLE handle = nullptr;
  EXPECT_NE(FindProtocolOnPath(&rest, EFI_BLOCK_IO_PROTOCOL_GUID, &handle), nullptr);
  EXPECT_EQ(handle, disk);
  // The path must advance past the nodes the disk's handle covers, that is the partition path
  // without its end node, and stop on the file path node.
  EXPECT_EQ(reinterpret_cast<const UINT8*>(rest) - file.data(),
            static_cast<ptrdiff_t>(Prefix(UsbDiskPartition()).size()));
  EXPECT_EQ(rest->SubType, MEDIA_FILEPATH_DP);

  const EFI_DEVICE_PATH_PROTOCOL* unchanged = AsPath(file);
  handle = nullptr;
  // No Load File handle was added here, so the lookup fails. Both outputs must then keep their
  // values; handle was reset above so that the disk found earlier cannot hide a write.
  EXPECT_EQ(FindProtocolOnPath(&unchanged, EFI_LOAD_FILE_PROTOCOL_GUID, &handle), nullptr);
  EXPECT_EQ(unchanged, AsPath(file));
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ImageOriginTest, ClassificationAllocatesNothing) {
  devices.AddBlockDevice(UsbDiskPartition(), true);
  AddVolumeAt(Join({FirmwareVolume(kTrustedArea), End()}), kTrustedBase);
  const size_t outstanding = firmware->PoolServices().OutstandingCount();
  // The outstanding count alone would miss a buffer that is allocated and freed again within one
  // call; the number of allocation calls catches that. Both are read after the devices are added,
  // so setup does not count.
  const uint64_t calls = firmware->PoolServices().AllocationCalls();
  for (const PathBytes& path : {UsbDiskFile(), FirmwareVolumeFile(kTrustedArea, kImageFile), NetworkBoot()}) {
    ClassifyImageOrigin(AsPath(path));
  }
  EXPECT_EQ(firmware->PoolServices().OutstandingCount(), outstanding);
  EXPECT_EQ(firmware->PoolServices().AllocationCalls(), calls);
}

}  // namespace
}  // namespace imagegate::testing
