// SPDX-License-Identifier: MIT
// The measured-boot and connect-policy handlers through FileAuthentication: what is measured,
// in which order, with which device paths, and when the platform's policy refuses a path.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/doubles/measurement_doubles.hpp"
#include "origin/origin_platform.hpp"
#include "platform/inputs/signature_list_builder.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;
using Call = MeasurementServiceDouble::Call;
using Bytes = std::vector<uint8_t>;

// Sends images with device paths through the platform's FileAuthentication and checks both the
// status that comes back and the calls that test doubles recorded on the way. The fixture brings
// the platform past end of DXE and keeps the last image sent, so that recorded pointers can be
// compared with it. Helpers join device paths and read or patch header fields of a PE32+ fixture.
// The two tests whose cases differ in which services exist build a new platform for each case, and
// doubles go in before the request they are meant to see.
Bytes ReadFixture(const std::string& relative) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// The preferred load address of a PE32+ image (ImageBase of its optional header).
UINT64 ImageBaseOf(const Bytes& image) {
  uint32_t pe;
  std::memcpy(&pe, image.data() + 0x3C, 4);
  UINT64 base;
  // The signature (4 bytes) and the COFF header (20) put the optional header at pe + 24. ImageBase
  // is the 8-byte field 24 bytes into it, in the PE32+ layout alone.
  std::memcpy(&base, image.data() + pe + 24 + 24, 8);
  return base;
}

// The tiny application with another Subsystem.
Bytes WithSubsystem(Bytes image, UINT16 subsystem) {
  uint32_t pe;
  std::memcpy(&pe, image.data() + 0x3C, 4);
  // 0x5C is 24 bytes of signature and COFF header plus 68, the place of Subsystem in the optional
  // header.
  std::memcpy(image.data() + pe + 0x5C, &subsystem, 2);
  return image;
}

const PathBytes kPartition1 = HardDrive(1, 2048, 0x100000, 0x31);
const PathBytes kPartition2 = HardDrive(2, 0x200000, 0x100000, 0x32);
PathBytes OnSata(std::initializer_list<PathBytes> nodes) {
  PathBytes path = Prefix(SataDisk());
  for (const PathBytes& node : nodes) path.insert(path.end(), node.begin(), node.end());
  const PathBytes end = End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}
PathBytes Disk() { return SataDisk(); }
PathBytes WithoutEndLength(PathBytes path) {
  // An end node is four bytes: type, subtype and a two-byte Length, which is what the cut removes.
  // The size check keeps the subtraction from wrapping on an empty path.
  if (path.size() >= 2) path.resize(path.size() - 2);
  return path;
}
PathBytes DiskPartition1() { return OnSata({kPartition1}); }
PathBytes FileOnPartition1() { return OnSata({kPartition1, FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}); }

class HooksScenario : public OriginPlatformTest {
 protected:
  void SetUp() override {
    OriginPlatformTest::SetUp();
    AddVolumeAt(Join({FirmwareVolume(kTrustedArea), End()}), kTrustedBase);
    security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    ASSERT_NE(security2, nullptr);
    // Requests for images on disks are refused and queued until this event, so without it the disk
    // cases would come back as EFI_ACCESS_DENIED.
    firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    devices.InstallReadyToLock();
  }

  // The service is given the copy in loaded, which outlives the call, because tests afterwards
  // compare the recorded buffer address with loaded.data(). The next Load replaces the copy, so
  // compare before sending another image.
  EFI_STATUS Load(const Bytes& image, const PathBytes& path) {
    loaded = image;
    return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         loaded.data(), loaded.size(), FALSE);
  }

  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  Bytes loaded;
};

struct MeasureCase {
  const char* what;
  Bytes image;
  PathBytes path;
  std::vector<PathBytes> blockDevices;  // fixed disks
  bool tcg;
  bool pcd;
  // What the measurement service answers to partition-table calls; a failure here does not change
  // the verdict expected for the image.
  EFI_STATUS partitionStatus;
  EFI_STATUS verdict;
  std::vector<Call::Kind> calls;
  PathBytes partitionTablePath;  // of the first partition-table call
  UINT16 imageType = 10;         // given with the image's measurement
};

