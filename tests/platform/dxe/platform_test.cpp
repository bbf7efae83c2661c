// SPDX-License-Identifier: MIT
// The simulated platform's behaviour where the driver relies on it.
#include <gtest/gtest.h>

#include <vector>

#include "device_path_builder.hpp"
#include "driver/include/guids.hpp"
#include "platform/dxe/firmware.hpp"

namespace imagegate::testing {
namespace {

constexpr EFI_GUID kProtocolA = {0xA0A0A0A0, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kGroup = {0xB0B0B0B0, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};

std::vector<int> order;
EFI_EVENT nestedTarget;

VOID EFIAPI Record(EFI_EVENT, VOID* context) { order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(context))); }

VOID EFIAPI SignalsAnother(EFI_EVENT, VOID* context) {
  order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(context)));
  Firmware::Current().BootServices()->SignalEvent(nestedTarget);
  order.push_back(-1);  // still inside the first notification
}

class SimulatedPlatform : public ::testing::Test {
 protected:
  void SetUp() override { order.clear(); }
  void TearDown() override {
    if (!misuseExpected) {
      EXPECT_TRUE(firmware.Misuse().empty());
    }
  }
  EFI_EVENT Make(EFI_EVENT_NOTIFY notify, int tag, const EFI_GUID* group = nullptr, EFI_TPL tpl = TPL_CALLBACK) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, notify, reinterpret_cast<void*>(intptr_t{tag}), group, &event),
              EFI_SUCCESS);
    return event;
  }
  bool misuseExpected = false;
  Firmware firmware;
  EFI_BOOT_SERVICES* bs = firmware.BootServices();
};

TEST_F(SimulatedPlatform, NotificationSignalledAtTheSamePriorityRunsAfterTheRunningOne) {
  nestedTarget = Make(Record, 2);
  EFI_EVENT first = Make(SignalsAnother, 1);
  bs->SignalEvent(first);
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2}));
}

TEST_F(SimulatedPlatform, HigherPriorityNotificationPreemptsAndRaisedTplDefers) {
  nestedTarget = Make(Record, 2, nullptr, TPL_NOTIFY);
  bs->SignalEvent(Make(SignalsAnother, 1));
  EXPECT_EQ(order, (std::vector<int>{1, 2, -1}));

  order.clear();
  EFI_EVENT deferred = Make(Record, 3);
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(deferred);
  EXPECT_TRUE(order.empty());
  bs->RestoreTPL(old);
  EXPECT_EQ(order, (std::vector<int>{3}));
}

TEST_F(SimulatedPlatform, EventGroupMembersRunOncePerSignal) {
  EFI_EVENT first = Make(Record, 1, &kGroup);
  Make(Record, 2, &kGroup);
  Make(Record, 9);  // not in the group
  bs->SignalEvent(first);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  firmware.SignalEventGroup(kGroup);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
  bs->CloseEvent(first);
  firmware.SignalEventGroup(kGroup);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 2}));
}

// A later member takes the lower address of closed events' records, so an order taken from
// addresses would run it first.
TEST_F(SimulatedPlatform, GroupMembersRunInCreationOrderWhateverTheirAddresses) {
  std::vector<EFI_EVENT> closed;
  for (int tag = 100; tag < 108; ++tag) closed.push_back(Make(Record, tag));
  EFI_EVENT first = Make(Record, 1, &kGroup);
  for (EFI_EVENT event : closed) bs->CloseEvent(event);
  EFI_EVENT second = Make(Record, 2, &kGroup);
  if (reinterpret_cast<uintptr_t>(second) > reinterpret_cast<uintptr_t>(first)) {
    GTEST_SKIP() << "this allocator reuses no freed address at once (a sanitizer's quarantine)";
  }
  firmware.SignalEventGroup(kGroup);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SimulatedPlatform, CreateEventRefusesNotifyEventsWithoutFunctionOrValidTpl) {
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SimulatedPlatform, RegisterNotifyHandsOutEachNewHandleOnce) {
  EFI_EVENT event = Make(Record, 7);
  void* key = nullptr;
  int instance = 0;
  EFI_HANDLE before = nullptr;
  firmware.InstallProtocols(&before, {{kProtocolA, &instance}});  // installed before registration
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocolA, event, &key), EFI_SUCCESS);
  EXPECT_TRUE(order.empty());

  EFI_HANDLE one = nullptr;
  EFI_HANDLE two = nullptr;
  firmware.InstallProtocols(&one, {{kProtocolA, &instance}});
  firmware.InstallProtocols(&two, {{kProtocolA, &instance}});
  EXPECT_EQ(order, (std::vector<int>{7, 7}));

  std::vector<EFI_HANDLE> seen;
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof handle;
    if (EFI_ERROR(bs->LocateHandle(ByRegisterNotify, nullptr, key, &size, &handle))) break;
    seen.push_back(handle);
  }
  EXPECT_EQ(seen, (std::vector<EFI_HANDLE>{one, two}));
  void* interface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, key, &interface), EFI_NOT_FOUND);
}

