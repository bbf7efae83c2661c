// SPDX-License-Identifier: MIT
// The entry point in the simulated platform, and the shared firmware services behind it.
#include "driver/dispatch/entry_point.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "device_path_builder.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/dispatch/handler_table.hpp"
#include "driver/hooks/connect_policy.hpp"
#include "driver/hooks/measured_boot.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver/verify/verify_handler.hpp"
#include "driver_fixture.hpp"
#include "platform/dxe/hob_list_builder.hpp"

namespace imagegate::testing {
namespace {

// Starts the driver in a simulated platform and checks what it installs, registers and caches,
// then calls its shared firmware helpers directly. The fixture supplies a new platform for each
// test, and a test must put HOB lists, options and loaded-image fields in place before
// StartDriver, because the entry point runs there. Two kinds of evidence are used: protocols found
// through boot services, and the driver's globals FirmwareContext and SecurityHandlerTable, which
// only show the driver linked into the test program. StartOnce builds its own platform instead, so
// that two starts can be compared within one test.
constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Its last 8 bytes read as a HOB header: type 7, HobLength 16.
constexpr EFI_GUID kSplitGuid = {0x11111111, 0x2222, 0x3333, {0x07, 0x00, 0x10, 0x00, 0, 0, 0, 0}};

// With 8 bytes of HOB header and 16 of GUID in front, offset 20 here is byte 44 of the HOB, where
// the driver reads the base. The 24 bytes bring HobLength to exactly 48, the shortest that holds
// it.
Bytes TraceHobData(UINT32 base) {
  Bytes data(24, 0);
  std::memcpy(data.data() + 20, &base, sizeof base);
  return data;
}

using Startup = PlatformTest;
// Seen only through what the driver installs, so these run against the loaded imagegate.efi too.
using StartupScenario = PlatformTest;

TEST_F(StartupScenario, InstallsBothSecurityProtocolsOnOneHandle) {
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EFI_HANDLE handles[4];
  // LocateHandle takes and returns a size in bytes. Room for four handles lets a surplus handle
  // show up as a larger size, checked below, instead of a buffer-too-small status.
  UINTN size = sizeof handles;
  ASSERT_EQ(firmware->BootServices()->LocateHandle(ByProtocol, &EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &size,
                                                   handles),
            EFI_SUCCESS);
  ASSERT_EQ(size, sizeof(EFI_HANDLE));
  void* security = nullptr;
  EXPECT_EQ(firmware->BootServices()->HandleProtocol(handles[0], &EFI_SECURITY_ARCH_PROTOCOL_GUID, &security),
            EFI_SUCCESS);
  EFI_HANDLE securityHandles[4];
  size = sizeof securityHandles;
  ASSERT_EQ(firmware->BootServices()->LocateHandle(ByProtocol, &EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &size,
                                                   securityHandles),
            EFI_SUCCESS);
  ASSERT_EQ(size, sizeof(EFI_HANDLE));
  // Each protocol was found on exactly one handle, so comparing the two first entries proves that
  // they share it.
  EXPECT_EQ(securityHandles[0], handles[0]);

  // Calls through the installed pointers, as the DXE core makes them.
  auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  auto* security1 = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(security);
  ASSERT_NE(security2, nullptr);
  const Bytes path = Path({PciNode(0, 1), FileNode(u"x.efi"), EndNode()});
  UINT8 image[2] = {'M', 'Z'};
  // Before end of DXE an external image is deferred; after it the (empty) dispatch lets it run.
  EXPECT_EQ(security2->FileAuthentication(security2, AsPath(path), image, sizeof image, FALSE), EFI_ACCESS_DENIED);
  firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  EXPECT_EQ(security2->FileAuthentication(security2, AsPath(path), image, sizeof image, FALSE), EFI_SUCCESS);
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(security1->FileAuthenticationState(security1, 0, AsPath(path)), EFI_SUCCESS);
  EXPECT_EQ(security1->FileAuthenticationState(security1, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Startup, KeepsTheTablesItWasGiven) {
  StartDriver();
  EXPECT_EQ(FirmwareContext.ImageHandle, firmware->DriverImageHandle());
  EXPECT_EQ(FirmwareContext.SystemTable, firmware->SystemTable());
  EXPECT_EQ(FirmwareContext.BootServices, firmware->BootServices());
  EXPECT_EQ(FirmwareContext.RuntimeServices, firmware->RuntimeServices());
  EXPECT_NE(FirmwareContext.HobList, nullptr);
}

// Connect policy and measurement are rows from the start; verification joins between them once
// the platform says it may start, and every later signal adds one more verification row.
TEST_F(Startup, RegistersTheHandlersInDispatchOrder) {
  StartDriver();
  // Reads the live table at each call, so the same lambda gives the rows before and after the
  // ready signals.
  const auto rows = [] {
    std::vector<std::pair<SecurityHandlerFn, UINT32>> found;
    for (UINT32 i = 0; i < SecurityHandlerTable.Count; ++i) {
      found.emplace_back(SecurityHandlerTable.Entries[i].Handler, SecurityHandlerTable.Entries[i].OperationMask);
    }
    return found;
  };
  const std::pair<SecurityHandlerFn, UINT32> connect = {ConnectPolicyHandler, AUTH_OP_VERIFY | AUTH_OP_CONNECT_POLICY};
  const std::pair<SecurityHandlerFn, UINT32> verify = {VerifyImageHandler, AUTH_OP_NEEDS_IMAGE | AUTH_OP_VERIFY};
  const std::pair<SecurityHandlerFn, UINT32> measure = {MeasuredBootHandler, AUTH_OP_NEEDS_IMAGE | AUTH_OP_MEASURE};
  EXPECT_EQ(rows(), (std::vector{connect, measure}));
  // Static, so the interface outlives the test body: the platform is a fixture member and is
  // destroyed later, still holding this address.
  static UINT64 readyInterface = 0;
  for (int signal = 0; signal < 2; ++signal) {
    // Null again in each round, so the second signal arrives on a new handle instead of repeating
    // the protocol on the first one.
    EFI_HANDLE handle = nullptr;
    firmware->InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface}});
  }
  // Both verification rows stand ahead of measurement although they were registered after it: a
  // row's place follows from its kind, not from the time it was added.
  EXPECT_EQ(rows(), (std::vector{connect, verify, verify, measure}));
}

// What a start leaves behind that a second start must reproduce exactly.
struct StartRecord {
  EFI_STATUS status;
  UINT32 rows;
  // Kept apart from the row total, so a count that survives a restart is noticed even if the table
  // itself was reset.
  UINT32 measureRows;
  UINT32 traceBase;
  size_t securityHandles;
  // Defaulted, so a field added to the record joins the comparison of the two starts without
  // further work.
  bool operator==(const StartRecord&) const = default;
};

// Uses the linked driver directly because the record is read from the driver's globals. No fixture
// stands behind this platform, so the misuse check that TearDown would make is made here.
StartRecord StartOnce(UINT32 traceBase) {
  Firmware firmware;
  firmware.SetHobList(HobListBuilder().AddGuidHob(TRACE_HUB_HOB_GUID, TraceHobData(traceBase)));
  StartRecord record = {};
  record.status = firmware.StartDriver(LinkedDriver());
  record.rows = SecurityHandlerTable.Count;
  record.measureRows = SecurityHandlerTable.MeasureCount;
  record.traceBase = FirmwareContext.TraceBase;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  firmware.BootServices()->LocateHandleBuffer(ByProtocol, &EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &count, &handles);
  record.securityHandles = count;
  // LocateHandleBuffer allocated the array from pool, and the caller has to give it back; only the
  // count is kept.
  firmware.BootServices()->FreePool(handles);
  EXPECT_TRUE(firmware.Misuse().empty());
  return record;
}

// The inputs are identical, so a difference can only come from state the first start left behind,
// such as handler rows piling up. The checks on the first record's values keep two equally wrong
// starts from passing as equal.
TEST(StartupTwice, ResetGivesAFreshDriverEachTime) {
  const StartRecord first = StartOnce(0xFE000000);
  const StartRecord second = StartOnce(0xFE000000);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.securityHandles, 1u);
  EXPECT_EQ(first.traceBase, 0xFE000000u);
}