TEST_F(HooksScenario, WhatIsMeasuredAndWithWhichPaths) {
  const Bytes application = ReadFixture("images/tiny-x64.efi");
  const Bytes driver = WithSubsystem(application, 11);
  const PathBytes volumeFile = FirmwareVolumeFile(kTrustedArea, kImageFile);
  // Two hard-drive nodes in one path let the cases tell which node a table was measured for. A
  // node's table is read from the device named by the path in front of it: Disk() for the first,
  // DiskPartition1() for the second.
  const PathBytes twoPartitions = OnSata({kPartition1, kPartition2, FilePath(u"\\a.efi")});
  const PathBytes bothPartitions = OnSata({kPartition1, kPartition2});
  // With Block I/O on both devices the first node's table is measured and the search ends. With
  // DiskPartition1() alone the first node has no device to read, so the second is used. When
  // measuring fails both are tried, and the image is still measured. No third call is expected
  // there, although bothPartitions has Block I/O, because the path has no third hard-drive node.
  const MeasureCase cases[] = {
      {"firmware-volume application", application, volumeFile, {}, true, false, EFI_SUCCESS, EFI_SUCCESS,
       {Call::Image}, {}},
      {"firmware-volume driver", driver, volumeFile, {}, true, false, EFI_SUCCESS, EFI_SUCCESS, {}, {}},
      {"disk driver keeps its own image type", driver, FileOnPartition1(), {Disk(), DiskPartition1()}, false, false,
       EFI_SUCCESS, EFI_SUCCESS, {Call::Image}, {}, 11},
      {"only the first partition table measured", application, twoPartitions, {Disk(), DiskPartition1()}, true,
       false, EFI_SUCCESS, EFI_SUCCESS, {Call::PartitionTable, Call::Image}, Disk()},
      {"disk image with TCG", application, FileOnPartition1(), {Disk(), DiskPartition1()}, true, false, EFI_SUCCESS,
       EFI_SUCCESS, {Call::PartitionTable, Call::Image}, Disk()},
      {"disk image without TCG, PCD off", application, FileOnPartition1(), {Disk(), DiskPartition1()}, false, false,
       EFI_SUCCESS, EFI_SUCCESS, {Call::Image}, {}},
      {"disk image without TCG, PCD on", application, FileOnPartition1(), {Disk(), DiskPartition1()}, false, true,
       EFI_SUCCESS, EFI_SUCCESS, {Call::PartitionTable, Call::Image}, Disk()},
      {"no hard-drive node", application, OnSata({FilePath(u"\\a.efi")}), {Disk()}, true, false, EFI_SUCCESS,
       EFI_SUCCESS, {Call::Image}, {}},
      {"second hard-drive node when the first has no Block I/O", application, twoPartitions, {DiskPartition1()}, true,
       false, EFI_SUCCESS, EFI_SUCCESS, {Call::PartitionTable, Call::Image}, DiskPartition1()},
      {"every hard-drive node tried when measuring fails", application, twoPartitions, {Disk(), DiskPartition1(), bothPartitions},
       true, false, EFI_DEVICE_ERROR, EFI_SUCCESS, {Call::PartitionTable, Call::PartitionTable, Call::Image}, Disk()},
      {"not a PE image", Bytes(512, 'x'), FileOnPartition1(), {Disk(), DiskPartition1()}, true, false, EFI_SUCCESS,
       EFI_UNSUPPORTED, {}, {}},
  };
  for (const MeasureCase& c : cases) {
    // The doubles below die at the end of each pass, so the next case must not run on a platform
    // that still holds their interfaces. SetUp is called by hand to look up security2 again and
    // pass end of DXE.
    Rebuild({});
    SetUp();
    for (const PathBytes& device : c.blockDevices) devices.AddBlockDevice(device, false);
    MeasurementServiceDouble measurement;
    measurement.AnswerPartitionTables(c.partitionStatus);
    ASSERT_EQ(measurement.Install(*firmware), EFI_SUCCESS);
    if (c.tcg) {
      ASSERT_EQ(InstallTcgPresence(*firmware), EFI_SUCCESS);
    }
    PcdDouble pcd;
    pcd.SetBool(PCD_MEASURE_PARTITION_TABLES_TOKEN, c.pcd);
    ASSERT_EQ(pcd.Install(*firmware), EFI_SUCCESS);

    // Naming a node's parent device means cutting the path short at that node. The comparison
    // after Load would catch a cut made in the caller's own path.
    const PathBytes pathBefore = c.path;
    EXPECT_EQ(Load(c.image, c.path), c.verdict) << c.what;
    EXPECT_EQ(c.path, pathBefore) << c.what;
    std::vector<Call::Kind> kinds;
    for (const Call& call : measurement.Calls()) kinds.push_back(call.kind);
    EXPECT_EQ(kinds, c.calls) << c.what;
    for (const Call& call : measurement.Calls()) {
      if (call.kind == Call::PartitionTable) {
        // The work copy's end node keeps the Length of the hard-drive node it replaced.
        EXPECT_EQ(WithoutEndLength(call.path), WithoutEndLength(c.partitionTablePath)) << c.what;
        break;
      }
    }
    // Some cases expect no calls at all, such as the firmware-volume driver, hence the test for
    // empty before back().
    if (!measurement.Calls().empty() && measurement.Calls().back().kind == Call::Image) {
      const Call& image = measurement.Calls().back();
      EXPECT_EQ(image.buffer, loaded.data()) << c.what;
      EXPECT_EQ(image.size, loaded.size()) << c.what;
      EXPECT_EQ(image.imageType, c.imageType) << c.what;
      EXPECT_EQ(image.loadAddress, ImageBaseOf(loaded)) << c.what;
      EXPECT_TRUE(image.reservedNull) << c.what;
      // An image from the firmware volume is measured without a device path, one from the disk
      // with its full path down to the file.
      const bool fromVolume = c.path == volumeFile;
      EXPECT_EQ(image.hasPath, !fromVolume) << c.what;
      if (!fromVolume) {
        EXPECT_EQ(image.path, c.path) << c.what;
      }
    }
  }
}