TEST_F(SimulatedPlatform, LocateHandleReportsTheSizeItNeeds) {
  int instance = 0;
  EFI_HANDLE one = nullptr;
  EFI_HANDLE two = nullptr;
  firmware.InstallProtocols(&one, {{kProtocolA, &instance}});
  firmware.InstallProtocols(&two, {{kProtocolA, &instance}});
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE* buffer = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtocolA, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(buffer, buffer + count), (std::vector<EFI_HANDLE>{one, two}));
  bs->FreePool(buffer);
}

TEST_F(SimulatedPlatform, InstallOfADuplicateProtocolInstallsNothing) {
  int instance = 0;
  EFI_HANDLE handle = nullptr;
  firmware.InstallProtocols(&handle, {{kProtocolA, &instance}});
  EXPECT_EQ(firmware.InstallProtocols(&handle, {{EFI_DEVICE_PATH_PROTOCOL_GUID, &instance}, {kProtocolA, &instance}}),
            EFI_INVALID_PARAMETER);
  void* interface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface), EFI_UNSUPPORTED);
}

TEST_F(SimulatedPlatform, LocateDevicePathPicksTheLongestWholeNodePrefixAndMovesThePointer) {
  int block = 0;
  const Bytes controller = Path({PciNode(0, 1), EndNode()});
  const Bytes disk = Path({PciNode(0, 1), PciNode(0, 2), EndNode()});
  const Bytes other = Path({PciNode(0, 3), EndNode()});
  EFI_HANDLE controllerHandle = nullptr;
  EFI_HANDLE diskHandle = nullptr;
  EFI_HANDLE otherHandle = nullptr;
  firmware.InstallProtocols(&controllerHandle,
                            {{EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(controller.data())}, {kProtocolA, &block}});
  firmware.InstallProtocols(&diskHandle,
                            {{EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(disk.data())}, {kProtocolA, &block}});
  firmware.InstallProtocols(&otherHandle,
                            {{EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(other.data())}, {kProtocolA, &block}});

  const Bytes request = Path({PciNode(0, 1), PciNode(0, 2), FileNode(u"f.efi"), EndNode()});
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(AsPath(request));
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&kProtocolA, &remaining, &device), EFI_SUCCESS);
  EXPECT_EQ(device, diskHandle);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(remaining), request.data() + 12);

  // Without a handle whose path is a prefix the pointer stays where it was.
  const Bytes unrelated = Path({PciNode(0, 9), EndNode()});
  remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(AsPath(unrelated));
  EXPECT_EQ(bs->LocateDevicePath(&kProtocolA, &remaining, &device), EFI_NOT_FOUND);
  EXPECT_EQ(remaining, AsPath(unrelated));
}

TEST_F(SimulatedPlatform, PoolGivesUniqueZeroSizeBlocksAndCatchesBadFrees) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 0, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 0, &b), EFI_SUCCESS);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  ASSERT_EQ(firmware.PoolServices().Misuse().size(), 2u);
  EXPECT_NE(firmware.PoolServices().Misuse()[0].find("double free"), std::string::npos);
  EXPECT_NE(firmware.PoolServices().Misuse()[1].find("unknown pointer"), std::string::npos);
  bs->FreePool(b);
  misuseExpected = true;
}

