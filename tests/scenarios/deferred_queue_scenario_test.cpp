// SPDX-License-Identifier: MIT
// The deferred image queue as the DXE core and the boot manager see it: external images
// refused and listed before end of DXE, let through after it, and the halt when one ran before
// the platform installed the ready-to-lock protocol.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/deferred_image_load.hpp"
#include "driver/include/guids.hpp"
#include "driver_fixture.hpp"
#include "platform/dxe/host_machine.hpp"
#include "platform/doubles/measurement_doubles.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;

struct Listed {
  PathBytes path;
  bool bootOption;
  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& listed, std::ostream* out) {
  *out << (listed.bootOption ? "boot option, " : "") << listed.path.size() << " path bytes";
}

class DeferredQueueScenario : public PlatformTest {
 protected:
  void SetUp() override {
    devices.AddBlockDevice(UsbDiskPartition(), true);
    devices.AddBlockDevice(SataDiskPartition(), false);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
    ASSERT_NE(security2, nullptr);
    ASSERT_NE(deferred, nullptr);
  }

  EFI_STATUS Load(const PathBytes& path, bool bootPolicy = false) {
    return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         image, sizeof image, bootPolicy ? TRUE : FALSE);
  }

  static PathBytes Bytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
    const auto* at = reinterpret_cast<const uint8_t*>(path);
    size_t size = 0;
    while (!(at[size] == END_DEVICE_PATH_TYPE && at[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      size += at[size + 2] | (at[size + 3] << 8);
    }
    return PathBytes(at, at + size + 4);
  }

  // One enumeration, as a boot manager makes it: 0, 1, 2, ... until EFI_NOT_FOUND.
  std::vector<Listed> Enumerate() {
    std::vector<Listed> listed;
    for (UINTN index = 0;; ++index) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      VOID* buffer = this;
      UINTN size = 99;
      BOOLEAN boot = 2;
      const EFI_STATUS status = deferred->GetImageInfo(deferred, index, &path, &buffer, &size, &boot);
      if (status == EFI_NOT_FOUND) break;
      EXPECT_EQ(status, EFI_SUCCESS);
      // The driver keeps no image bytes.
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
      listed.push_back({Bytes(path), boot == TRUE});
    }
    return listed;
  }

  DeviceDoubles devices{*firmware};
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* deferred = nullptr;
  UINT8 image[2] = {'M', 'Z'};
  const PathBytes usbLoader = UsbDiskFile(u"\\EFI\\BOOT\\BOOTX64.EFI");
  const PathBytes sataShell = SataDiskFile(u"\\EFI\\tools\\shell.efi");
};

