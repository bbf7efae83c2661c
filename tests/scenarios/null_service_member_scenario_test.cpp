// SPDX-License-Identifier: MIT
// A platform service found with a member the driver calls left null: the request that needs it
// is refused, or the service is passed over, and nothing is called through the null pointer.
// Each case runs twice, with the member and without it, so that each shows its request really
// reaches that member.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/dxe/host_machine.hpp"
#include "platform/doubles/measurement_doubles.hpp"
#include "origin/origin_platform.hpp"
#include "platform/inputs/signature_list_builder.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;
using Bytes = std::vector<uint8_t>;
using Kinds = std::vector<MeasurementServiceDouble::Call::Kind>;
constexpr auto IMAGE = MeasurementServiceDouble::Call::Image;
constexpr auto PARTITION_TABLE = MeasurementServiceDouble::Call::PartitionTable;

Bytes ReadFixture(const std::string& relative) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// One boot on the test's platform, with every service double at hand; a case installs the ones
// it needs.
struct Boot {
  explicit Boot(Firmware& platform) : firmware(platform), devices(platform) {}

  template <typename Protocol>
  Protocol* Installed(const EFI_GUID& guid) {
    void* interface = nullptr;
    EXPECT_EQ(firmware.BootServices()->LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<Protocol*>(interface);
  }
  template <typename Protocol>
  Protocol* OnHandle(EFI_HANDLE handle, const EFI_GUID& guid) {
    void* interface = nullptr;
    EXPECT_EQ(firmware.BootServices()->HandleProtocol(handle, &guid, &interface), EFI_SUCCESS);
    return static_cast<Protocol*>(interface);
  }

  void Start() {
    ASSERT_EQ(StartDriverUnderTest(firmware), EFI_SUCCESS);
    security2 = Installed<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  }
  void EndDxe() { firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID); }
  void ArmVerification() {
    static UINT64 readyInterface = 0;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(firmware.InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface}}), EFI_SUCCESS);
  }
  void TrustRootCertificate() {
    firmware.Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                             BuildCertificateListBytes(ReadFixture("pki/root.der")));
  }
  EFI_STATUS Load(const std::string& fixture, const PathBytes& path) {
    loaded = ReadFixture(fixture);
    return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         loaded.data(), loaded.size(), FALSE);
  }
  Kinds Measured() const {
    Kinds kinds;
    for (const auto& call : measurement.Calls()) kinds.push_back(call.kind);
    return kinds;
  }

  Firmware& firmware;
  DeviceDoubles devices;
  HostCryptoService crypto;
  MeasurementServiceDouble measurement;
  ConnectPolicyDouble policy;
  PcdDouble pcd;
  std::vector<std::unique_ptr<FirmwareVolumeDouble>> volumes;
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  Bytes loaded;
};

// A signed image on a fixed disk whose signer's root is in "db".
void JudgeSignedImage(Boot& boot, bool nulled, void (*strip)(CRYPTO_SERVICE_PROTOCOL&)) {
  boot.devices.AddBlockDevice(SataDiskPartition(), false);
  if (nulled) strip(*boot.crypto.Interface());
  ASSERT_EQ(boot.crypto.Install(boot.firmware), EFI_SUCCESS);
  boot.TrustRootCertificate();
  boot.Start();
  boot.EndDxe();
  boot.ArmVerification();
  EXPECT_EQ(boot.Load("signed/leaf-sha256.efi", SataDiskFile()), nulled ? EFI_ACCESS_DENIED : EFI_SUCCESS);
}

// An image on a disk partition, with the partition table wanted (a TCG protocol is present).
void MeasureDiskImage(Boot& boot, bool nulled, void (*strip)(MEASUREMENT_SERVICE_PROTOCOL&)) {
  boot.devices.AddBlockDevice(SataDisk(), false);
  boot.devices.AddBlockDevice(SataDiskPartition(), false);
  ASSERT_EQ(InstallTcgPresence(boot.firmware), EFI_SUCCESS);
  ASSERT_EQ(boot.measurement.Install(boot.firmware), EFI_SUCCESS);
  if (nulled) strip(*boot.Installed<MEASUREMENT_SERVICE_PROTOCOL>(MEASUREMENT_SERVICE_PROTOCOL_GUID));
  boot.Start();
  boot.EndDxe();
  EXPECT_EQ(boot.Load("images/tiny-x64.efi", SataDiskFile()), nulled ? EFI_ACCESS_DENIED : EFI_SUCCESS);
  EXPECT_EQ(boot.Measured(), nulled ? Kinds{} : (Kinds{PARTITION_TABLE, IMAGE}));
}