// The same path and block devices give a partition-table call in the cases above once TCG is
// present or the PCD is on. Neither protocol is installed here, so a missing PCD protocol has to
// count as off.
TEST_F(HooksScenario, WithoutAPcdProtocolOnlyTheTcgProtocolAsksForPartitionTables) {
  devices.AddBlockDevice(Disk(), false);
  devices.AddBlockDevice(DiskPartition1(), false);
  MeasurementServiceDouble measurement;
  ASSERT_EQ(measurement.Install(*firmware), EFI_SUCCESS);
  EXPECT_EQ(Load(ReadFixture("images/tiny-x64.efi"), FileOnPartition1()), EFI_SUCCESS);
  ASSERT_EQ(measurement.Calls().size(), 1u);
  EXPECT_EQ(measurement.Calls()[0].kind, Call::Image);
}

// Refusal takes both a status of exactly EFI_SUCCESS and a verdict of 1. Status 1 is a UEFI
// warning, which EFI_ERROR does not flag, so that row fails if the driver tests for errors instead
// of for success.
TEST_F(HooksScenario, ConnectPolicyVerdicts) {
  struct Case {
    const char* what;
    EFI_STATUS status;
    UINT32 verdict;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"allow", EFI_SUCCESS, 0, EFI_SUCCESS},
      {"refuse", EFI_SUCCESS, 1, EFI_SECURITY_VIOLATION},
      {"another verdict", EFI_SUCCESS, 2, EFI_SUCCESS},
      {"refusal with a warning status", 1, 1, EFI_SUCCESS},
      {"refusal with an error status", EFI_DEVICE_ERROR, 1, EFI_SUCCESS},
  };
  devices.AddBlockDevice(DiskPartition1(), false);
  ConnectPolicyDouble policy;
  ASSERT_EQ(policy.Install(*firmware), EFI_SUCCESS);
  for (const Case& c : cases) {
    policy.Answer(c.status, c.verdict);
    EXPECT_EQ(Load(ReadFixture("images/tiny-x64.efi"), FileOnPartition1()), c.expected) << c.what;
    EXPECT_EQ(policy.Queries().back(), FileOnPartition1()) << c.what;
  }
  const size_t asked = policy.Queries().size();
  Bytes image = ReadFixture("images/tiny-x64.efi");
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, image.data(), image.size(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(policy.Queries().size(), asked) << "a request without a path is not put to the service";
}