TEST_F(DeferredQueueScenario, RefusedImagesAreListedOnceAndDroppedAfterTheyLoad) {
  EXPECT_EQ(Load(usbLoader, true), EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(sataShell), EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(usbLoader, true), EFI_ACCESS_DENIED);
  EXPECT_EQ(Enumerate(), (std::vector<Listed>{{usbLoader, true}, {sataShell, false}}));

  EFI_DEVICE_PATH_PROTOCOL* loaderCopy = nullptr;
  VOID* buffer = nullptr;
  UINTN size = 0;
  BOOLEAN boot = FALSE;
  ASSERT_EQ(deferred->GetImageInfo(deferred, 0, &loaderCopy, &buffer, &size, &boot), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL* handedOut = nullptr;

  firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(Load(usbLoader, true), EFI_SUCCESS);
  // A call with a higher index does not compact: the loaded row keeps its place for now.
  ASSERT_EQ(deferred->GetImageInfo(deferred, 1, &handedOut, &buffer, &size, &boot), EFI_SUCCESS);
  EXPECT_EQ(Bytes(handedOut), sataShell);
  EFI_DEVICE_PATH_PROTOCOL* first = nullptr;
  ASSERT_EQ(deferred->GetImageInfo(deferred, 0, &first, &buffer, &size, &boot), EFI_SUCCESS);
  EXPECT_EQ(Bytes(first), sataShell);
  EXPECT_EQ(Enumerate(), (std::vector<Listed>{{sataShell, false}}));
  // The dropped row's copy was handed out earlier and stays valid.
  EXPECT_EQ(Bytes(loaderCopy), usbLoader);

  // An image not queued before is let through too; nothing more is queued after end of DXE.
  EXPECT_EQ(Load(UsbDiskFile(u"\\late.efi")), EFI_SUCCESS);
  EXPECT_EQ(Enumerate(), (std::vector<Listed>{{sataShell, false}}));
}

// Ends the process when the driver spins, saying whether the status code came first.
void ExitOnHalt() {
  const std::vector<StatusCodeReport>& reports = Firmware::Current().StatusCodes();
  const bool reported = reports.size() == 1 && reports[0].type == 0x90000002 && reports[0].value == 0x03050007 &&
                        reports[0].instance == 0 && CompareGuid(reports[0].callerId, DriverCallerId) &&
                        !reports[0].hasData;
  std::_Exit(reported ? 42 : 43);
}

TEST_F(DeferredQueueScenario, ExternalImageBeforeReadyToLockHaltsAfterTheReport) {
  firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(Load(usbLoader), EFI_SUCCESS);
  EXPECT_TRUE(firmware->StatusCodes().empty());
  EXPECT_EXIT(
      {
        SetSpinHook(ExitOnHalt);
        devices.InstallReadyToLock();
        std::_Exit(0);  // the notification returned: no halt
      },
      ::testing::ExitedWithCode(42), "");
}

// Images the handlers refuse after end of DXE never ran: no halt, and they stay listed.
TEST_F(DeferredQueueScenario, RefusedImageAfterEndOfDxeNeitherHaltsNorLeavesTheList) {
  ConnectPolicyDouble policy;
  policy.Answer(EFI_SUCCESS, CONNECT_POLICY_REFUSE);
  policy.Install(*firmware);
  EXPECT_EQ(Load(usbLoader, true), EFI_ACCESS_DENIED);
  firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(Load(usbLoader, true), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Enumerate(), (std::vector<Listed>{{usbLoader, true}}));
  EXPECT_EXIT(
      {
        SetSpinHook(ExitOnHalt);
        devices.InstallReadyToLock();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Image bytes without a device path come from no trusted volume: after end of DXE they count.
TEST_F(DeferredQueueScenario, ImageWithoutPathAfterEndOfDxeHaltsBeforeReadyToLock) {
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, image, sizeof image, FALSE), EFI_SUCCESS);
  firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, image, sizeof image, FALSE), EFI_SUCCESS);
  EXPECT_EXIT(
      {
        SetSpinHook(ExitOnHalt);
        devices.InstallReadyToLock();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(DeferredQueueScenario, ReadyToLockBeforeEndOfDxeChecksOnceAndNeverHalts) {
  devices.InstallReadyToLock();
  firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(Load(usbLoader), EFI_SUCCESS);
  devices.InstallReadyToLock();  // the check was made once and its event is closed
  EXPECT_TRUE(firmware->StatusCodes().empty());
}

TEST_F(DeferredQueueScenario, NoExternalImageAfterEndOfDxeMeansNoHalt) {
  EXPECT_EQ(Load(usbLoader), EFI_ACCESS_DENIED);  // refused before end of DXE: not "let through"
  firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  devices.InstallReadyToLock();
  EXPECT_TRUE(firmware->StatusCodes().empty());
  EXPECT_EQ(Load(sataShell), EFI_SUCCESS);
}

TEST(DeferredQueueStartScenario, ReadyToLockInstalledBeforeStartIsCheckedDuringStartUp) {
  Firmware firmware;
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(UsbDiskPartition(), true);
  devices.InstallReadyToLock();
  ASSERT_EQ(StartDriverUnderTest(firmware), EFI_SUCCESS);
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  void* interface = nullptr;
  ASSERT_EQ(firmware.BootServices()->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface),
            EFI_SUCCESS);
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(interface);
  const PathBytes path = UsbDiskFile();
  UINT8 image[2] = {'M', 'Z'};
  EXPECT_EQ(security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                          image, sizeof image, FALSE),
            EFI_SUCCESS);
  devices.InstallReadyToLock();
  EXPECT_TRUE(firmware.StatusCodes().empty());
  EXPECT_TRUE(firmware.Misuse().empty());
}

// A look-up of the ready-to-lock protocol that fails otherwise than EFI_NOT_FOUND may hide the
// platform's one installation: the order is checked as if it were installed, and the driver
// goes on listening until it finds the protocol.
class ReadyToLockLookUpScenario : public PlatformTest {
 protected:
  void FailLookUp(bool fail) {
    firmware->Protocols().FailLocateProtocol(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                             fail ? EFI_DEVICE_ERROR : EFI_SUCCESS);
  }
  // Starts the driver, with the look-up failing during start-up when asked.
  void Start(bool failingLookUp) {
    devices.AddBlockDevice(UsbDiskPartition(), true);
    FailLookUp(failingLookUp);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    FailLookUp(false);
    security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    ASSERT_NE(security2, nullptr);
  }
  EFI_STATUS RunExternalImage() {
    firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         image, sizeof image, FALSE);
  }

  DeviceDoubles devices{*firmware};
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  UINT8 image[2] = {'M', 'Z'};
  const PathBytes path = UsbDiskFile();
};

TEST_F(ReadyToLockLookUpScenario, FailingLookUpAtTheInstallationStillHalts) {
  Start(true);
  EXPECT_EQ(RunExternalImage(), EFI_SUCCESS);
  EXPECT_EXIT(
      {
        SetSpinHook(ExitOnHalt);
        FailLookUp(true);
        devices.InstallReadyToLock();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(42), "");
}

// The halt hook for a run of several installations: 50 plus the installations done before it.
int InstallationsDone = 0;
void ExitNumberingTheInstallation() { std::_Exit(50 + InstallationsDone); }

// EFI_NOT_FOUND, here from the fault injector, says the protocol is not installed yet: the check
// waits for the next installation, whose look-up finds it.
TEST_F(ReadyToLockLookUpScenario, NotFoundWaitsForALookUpThatFindsTheProtocol) {
  Start(false);
  EXPECT_EQ(RunExternalImage(), EFI_SUCCESS);
  EXPECT_EXIT(
      {
        SetSpinHook(ExitNumberingTheInstallation);
        firmware->Faults().Arm(1, FaultMode::Transient);
        devices.InstallReadyToLock();
        InstallationsDone = 1;
        devices.InstallReadyToLock();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(51), "");
}

TEST_F(ReadyToLockLookUpScenario, OnlyAFoundProtocolEndsTheListening) {
  Start(true);
  FailLookUp(true);
  devices.InstallReadyToLock();
  FailLookUp(false);
  devices.InstallReadyToLock();
  EXPECT_EQ(RunExternalImage(), EFI_SUCCESS);
  EXPECT_EXIT(
      {
        SetSpinHook(ExitOnHalt);
        devices.InstallReadyToLock();  // the check was made when the protocol was found
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(firmware->StatusCodes().empty());
}

}  // namespace
}  // namespace imagegate::testing