// An unsigned image from a USB disk under the ask-user policy, answered "y".
void AskAboutUnsignedImage(Boot& boot, bool nulled, void (*strip)(EFI_SYSTEM_TABLE&)) {
  boot.devices.AddBlockDevice(UsbDiskPartition(), true);
  ASSERT_EQ(boot.crypto.Install(boot.firmware), EFI_SUCCESS);
  boot.TrustRootCertificate();
  boot.firmware.Variables().Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 7, {1, 1, 1, 1, 0, 5, 4});
  boot.firmware.Terminal().ScriptKeys(u"y");
  if (nulled) strip(*boot.firmware.SystemTable());
  boot.Start();
  boot.EndDxe();
  boot.ArmVerification();
  EXPECT_EQ(boot.Load("images/tiny-x64.efi", UsbDiskFile()), nulled ? EFI_ACCESS_DENIED : EFI_SUCCESS);
}

// The file of a volume whose path names the trusted area it lies in, judged before end of DXE.
EFI_STATUS LoadFromTrustedVolume(Boot& boot) {
  return boot.Load("images/tiny-x64.efi", FirmwareVolumeFile(kTrustedArea, kImageFile));
}
FirmwareVolumeDouble& AddTrustedAreaVolume(Boot& boot) {
  boot.volumes.push_back(std::make_unique<FirmwareVolumeDouble>(
      FirmwareVolumeSpec{.devicePath = Join({FirmwareVolume(kTrustedArea), End()}), .physicalAddress = kTrustedBase}));
  boot.volumes.back()->Install(boot.firmware);
  return *boot.volumes.back();
}

// Ends the child when the driver halts: 40 plus the number of status codes reported.
void ExitCountingReports() { std::_Exit(40 + static_cast<int>(Firmware::Current().StatusCodes().size())); }

struct MemberCase {
  const char* member;
  void (*run)(Boot& boot, bool nulled);
};