// Both hooks look their service up by one rule: a service not installed, or installed with a
// null interface, steps aside; a look-up that fails otherwise refuses, and is tried again.
TEST_F(HooksScenario, ServiceLookUpRule) {
  struct Case {
    const char* what;
    EFI_GUID service;
  };
  const Case cases[] = {{"connect policy", CONNECT_POLICY_SERVICE_PROTOCOL_GUID},
                        {"measurement", MEASUREMENT_SERVICE_PROTOCOL_GUID}};
  const Bytes image = ReadFixture("images/tiny-x64.efi");
  for (const Case& c : cases) {
    Rebuild({});
    SetUp();
    devices.AddBlockDevice(DiskPartition1(), false);
    firmware->Protocols().FailLocateProtocol(c.service, EFI_DEVICE_ERROR);
    EXPECT_EQ(Load(image, FileOnPartition1()), EFI_ACCESS_DENIED) << c.what;
    // The platform is not rebuilt between the two requests, so the second succeeds only if the
    // driver did not keep the earlier failure.
    firmware->Protocols().FailLocateProtocol(c.service, EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(firmware->InstallProtocols(&handle, {{c.service, nullptr}}), EFI_SUCCESS);
    EXPECT_EQ(Load(image, FileOnPartition1()), EFI_SUCCESS) << c.what;
  }
  // The look-up comes after the null-path check: a request without a path never makes it.
  firmware->Protocols().FailLocateProtocol(CONNECT_POLICY_SERVICE_PROTOCOL_GUID, EFI_DEVICE_ERROR);
  Bytes copy = image;
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, copy.data(), copy.size(), FALSE), EFI_SUCCESS);
}

// Connect policy, then verification, then measurement: each refusal stops the handlers after it.
TEST_F(HooksScenario, HandlersRunInOrderAndRefusedImagesAreNeverMeasured) {
  devices.AddBlockDevice(DiskPartition1(), false);
  HostCryptoService crypto;
  ASSERT_EQ(crypto.Install(*firmware), EFI_SUCCESS);
  MeasurementServiceDouble measurement;
  ASSERT_EQ(measurement.Install(*firmware), EFI_SUCCESS);
  ConnectPolicyDouble policy;
  ASSERT_EQ(policy.Install(*firmware), EFI_SUCCESS);
  firmware->Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                            BuildCertificateListBytes(ReadFixture("pki/root.der")));
  // Static because the protocol database still holds this pointer when the test body returns.
  // Installing the protocol arms verification.
  static UINT64 readyInterface = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(firmware->InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface}}), EFI_SUCCESS);
  const Bytes unsigned_ = ReadFixture("images/tiny-x64.efi");
  const Bytes signed_ = ReadFixture("signed/leaf-sha256.efi");

  policy.Answer(EFI_SUCCESS, CONNECT_POLICY_REFUSE);
  // The status tells who refused: EFI_SECURITY_VIOLATION comes from the connect policy, the
  // EFI_ACCESS_DENIED further down from verification.
  EXPECT_EQ(Load(unsigned_, FileOnPartition1()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(ConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr) << "verification never ran";
  EXPECT_EQ(Load(signed_, FileOnPartition1()), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(measurement.Calls().empty());

  policy.Answer(EFI_SUCCESS, 0);
  EXPECT_EQ(Load(unsigned_, FileOnPartition1()), EFI_ACCESS_DENIED);
  // Verification leaves its record of the refused unsigned image in this table, which is why a
  // null table after the first request proves it had not run.
  EXPECT_NE(ConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr);
  EXPECT_TRUE(measurement.Calls().empty());
  EXPECT_EQ(Load(signed_, FileOnPartition1()), EFI_SUCCESS);
  ASSERT_EQ(measurement.Calls().size(), 1u);
  EXPECT_EQ(measurement.Calls()[0].size, signed_.size());
  // Four loads, four queries: the policy is asked each time, also for the image that verification
  // goes on to refuse.
  EXPECT_EQ(policy.Queries().size(), 4u);
}

}  // namespace
}  // namespace imagegate::testing