TEST_F(StartupScenario, StartsWithoutHobListOrStatusCodeProtocol) {
  // One service is taken away at a time and the other keeps its default, so a failure points to
  // the missing one.
  for (const FirmwareOptions options : {FirmwareOptions{.hobList = false}, FirmwareOptions{.statusCodeProtocol = false}}) {
    Rebuild(options);
    EXPECT_EQ(StartDriver(), EFI_SUCCESS);
    EXPECT_NE(Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID), nullptr);
    EXPECT_NE(Locate<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID), nullptr);
    // In the round without a HOB list the status code protocol is present, so this shows that the
    // driver does not report the missing list as an error.
    EXPECT_TRUE(firmware->StatusCodes().empty());
  }
}

TEST_F(Startup, StartsWithoutTraceHobOrHobList) {
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(FirmwareContext.TraceBase, 0u);

  // The first start had a list with no trace HOB in it; this one has no list at all, and both must
  // leave the base at zero.
  Rebuild({.hobList = false});
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(FindGuidHob(TRACE_HUB_HOB_GUID), nullptr);
  EXPECT_EQ(FirmwareContext.TraceBase, 0u);
  EXPECT_NE(Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID), nullptr);
}

TEST_F(Startup, TraceBaseIsReadOnlyFromAHobLongEnoughToHoldIt) {
  // The base is the u32 at byte 44 of the HOB: a HobLength of 48 holds it; at 47 its last byte
  // is the next HOB's.
  for (const auto& [hobLength, expected] : {std::pair<UINT16, UINT32>{40, 0}, {47, 0}, {48, 0xABABABAB}}) {
    Rebuild({});
    Bytes body(sizeof(EFI_GUID), 0);
    std::memcpy(body.data(), &TRACE_HUB_HOB_GUID, sizeof(EFI_GUID));
    // For HobLength 48 the body is 40 bytes: 16 of GUID, then 24 of 0xAB. Byte 44 of the HOB is
    // byte 36 of the body, so the base reads 0xABABABAB. At 47 only three of its four bytes lie
    // inside the HOB.
    body.resize(hobLength - sizeof(EFI_HOB_GENERIC_HEADER), 0xAB);
    firmware->SetHobList(HobListBuilder().AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, hobLength, body));
    StartDriver();
    EXPECT_EQ(FirmwareContext.TraceBase, expected) << "HobLength " << hobLength;
  }
}

