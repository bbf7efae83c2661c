// SPDX-License-Identifier: MIT
// Registration order, growth, and which rows each kind of request runs.
#include "driver/dispatch/handler_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_path_builder.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/dispatch/security_protocols.hpp"
#include "driver_fixture.hpp"

namespace imagegate::testing {
namespace {

// Handlers that note their calls and answer as scripted; the index tells them apart.
std::vector<int> calls;
// Indexed by the handler's template argument, not by its row; an index past the end answers
// EFI_SUCCESS, so a test scripts only the answers it cares about.
std::vector<EFI_STATUS> answers;

// Each index instantiates a function of its own, so tests can compare row order by function
// pointer without running anything.
template <int Index>
EFI_STATUS Recording(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINT64, bool) {
  calls.push_back(Index);
  return static_cast<size_t>(Index) < answers.size() ? answers[Index] : EFI_SUCCESS;
}

std::vector<SecurityHandlerFn> RowHandlers() {
  std::vector<SecurityHandlerFn> rows;
  for (UINT32 i = 0; i < SecurityHandlerTable.Count; ++i) rows.push_back(SecurityHandlerTable.Entries[i].Handler);
  return rows;
}

class HandlerTable : public PlatformTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EFI_ERROR(StartDriver()));
    // These tests build their own table: the rows start-up registers are set aside.
    if (SecurityHandlerTable.Entries != nullptr) FreePool(SecurityHandlerTable.Entries);
    // Reset comes after FreePool, which still needs the Entries pointer. From here the table has
    // no rows, and the first registration in a test gets row 0.
    ResetSecurityHandlerTable();
    // Past end of DXE, so that external images reach the dispatch instead of the deferred queue.
    firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    // Both vectors are globals that outlive the fixture, so what an earlier test recorded or
    // scripted has to be dropped here.
    calls.clear();
    answers.clear();
  }
  const Bytes path = Path({PciNode(0, 1), FileNode(u"a.efi"), EndNode()});
  UINT8 image[4] = {'M', 'Z', 0, 0};
};

// Rows other than measurement ones go in just before the first measurement row. When handler 3
// arrives the table is 1, 0, 2 with two measurement rows, so it lands at 3 - 2 = 1 and gives 1, 3,
// 0, 2.
TEST_F(HandlerTable, MeasurementRowsStayLastInRegistrationOrder) {
  RegisterSecurityHandler(Recording<0>, AUTH_OP_MEASURE);
  RegisterSecurityHandler(Recording<1>, AUTH_OP_VERIFY);
  RegisterSecurityHandler(Recording<2>, AUTH_OP_MEASURE | AUTH_OP_NEEDS_IMAGE);
  RegisterSecurityHandler(Recording<3>, AUTH_OP_CONNECT_POLICY);
  EXPECT_EQ(RowHandlers(), (std::vector<SecurityHandlerFn>{Recording<1>, Recording<3>, Recording<0>, Recording<2>}));
  EXPECT_EQ(SecurityHandlerTable.MeasureCount, 2u);
}

TEST_F(HandlerTable, SeventeenthRegistrationGrowsToThirtyTwoRowsKeepingOrder) {
  std::vector<SecurityHandlerFn> expected;
  // The measurement row goes in first, so each of the 16 verifiers has to be inserted before it,
  // including the one that makes the array grow.
  RegisterSecurityHandler(Recording<9>, AUTH_OP_MEASURE);
  for (int i = 0; i < 16; ++i) {
    // Alternating two handlers makes a swapped pair of neighbours visible in the comparison; 16
    // equal ones would hide it.
    SecurityHandlerFn handler = (i % 2 == 0) ? Recording<1> : Recording<2>;
    EXPECT_EQ(RegisterSecurityHandler(handler, AUTH_OP_VERIFY), EFI_SUCCESS);
    expected.push_back(handler);
  }
  expected.push_back(Recording<9>);
  EXPECT_EQ(SecurityHandlerTable.Capacity, 32u);
  EXPECT_EQ(SecurityHandlerTable.Count, 17u);
  EXPECT_EQ(RowHandlers(), expected);
}