TEST_F(SimulatedPlatform, PoolFaultsAreTransientOrPersistent) {
  void* block = nullptr;
  firmware.Faults().Arm(2, FaultMode::Transient);
  std::vector<EFI_STATUS> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(bs->AllocatePool(EfiBootServicesData, 8, &block));
    if (!EFI_ERROR(results.back())) bs->FreePool(block);
  }
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_SUCCESS}));
  results.clear();
  firmware.Faults().Arm(2, FaultMode::Persistent);
  for (int i = 0; i < 4; ++i) {
    results.push_back(bs->AllocatePool(EfiBootServicesData, 8, &block));
    if (!EFI_ERROR(results.back())) bs->FreePool(block);
  }
  EXPECT_EQ(results,
            (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}));
  EXPECT_EQ(firmware.PoolServices().OutstandingBytes(EfiBootServicesData), 0u);
}

TEST_F(SimulatedPlatform, UsedUpKeyScriptActsAsAFailedKeyboard) {
  firmware.Terminal().ScriptKeys(u"y");
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = firmware.SystemTable()->ConIn;
  EFI_EVENT key = in->WaitForKey;
  UINTN index = 9;
  EXPECT_EQ(bs->WaitForEvent(1, &key, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EFI_INPUT_KEY stroke = {};
  EXPECT_EQ(in->ReadKeyStroke(in, &stroke), EFI_SUCCESS);
  EXPECT_EQ(stroke.UnicodeChar, u'y');
  EXPECT_EQ(bs->WaitForEvent(1, &key, &index), EFI_SUCCESS);  // returns at once
  EXPECT_EQ(in->ReadKeyStroke(in, &stroke), EFI_DEVICE_ERROR);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = firmware.SystemTable()->ConOut;
  out->OutputString(out, u"Launch? ");
  out->OutputString(out, u"(Y/N)");
  EXPECT_EQ(firmware.Terminal().Output(), u"Launch? (Y/N)");
}

TEST_F(SimulatedPlatform, ConfigurationTablesAreReplacedAndRemoved) {
  int first = 1;
  int second = 2;
  const UINTN base = firmware.SystemTable()->NumberOfTableEntries;
  EXPECT_EQ(bs->InstallConfigurationTable(&kProtocolA, &first), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&kProtocolA, &second), EFI_SUCCESS);
  ASSERT_EQ(firmware.SystemTable()->NumberOfTableEntries, base + 1);
  EXPECT_EQ(firmware.SystemTable()->ConfigurationTable[base].VendorTable, &second);
  EXPECT_EQ(bs->InstallConfigurationTable(&kProtocolA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(firmware.SystemTable()->NumberOfTableEntries, base);
  EXPECT_EQ(bs->InstallConfigurationTable(&kProtocolA, nullptr), EFI_NOT_FOUND);
}

TEST_F(SimulatedPlatform, RuntimeServicesReachTheVariableStoreAndClock) {
  EFI_RUNTIME_SERVICES* rt = firmware.RuntimeServices();
  const UINT8 value[3] = {1, 2, 3};
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  ASSERT_EQ(rt->SetVariable(u"AuditMode", &EFI_GLOBAL_VARIABLE, attributes, sizeof value, value), EFI_SUCCESS);
  UINT8 read[8] = {};
  UINTN size = sizeof read;
  UINT32 readAttributes = 0;
  ASSERT_EQ(rt->GetVariable(u"AuditMode", &EFI_GLOBAL_VARIABLE, &readAttributes, &size, read), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof value);
  EXPECT_EQ(readAttributes, attributes);
  EXPECT_EQ(Bytes(read, read + size), Bytes(value, value + 3));
  EXPECT_EQ(rt->GetVariable(u"AuditMode", nullptr, nullptr, &size, read), EFI_INVALID_PARAMETER);

  const EFI_TIME when = {2030, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0};
  firmware.SetClock(when);
  EFI_TIME now = {};
  ASSERT_EQ(rt->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2030);
  EXPECT_EQ(now.Second, 6);
  firmware.FailGetTime(EFI_DEVICE_ERROR);
  EFI_TIME untouched = {1999, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rt->GetTime(&untouched, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(untouched.Year, 1999);
}

}  // namespace
}  // namespace imagegate::testing