struct HobCase {
  const char* name;
  HobListBuilder list;
  bool found;        // FindGuidHob(kOtherGuid) gives a HOB
  size_t offset;     // where, in bytes from the start of the list
  // The default lets the rows leave this out; only the split-name row asks for another GUID.
  EFI_GUID sought = kOtherGuid;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HobCase. Failures then show the case name instead of a dump of the list.
void PrintTo(const HobCase& c, std::ostream* out) { *out << c.name; }

class FindGuidHobCases : public PlatformTest, public ::testing::WithParamInterface<HobCase> {};

TEST_P(FindGuidHobCases, WalksByHobLengthAndStopsSafely) {
  const HobCase& c = GetParam();
  firmware->SetHobList(c.list);
  StartDriver();
  const EFI_HOB_GENERIC_HEADER* hob = FindGuidHob(c.sought);
  // Stops the test on a mismatch, so the offset and data checks run only for a HOB that was
  // expected.
  ASSERT_EQ(hob != nullptr, c.found);
  if (hob != nullptr) {
    // The offset tells which HOB was returned, which matters where two carry the same GUID or a
    // decoy stands in front.
    EXPECT_EQ(reinterpret_cast<const UINT8*>(hob) - reinterpret_cast<const UINT8*>(GetHobList()),
              static_cast<ptrdiff_t>(c.offset));
    // The data of a GUID HOB starts 24 bytes after the header returned.
    EXPECT_EQ(reinterpret_cast<const UINT8*>(hob)[24], 0x5A);
  }
}

// Offsets are the summed lengths of the HOBs in front, and stay 0 where nothing is found. In the
// last row the decoy's data fills bytes 8 to 15 and the next header, 07 00 10 00 and four zeros,
// fills 16 to 23. Together they spell kSplitGuid from byte 8, yet the real match starts at 16 + 16
// = 32. In the two rows that end the walk, a genuine match sits behind the bad HOB and must stay
// unfound.
const HobCase kHobCases[] = {
    {"FirstOfTwoMatches", HobListBuilder().AddGuidHob(kOtherGuid, {0x5A}).AddGuidHob(kOtherGuid, {0x00}), true, 0},
    {"AfterOtherHobs",
     HobListBuilder().AddFirmwareVolume2(0x1000, 0x1000, kOtherGuid, kOtherGuid).AddGuidHob(kOtherGuid, {0x5A}),
     true, sizeof(EFI_HOB_FIRMWARE_VOLUME2)},
    {"Absent", HobListBuilder().AddGuidHob(TRACE_HUB_HOB_GUID, {0x5A}), false, 0},
    // A zero HobLength would never advance: the walk ends instead of looping.
    {"ZeroLengthEndsWalk", HobListBuilder().AddRaw(7, 0, Bytes(8, 0)).AddGuidHob(kOtherGuid, {0x5A}), false, 0},
    {"LengthBelowHeaderEndsWalk", HobListBuilder().AddRaw(7, 4, {}).AddGuidHob(kOtherGuid, {0x5A}), false, 0},
    // A GUID HOB too short for its name is passed over, not read past.
    {"ShortGuidHobPassedOver",
     HobListBuilder().AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 16, Bytes(8, 0)).AddGuidHob(kOtherGuid, {0x5A}), true, 16},
    // The short HOB's 8 bytes and the next HOB's header together spell the name sought: the
    // name is never read across the end of a HOB.
    {"ShortGuidHobNotCompletedByTheNextHob",
     HobListBuilder()
         .AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 16, {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33})
         .AddRaw(7, 16, Bytes(8, 0))
         .AddGuidHob(kSplitGuid, {0x5A}),
     true, 32, kSplitGuid},
};