TEST_F(HandlerTable, FullTableThatCannotGrowKeepsEveryRow) {
  // 15 verifiers and one measurement row fill all 16 places, so the next registration has to
  // allocate.
  for (int i = 0; i < 15; ++i) RegisterSecurityHandler(Recording<1>, AUTH_OP_VERIFY);
  RegisterSecurityHandler(Recording<2>, AUTH_OP_MEASURE);
  const std::vector<SecurityHandlerFn> before = RowHandlers();
  const uint64_t poolBefore = firmware->PoolServices().OutstandingBytes(EfiBootServicesData);
  // The two masks take different paths: a verifier would shift the measurement row, a measurement
  // would go last and raise MeasureCount. A failed allocation must leave the rows and all three
  // counters untouched for both.
  for (UINT32 mask : {AUTH_OP_VERIFY, AUTH_OP_MEASURE}) {
    firmware->Faults().Arm(1, FaultMode::Transient);
    EXPECT_EQ(RegisterSecurityHandler(Recording<3>, mask), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(RowHandlers(), before);
    EXPECT_EQ(SecurityHandlerTable.Count, 16u);
    EXPECT_EQ(SecurityHandlerTable.MeasureCount, 1u);
    EXPECT_EQ(SecurityHandlerTable.Capacity, 16u);
  }
  // Neither failed attempt may leave pool allocated behind.
  EXPECT_EQ(firmware->PoolServices().OutstandingBytes(EfiBootServicesData), poolBefore);
  // Once the pool recovers the row goes in.
  EXPECT_EQ(RegisterSecurityHandler(Recording<3>, AUTH_OP_VERIFY), EFI_SUCCESS);
  EXPECT_EQ(SecurityHandlerTable.Count, 17u);
}

TEST_F(HandlerTable, EmptyTableAllowsEveryRequestWithAPathOrBuffer) {
  EXPECT_EQ(DispatchSecurityHandlers(0xF, 0, AsPath(path), image, sizeof image, false), EFI_SUCCESS);
  EXPECT_EQ(DispatchSecurityHandlers(0xF, 0, nullptr, image, sizeof image, false), EFI_SUCCESS);
  EXPECT_EQ(DispatchSecurityHandlers(AUTH_OP_STATE, 0, AsPath(path), nullptr, 0, false), EFI_SUCCESS);
  // The request is refused for having neither path nor buffer even when there is no row that could
  // object; either one alone is enough above.
  EXPECT_EQ(DispatchSecurityHandlers(0xF, 0, nullptr, nullptr, 0, false), EFI_INVALID_PARAMETER);
}

// One row mask and the kinds of request that should reach its handler when it is the only row.
struct EligibilityCase {
  const char* name;
  UINT32 mask;
  bool runsForImage;     // FileAuthentication with a buffer
  bool runsForPathOnly;  // FileAuthentication without a buffer
  bool runsForState;     // FileAuthenticationState
};

// GoogleTest finds this overload by the argument's type and prints the case's name in messages;
// without it, it would dump the struct's bytes.
void PrintTo(const EligibilityCase& c, std::ostream* out) { *out << c.name; }

// VERIFY, MEASURE and DEFER rows run when there is a buffer, CONNECT_POLICY rows when there is
// none, and STATE rows for the state call. NEEDS_IMAGE names no operation, so alone it matches no
// request, like a zero mask or one with only higher bits.
const EligibilityCase kEligibility[] = {
    {"ConnectPolicyMask", AUTH_OP_VERIFY | AUTH_OP_CONNECT_POLICY, true, true, false},
    {"VerifyMask", AUTH_OP_NEEDS_IMAGE | AUTH_OP_VERIFY, true, false, false},
    {"MeasureMask", AUTH_OP_NEEDS_IMAGE | AUTH_OP_MEASURE, true, false, false},
    {"DeferOnly", AUTH_OP_DEFER, true, false, false},
    {"StateOnly", AUTH_OP_STATE, false, false, true},
    {"ConnectPolicyOnly", AUTH_OP_CONNECT_POLICY, false, true, false},
    {"ZeroMask", 0, false, false, false},
    {"OnlyBitsAbove0x1F", 0x7FFFFFE0, false, false, false},
    {"NeedsImageAlone", AUTH_OP_NEEDS_IMAGE, false, false, false},
};

class HandlerEligibility : public HandlerTable, public ::testing::WithParamInterface<EligibilityCase> {};

TEST_P(HandlerEligibility, RowRunsOnlyForMatchingRequests) {
  const EligibilityCase& c = GetParam();
  RegisterSecurityHandler(Recording<0>, c.mask);
  FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE);
  EXPECT_EQ(calls.size(), c.runsForImage ? 1u : 0u) << "with a buffer";
  // Cleared between requests so that each count belongs to one request alone.
  calls.clear();
  FileAuthentication(nullptr, AsPath(path), nullptr, 0, FALSE);
  EXPECT_EQ(calls.size(), c.runsForPathOnly ? 1u : 0u) << "without a buffer";
  calls.clear();
  FileAuthenticationState(nullptr, 0, AsPath(path));
  EXPECT_EQ(calls.size(), c.runsForState ? 1u : 0u) << "authentication state";
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Masks, HandlerEligibility, ::testing::ValuesIn(kEligibility),
                         [](const auto& info) { return std::string(info.param.name); });