const MemberCase kMemberCases[] = {
    {"Pkcs7Request",
     [](Boot& boot, bool nulled) {
       JudgeSignedImage(boot, nulled, [](CRYPTO_SERVICE_PROTOCOL& service) { service.Pkcs7Request = nullptr; });
     }},
    {"HashRegions",
     [](Boot& boot, bool nulled) {
       JudgeSignedImage(boot, nulled, [](CRYPTO_SERVICE_PROTOCOL& service) { service.HashRegions = nullptr; });
     }},
    {"MeasureImage",
     [](Boot& boot, bool nulled) {
       MeasureDiskImage(boot, nulled, [](MEASUREMENT_SERVICE_PROTOCOL& service) { service.MeasureImage = nullptr; });
     }},
    {"MeasurePartitionTable",
     [](Boot& boot, bool nulled) {
       MeasureDiskImage(boot, nulled,
                        [](MEASUREMENT_SERVICE_PROTOCOL& service) { service.MeasurePartitionTable = nullptr; });
     }},
    {"QueryConnectPolicy",
     [](Boot& boot, bool nulled) {
       boot.devices.AddBlockDevice(SataDiskPartition(), false);
       ASSERT_EQ(boot.policy.Install(boot.firmware), EFI_SUCCESS);
       if (nulled) {
         boot.Installed<CONNECT_POLICY_SERVICE_PROTOCOL>(CONNECT_POLICY_SERVICE_PROTOCOL_GUID)->QueryConnectPolicy =
             nullptr;
       }
       boot.Start();
       boot.EndDxe();
       EXPECT_EQ(boot.Load("images/tiny-x64.efi", SataDiskFile()), nulled ? EFI_ACCESS_DENIED : EFI_SUCCESS);
       EXPECT_EQ(boot.policy.Queries().size(), nulled ? 0u : 1u);
       // A request without a path needs no policy service: it still passes.
       EXPECT_EQ(boot.security2->FileAuthentication(boot.security2, nullptr, boot.loaded.data(), boot.loaded.size(),
                                                    FALSE),
                 EFI_SUCCESS);
     }},
    // A PCD protocol that cannot answer is one without the switch: only the image is measured.
    {"GetBool",
     [](Boot& boot, bool nulled) {
       boot.devices.AddBlockDevice(SataDisk(), false);
       boot.devices.AddBlockDevice(SataDiskPartition(), false);
       ASSERT_EQ(boot.measurement.Install(boot.firmware), EFI_SUCCESS);
       boot.pcd.SetBool(PCD_MEASURE_PARTITION_TABLES_TOKEN, true);
       ASSERT_EQ(boot.pcd.Install(boot.firmware), EFI_SUCCESS);
       if (nulled) boot.Installed<PCD_PROTOCOL>(PCD_PROTOCOL_GUID)->GetBool = nullptr;
       boot.Start();
       boot.EndDxe();
       EXPECT_EQ(boot.Load("images/tiny-x64.efi", SataDiskFile()), EFI_SUCCESS);
       EXPECT_EQ(boot.Measured(), nulled ? Kinds{IMAGE} : (Kinds{PARTITION_TABLE, IMAGE}));
     }},
    // The driver's own volume holds the layout file: without ReadSection there is no layout, so
    // no volume is trusted.
    {"ReadSection",
     [](Boot& boot, bool nulled) {
       boot.volumes.push_back(std::make_unique<FirmwareVolumeDouble>(FirmwareVolumeSpec{
           .devicePath = Join({FirmwareVolume(kTrustedArea), End()}), .physicalAddress = kTrustedBase}));
       FirmwareVolumeDouble& own = *boot.volumes.back();
       own.AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutFileSection(StandardAreas()));
       own.Install(boot.firmware);
       if (nulled) {
         boot.OnHandle<EFI_FIRMWARE_VOLUME2_PROTOCOL>(own.Handle(), EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID)->ReadSection =
             nullptr;
       }
       boot.firmware.DriverLoadedImage().DeviceHandle = own.Handle();
       boot.Start();
       EXPECT_EQ(own.ReadSectionCalls(), nulled ? 0 : 1);
       EXPECT_EQ(LoadFromTrustedVolume(boot), nulled ? EFI_ACCESS_DENIED : EFI_SUCCESS);
     }},
    // A volume that cannot say where it lies is not trusted, whatever its path names.
    {"GetPhysicalAddress",
     [](Boot& boot, bool nulled) {
       boot.firmware.SetHobList(StandardLayoutHobs());
       FirmwareVolumeDouble& volume = AddTrustedAreaVolume(boot);
       if (nulled) {
         boot.OnHandle<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL>(volume.Handle(), EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID)
             ->GetPhysicalAddress = nullptr;
       }
       boot.Start();
       EXPECT_EQ(LoadFromTrustedVolume(boot), nulled ? EFI_ACCESS_DENIED : EFI_SUCCESS);
     }},
    // The status-code report before the ordering halt is skipped; the halt is not.
    {"ReportStatusCode",
     [](Boot& boot, bool nulled) {
       boot.devices.AddBlockDevice(UsbDiskPartition(), true);
       if (nulled) boot.Installed<EFI_STATUS_CODE_PROTOCOL>(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID)->ReportStatusCode = nullptr;
       boot.Start();
       boot.EndDxe();
       ASSERT_EQ(boot.Load("images/tiny-x64.efi", UsbDiskFile()), EFI_SUCCESS);
       EXPECT_EXIT(
           {
             SetSpinHook(ExitCountingReports);
             boot.devices.InstallReadyToLock();
             std::_Exit(0);  // the notification returned: no halt
           },
           ::testing::ExitedWithCode(nulled ? 40 : 41), "");
     }},
    {"OutputString",
     [](Boot& boot, bool nulled) {
       AskAboutUnsignedImage(boot, nulled, [](EFI_SYSTEM_TABLE& system) { system.ConOut->OutputString = nullptr; });
       EXPECT_EQ(boot.firmware.Terminal().Output().empty(), nulled);
     }},
    {"ReadKeyStroke",
     [](Boot& boot, bool nulled) {
       AskAboutUnsignedImage(boot, nulled, [](EFI_SYSTEM_TABLE& system) { system.ConIn->ReadKeyStroke = nullptr; });
     }},
};

class NullServiceMemberScenario : public PlatformTest,
                                  public ::testing::WithParamInterface<std::tuple<MemberCase, bool>> {};

TEST_P(NullServiceMemberScenario, IsRefusedOrPassedOverNeverCalled) {
  const auto& [memberCase, nulled] = GetParam();
  Boot boot(*firmware);
  memberCase.run(boot, nulled);
}

INSTANTIATE_TEST_SUITE_P(Members, NullServiceMemberScenario,
                         ::testing::Combine(::testing::ValuesIn(kMemberCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<MemberCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).member) +
                                  (std::get<1>(info.param) ? "_null" : "_present");
                         });

}  // namespace
}  // namespace imagegate::testing