// The case name becomes part of the test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Lists, FindGuidHobCases, ::testing::ValuesIn(kHobCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SharedServices = PlatformTest;

// A global because the notify function is a plain function pointer and cannot capture a local
// counter.
int notifyRuns;
VOID EFIAPI CountNotify(EFI_EVENT, VOID*) { ++notifyRuns; }

TEST_F(SharedServices, ProtocolNotifyEventRunsOnceAtOnceAndOnEachInstall) {
  StartDriver();
  // Reset before the event is created, since creating it already causes the first run.
  notifyRuns = 0;
  VOID* registration = nullptr;
  EFI_EVENT event = CreateProtocolNotifyEvent(kOtherGuid, CountNotify, &registration);
  EXPECT_NE(event, nullptr);
  EXPECT_NE(registration, nullptr);
  EXPECT_EQ(notifyRuns, 1);  // no instance exists yet; it still ran once
  int instance = 0;
  EFI_HANDLE handle = nullptr;
  firmware->InstallProtocols(&handle, {{kOtherGuid, &instance}});
  EXPECT_EQ(notifyRuns, 2);
}

TEST_F(SharedServices, ReallocateKeepsContentsAndZeroesTheRest) {
  StartDriver();
  // With no old buffer and an old size of 0, the call acts as a plain zeroed allocation.
  auto* first = static_cast<UINT8*>(ReallocatePool(0, 8, nullptr));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Bytes(first, first + 8), Bytes(8, 0));
  std::memset(first, 0x77, 8);
  auto* grown = static_cast<UINT8*>(ReallocatePool(8, 16, first));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(Bytes(grown, grown + 16), Path({Bytes(8, 0x77), Bytes(8, 0)}));
  // A successful call frees the old buffer, so from here on only the new pointer may be used.
  EXPECT_FALSE(firmware->PoolServices().Owns(first));
  // When shrinking, only the new size is copied: 4 of the 16 bytes, all from the part filled with
  // 0x77.
  auto* shrunk = static_cast<UINT8*>(ReallocatePool(16, 4, grown));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(Bytes(shrunk, shrunk + 4), Bytes(4, 0x77));

  // A failed reallocation keeps the old buffer, owned and unchanged.
  firmware->Faults().Arm(1, FaultMode::Transient);
  // A null result leaves ownership with the caller, so overwriting the only pointer with it would
  // leak the buffer. That is why shrunk is still freed at the end.
  EXPECT_EQ(ReallocatePool(4, 64, shrunk), nullptr);
  EXPECT_TRUE(firmware->PoolServices().Owns(shrunk));
  EXPECT_EQ(Bytes(shrunk, shrunk + 4), Bytes(4, 0x77));
  FreePool(shrunk);
}