// A warning is a nonzero status without the error bit, so a dispatch that stopped at anything but
// EFI_SUCCESS would fail here. In the first half row 2 must not run, since row 1 has already
// refused; in the second the two warnings do not show in the result.
TEST_F(HandlerTable, FirstErrorEndsTheDispatchAndWarningsDoNot) {
  RegisterSecurityHandler(Recording<0>, AUTH_OP_VERIFY);
  RegisterSecurityHandler(Recording<1>, AUTH_OP_VERIFY);
  RegisterSecurityHandler(Recording<2>, AUTH_OP_VERIFY);
  answers = {EFI_WARN_UNKNOWN_GLYPH, EFI_ACCESS_DENIED, EFI_SUCCESS};
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(calls, (std::vector<int>{0, 1}));

  calls.clear();
  answers = {EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_WRITE_FAILURE, EFI_SUCCESS};
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE), EFI_SUCCESS);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
}

TEST_F(HandlerTable, NoHandlerRunsWithoutPathAndBuffer) {
  RegisterSecurityHandler(Recording<0>, 0x1F);
  EXPECT_EQ(FileAuthentication(nullptr, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileAuthenticationState(nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(calls.empty());
}

// A handler may register another while the dispatch runs; the new row takes part at once.
EFI_STATUS RegisteringHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINT64, bool) {
  calls.push_back(100);
  // With its own row this makes 21, past the first capacity of 16, so the array is replaced while
  // the dispatch is still at row 0. A dispatch that kept a pointer into the old array would go on
  // reading freed pool.
  for (int i = 0; i < 20; ++i) RegisterSecurityHandler(Recording<1>, AUTH_OP_VERIFY);
  return EFI_SUCCESS;
}

TEST_F(HandlerTable, RegistrationDuringDispatchIsSeenAfterTheGrowth) {
  RegisterSecurityHandler(RegisteringHandler, AUTH_OP_VERIFY);
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE), EFI_SUCCESS);
  // One call of the registering handler and one for each of the 20 rows it added behind itself.
  ASSERT_EQ(calls.size(), 21u);
  EXPECT_EQ(calls.front(), 100);
  EXPECT_EQ(SecurityHandlerTable.Capacity, 32u);
}

// A measurement handler that registers a verifier: the verifier lands before it, at the row the
// dispatch is at.
bool registerPending;

EFI_STATUS MeasuringThenRegistering(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINT64, bool) {
  calls.push_back(200);
  if (registerPending) RegisterSecurityHandler(Recording<1>, AUTH_OP_VERIFY);
  // Cleared so that later runs add no further rows; a test sets it again for each scenario.
  registerPending = false;
  return EFI_SUCCESS;
}

// A request made from inside a handler: the registration moves both dispatches' rows.
EFI_STATUS RequestingThenRegistering(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* buffer, UINT64 size, bool) {
  calls.push_back(300);
  // The size is 2 only on the first call, after Recording<0> has noted its own. The inner dispatch
  // runs this handler again with size 3, which keeps it from recursing.
  if (calls.size() == 2) DispatchSecurityHandlers(AUTH_OP_MEASURE, 0, file, buffer, size, false);
  return EFI_SUCCESS;
}

// A handler that makes a request of its own and registers only after it has ended.
EFI_STATUS RegisteringAfterARequest(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* buffer, UINT64 size, bool) {
  calls.push_back(400);
  // No row in the test below has AUTH_OP_STATE, so this dispatch starts and ends without running a
  // handler. What matters is that the outer dispatch is still the one to be moved by the
  // registration that follows.
  DispatchSecurityHandlers(AUTH_OP_STATE, 0, file, buffer, size, false);
  if (registerPending) RegisterSecurityHandler(Recording<1>, AUTH_OP_VERIFY);
  registerPending = false;
  return EFI_SUCCESS;
}

TEST_F(HandlerTable, RowInsertedAtOrBeforeTheDispatchRowIsSteppedPast) {
  RegisterSecurityHandler(Recording<0>, AUTH_OP_VERIFY);
  RegisterSecurityHandler(MeasuringThenRegistering, AUTH_OP_MEASURE);
  registerPending = true;
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE), EFI_SUCCESS);
  // The verifier goes in at row 1 and pushes the running handler to row 2. If the dispatch simply
  // went from 1 to 2, it would run that handler a second time. The new row is behind the dispatch
  // by then and first runs in the next request.
  EXPECT_EQ(calls, (std::vector<int>{0, 200})) << "the measurement handler ran once";
  calls.clear();
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE), EFI_SUCCESS);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 200}));

  // Nested: the inner dispatch's handler registers; the outer one is moved as well.
  if (SecurityHandlerTable.Entries != nullptr) FreePool(SecurityHandlerTable.Entries);
  // A fresh table, since the verifier added above would otherwise change the row numbers of the
  // next scenario.
  ResetSecurityHandlerTable();
  calls.clear();
  RegisterSecurityHandler(Recording<0>, AUTH_OP_VERIFY);
  RegisterSecurityHandler(RequestingThenRegistering, AUTH_OP_MEASURE);
  RegisterSecurityHandler(MeasuringThenRegistering, AUTH_OP_MEASURE);
  registerPending = true;
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE), EFI_SUCCESS);
  // Outer: 0, 300 (inner: 300, 200 registers), then the outer goes on at its moved row: 200.
  EXPECT_EQ(calls, (std::vector<int>{0, 300, 300, 200, 200}));

  // Once the inner dispatch has ended, a registration moves the outer one again.
  if (SecurityHandlerTable.Entries != nullptr) FreePool(SecurityHandlerTable.Entries);
  ResetSecurityHandlerTable();
  calls.clear();
  RegisterSecurityHandler(Recording<0>, AUTH_OP_VERIFY);
  RegisterSecurityHandler(RegisteringAfterARequest, AUTH_OP_MEASURE);
  registerPending = true;
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(path), image, sizeof image, FALSE), EFI_SUCCESS);
  // The registration moves the handler from row 1 to row 2, and the outer dispatch has to move
  // with it although another dispatch has begun and ended in between.
  EXPECT_EQ(calls, (std::vector<int>{0, 400})) << "the handler that registered ran once";
}

// What each handler is given is what the protocol call received.
const EFI_DEVICE_PATH_PROTOCOL* seenPath;
VOID* seenBuffer;
// These keep the arguments of the latest call only, so they are compared after each request.
UINT64 seenSize;
bool seenPolicy;
UINT32 seenStatus;

EFI_STATUS Capturing(UINT32 status, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* buffer, UINT64 size, bool policy) {
  seenStatus = status;
  seenPath = file;
  seenBuffer = buffer;
  seenSize = size;
  seenPolicy = policy;
  return EFI_SUCCESS;
}

TEST_F(HandlerTable, HandlersReceiveTheRequestAsGiven) {
  RegisterSecurityHandler(Capturing, AUTH_OP_VERIFY | AUTH_OP_STATE);
  FileAuthentication(nullptr, AsPath(path), image, sizeof image, TRUE);
  EXPECT_EQ(seenPath, AsPath(path));
  EXPECT_EQ(seenBuffer, image);
  EXPECT_EQ(seenSize, sizeof image);
  EXPECT_TRUE(seenPolicy);
  EXPECT_EQ(seenStatus, 0u);
  // The state call carries no buffer and no policy, so the handler gets null, 0 and false. The
  // earlier request left other values in all three, which shows that the handler really ran again.
  FileAuthenticationState(nullptr, 0x23, AsPath(path));
  EXPECT_EQ(seenStatus, 0x23u);
  EXPECT_EQ(seenBuffer, nullptr);
  EXPECT_EQ(seenSize, 0u);
  EXPECT_FALSE(seenPolicy);
}

}  // namespace
}  // namespace imagegate::testing