TEST_F(SharedServices, PoolHelpersUseTheirMemoryTypes) {
  StartDriver();
  Pool& pool = firmware->PoolServices();
  // Sampled after the start, so the driver's own allocations are in the baseline and the checks
  // below see only what the helpers add.
  const uint64_t boot = pool.OutstandingBytes(EfiBootServicesData);
  const uint64_t runtime = pool.OutstandingBytes(EfiRuntimeServicesData);
  const UINT8 source[5] = {1, 2, 3, 4, 5};
  void* copy = AllocateCopyPool(EfiRuntimeServicesData, sizeof source, source);
  void* zeroed = AllocateZeroedPool(12);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::memcmp(copy, source, sizeof source), 0);
  EXPECT_EQ(Bytes(static_cast<UINT8*>(zeroed), static_cast<UINT8*>(zeroed) + 12), Bytes(12, 0));
  EXPECT_EQ(pool.OutstandingBytes(EfiRuntimeServicesData), runtime + 5);
  EXPECT_EQ(pool.OutstandingBytes(EfiBootServicesData), boot + 12);
  FreePool(copy);
  FreePool(zeroed);
  firmware->Faults().Arm(1, FaultMode::Transient);
  EXPECT_EQ(AllocateRuntimePool(8), nullptr);
  // Equality with the baseline shows two things: the failed allocation took nothing, and freeing
  // the copy returned its 5 bytes.
  EXPECT_EQ(pool.OutstandingBytes(EfiRuntimeServicesData), runtime);
}

TEST_F(SharedServices, IllegalSoftwareStateReportCarriesTheDriversIdentity) {
  StartDriver();
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_SUCCESS);
  // The list covers the platform's whole life, so a size of one also shows that the start itself
  // reported nothing.
  ASSERT_EQ(firmware->StatusCodes().size(), 1u);
  const StatusCodeReport& report = firmware->StatusCodes()[0];
  EXPECT_EQ(report.type, 0x90000002u);
  EXPECT_EQ(report.value, 0x03050007u);
  EXPECT_EQ(report.instance, 0u);
  EXPECT_TRUE(CompareGuid(report.callerId, DriverCallerId));
  EXPECT_FALSE(report.hasData);
}

int lateReports;
// Returns a status that is neither success nor EFI_UNSUPPORTED, so the caller can be seen to pass
// it on rather than substitute its own.
EFI_STATUS EFIAPI LateReport(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID*,
                             EFI_STATUS_CODE_DATA*) {
  ++lateReports;
  return EFI_WARN_WRITE_FAILURE;
}

TEST_F(SharedServices, IllegalSoftwareStateWithoutStatusCodeProtocolIsUnsupportedAndRetried) {
  Rebuild({.statusCodeProtocol = false});
  StartDriver();
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_UNSUPPORTED);
  // The pointer stays null after a failed lookup, which is what makes the next call search again.
  EXPECT_EQ(FirmwareContext.StatusCode, nullptr);
  // Installed later, it is found on the next call, and its status is passed on.
  lateReports = 0;
  EFI_STATUS_CODE_PROTOCOL late = {LateReport};
  EFI_HANDLE handle = nullptr;
  firmware->InstallProtocols(&handle, {{EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &late}});
  EXPECT_EQ(ReportIllegalSoftwareState(), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(lateReports, 1);
}

TEST_F(SharedServices, CachedLookupsRetryAfterFailure) {
  StartDriver();
  // Nothing has installed the protocol yet. This failure must not be remembered, or the lookup
  // after the install would still give null.
  EXPECT_EQ(GetPcdProtocol(), nullptr);
  PCD_PROTOCOL pcd = {};
  EFI_HANDLE handle = nullptr;
  firmware->InstallProtocols(&handle, {{PCD_PROTOCOL_GUID, &pcd}});
  EXPECT_EQ(GetPcdProtocol(), &pcd);
}

TEST_F(SharedServices, OwnDeviceHandleComesFromTheLoadedImage) {
  int volume = 0;
  EFI_HANDLE device = nullptr;
  // Installing on a null handle is just a way to obtain a real handle to act as the device; the
  // protocol itself plays no part.
  firmware->InstallProtocols(&device, {{kOtherGuid, &volume}});
  firmware->DriverLoadedImage().DeviceHandle = device;
  StartDriver();
  EXPECT_EQ(GetOwnDeviceHandle(), device);
  // The second answer differs from the first, so the device handle is looked up through
  // ImageHandle on each call and not cached.
  FirmwareContext.ImageHandle = nullptr;  // an image handle without the protocol
  EXPECT_EQ(GetOwnDeviceHandle(), nullptr);
}

}  // namespace
}  // namespace imagegate::testing
