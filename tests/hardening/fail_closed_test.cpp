// SPDX-License-Identifier: MIT
// The failures the fault runner found letting images through, each kept as a case of its own: a
// security handler whose registration failed, and a crypto service that could not answer the
// digest-algorithm question or a forbidden-certificate check, or could not hash the image.
//
// The crypto-service contract these hold the driver to: only EFI_NOT_FOUND means "this dbx entry
// names nothing", only EFI_UNSUPPORTED and EFI_INVALID_PARAMETER let a signature be passed over;
// any other error counts against the image.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device_path_builder.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/dispatch/handler_table.hpp"
#include "platform/dxe/execution_info_table.hpp"
#include "scenarios/scenario_catalogue.hpp"

namespace imagegate::testing {
namespace {

EFI_STATUS Allow(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINT64, bool) { return EFI_SUCCESS; }

class LostRegistration : public PlatformTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EFI_ERROR(StartDriver()));
    // A table of this test's own, empty, so that the next registration must allocate.
    if (SecurityHandlerTable.Entries != nullptr) FreePool(SecurityHandlerTable.Entries);
    ResetSecurityHandlerTable();
  }
  const Bytes path = Path({PciNode(0, 1), FileNode(u"a.efi"), EndNode()});
  UINT8 image[4] = {'M', 'Z', 0, 0};
};

// Without the row the handler would never be asked, and an unasked check would pass for a
// passed one: the requests it would have seen are refused, the others still run.
TEST_F(LostRegistration, LostOperationsRefuseWhatTheLostHandlerWouldHaveSeen) {
  struct Case {
    const char* what;
    UINT32 lostMask;
    UINT32 operation;
    bool withImage;
    EFI_STATUS verdict;
  };
  const Case cases[] = {
      {"verification lost, image request", AUTH_OP_NEEDS_IMAGE | AUTH_OP_VERIFY, AUTH_OP_VERIFY | AUTH_OP_MEASURE, true,
       EFI_ACCESS_DENIED},
      {"verification lost, state request", AUTH_OP_NEEDS_IMAGE | AUTH_OP_VERIFY, AUTH_OP_STATE, false, EFI_SUCCESS},
      {"connect policy lost, path only", AUTH_OP_VERIFY | AUTH_OP_CONNECT_POLICY, AUTH_OP_CONNECT_POLICY, false,
       EFI_ACCESS_DENIED},
      {"measurement lost, image request", AUTH_OP_NEEDS_IMAGE | AUTH_OP_MEASURE, AUTH_OP_VERIFY | AUTH_OP_MEASURE, true,
       EFI_ACCESS_DENIED},
      {"measurement lost, path only", AUTH_OP_NEEDS_IMAGE | AUTH_OP_MEASURE, AUTH_OP_CONNECT_POLICY, false,
       EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    if (SecurityHandlerTable.Entries != nullptr) FreePool(SecurityHandlerTable.Entries);
    ResetSecurityHandlerTable();
    firmware->Faults().Arm(1, FaultMode::Transient);
    ASSERT_EQ(RegisterSecurityHandler(Allow, c.lostMask), EFI_OUT_OF_RESOURCES) << c.what;
    // The pool recovers and another handler goes in; the lost one stays lost.
    ASSERT_EQ(RegisterSecurityHandler(Allow, AUTH_OP_STATE), EFI_SUCCESS) << c.what;
    EXPECT_EQ(DispatchSecurityHandlers(c.operation, 0, AsPath(path), c.withImage ? image : nullptr,
                                       c.withImage ? sizeof image : 0, false),
              c.verdict)
        << c.what;
  }
}

// A crypto service that answers every request but the first `times` requests of one operation,
// which get the status a test chooses, and every hash of one algorithm when a test chooses one.
class FailingCryptoRequest {
 public:
  FailingCryptoRequest(HostCryptoService& inner, UINT8 operation, EFI_STATUS status, int times)
      : status_(status), operation_(operation), times_(times), inner_(inner) {
    binding_.protocol = {nullptr, Pkcs7Request, HashRegions};
    binding_.owner = this;
  }
  void FailHashing(const EFI_GUID& algorithm) { failedHash_ = algorithm; }
  EFI_STATUS Install(Firmware& firmware) {
    EFI_HANDLE handle = nullptr;
    return firmware.InstallProtocols(&handle, {{CRYPTO_SERVICE_PROTOCOL_GUID, &binding_.protocol}});
  }

 private:
  struct Binding {
    CRYPTO_SERVICE_PROTOCOL protocol;
    FailingCryptoRequest* owner;
  };
  static FailingCryptoRequest& Of(CRYPTO_SERVICE_PROTOCOL* self) { return *reinterpret_cast<Binding*>(self)->owner; }
  static EFI_STATUS EFIAPI Pkcs7Request(CRYPTO_SERVICE_PROTOCOL* self, const UINT8* signedData, UINT64 signedDataSize,
                                        const UINT8* reference, UINT64 referenceSize, VOID** data, UINT64* dataSize,
                                        UINT8 operation, UINT32 flags) {
    FailingCryptoRequest& service = Of(self);
    if (operation == service.operation_ && service.times_ > 0) {
      --service.times_;
      return service.status_;
    }
    CRYPTO_SERVICE_PROTOCOL* inner = Of(self).inner_.Interface();
    return inner->Pkcs7Request(inner, signedData, signedDataSize, reference, referenceSize, data, dataSize, operation,
                               flags);
  }
  static EFI_STATUS EFIAPI HashRegions(CRYPTO_SERVICE_PROTOCOL* self, const EFI_GUID* algorithm, UINT64 count,
                                       const UINT8* const* starts, const UINT64* lengths, UINT8* output) {
    if (algorithm != nullptr && CompareGuid(*algorithm, Of(self).failedHash_)) return EFI_DEVICE_ERROR;
    CRYPTO_SERVICE_PROTOCOL* inner = Of(self).inner_.Interface();
    return inner->HashRegions(inner, algorithm, count, starts, lengths, output);
  }

  EFI_STATUS status_;
  UINT8 operation_;
  int times_;
  HostCryptoService& inner_;
  Binding binding_;
  EFI_GUID failedHash_ = {};
};

// One image from a USB disk, judged through the failing service.
struct FailingLoad {
  const char* image;
  Bytes db;
  Bytes dbx;
  Bytes setup = {};  // "SecureBootSetup", none when empty
  std::u16string keys = {};
};

struct LoadOutcome {
  EFI_STATUS verdict;
  std::vector<UINT32> actions;  // of the execution-information entries
  std::u16string console;
};

LoadOutcome LoadThrough(FailingCryptoRequest& crypto, HostCryptoService& inner, const FailingLoad& load) {
  Firmware firmware;
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(paths::UsbDiskPartition(), true);
  EXPECT_EQ(crypto.Install(firmware), EFI_SUCCESS);
  EXPECT_EQ(inner.Install(firmware), EFI_SUCCESS);  // for its pool; the driver finds the first
  EXPECT_EQ(StartDriverUnderTest(firmware), EFI_SUCCESS);
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  devices.InstallReadyToLock();
  firmware.Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, catalogue::DB_ATTRIBUTES, load.db);
  firmware.Variables().Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, catalogue::DB_ATTRIBUTES, load.dbx);
  if (!load.setup.empty()) firmware.Variables().Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 7, load.setup);
  if (!load.keys.empty()) firmware.Terminal().ScriptKeys(load.keys);
  catalogue::Dxe dxe(firmware);
  dxe.ArmVerification();
  LoadOutcome outcome = {dxe.Load(catalogue::ReadFixture(load.image), paths::UsbDiskFile()), {}, u""};
  const Bytes table = ExecutionInfoTableBytes(firmware);
  for (size_t at = 8; at + 8 <= table.size(); at += catalogue::U32(table.data() + at + 4)) {
    outcome.actions.push_back(catalogue::U32(table.data() + at));
  }
  outcome.console = firmware.Terminal().Output();
  EXPECT_TRUE(firmware.Misuse().empty());
  EXPECT_EQ(catalogue::ExecutionInfoFault(firmware), "");
  return outcome;
}

EFI_STATUS LoadWithFailingRequest(const char* image, const char* forbidden, UINT8 operation, EFI_STATUS status) {
  HostCryptoService inner;
  FailingCryptoRequest crypto(inner, operation, status, 1);
  return LoadThrough(crypto, inner, {image, catalogue::Certificate("root.der"), catalogue::Certificate(forbidden)})
      .verdict;
}

// The signer's certificate is in "dbx" and its root in "db": only the answer "not named"
// (EFI_NOT_FOUND) may clear the dbx entry and let the trusted signature verify the image.
TEST(FailingCryptoScenario, ContractOnlyNotFoundMeansADbxEntryNamesNothing) {
  const std::pair<EFI_STATUS, EFI_STATUS> cases[] = {
      {EFI_NOT_FOUND, EFI_SUCCESS},
      {EFI_DEVICE_ERROR, EFI_ACCESS_DENIED},
      {EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED},
      {EFI_INVALID_PARAMETER, EFI_ACCESS_DENIED},
      {EFI_SUCCESS, EFI_ACCESS_DENIED},
  };
  for (const auto& [answer, verdict] : cases) {
    EXPECT_EQ(LoadWithFailingRequest("signed/leaf-sha256.efi", "leaf.der", P7_OP_CHECK_FORBIDDEN, answer), verdict)
        << "answer 0x" << std::hex << answer;
  }
}

// The first signature's signer is in "dbx", the second verifies under "db". A first signature
// the service cannot read, or of an unknown algorithm, is passed over; one it failed to answer
// about was never checked against "dbx" and refuses the image.
TEST(FailingCryptoScenario, ContractOnlyUnsupportedAndInvalidParameterPassASignatureOver) {
  const std::pair<EFI_STATUS, EFI_STATUS> cases[] = {
      {EFI_UNSUPPORTED, EFI_SUCCESS},
      {EFI_INVALID_PARAMETER, EFI_SUCCESS},
      {EFI_DEVICE_ERROR, EFI_ACCESS_DENIED},
      {EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED},
  };
  for (const auto& [answer, verdict] : cases) {
    EXPECT_EQ(LoadWithFailingRequest("signed/other-then-leaf.efi", "other.der", P7_OP_DIGEST_ALGORITHM, answer),
              verdict)
        << "answer 0x" << std::hex << answer;
  }
}

// A digest of the image's own that the loop cannot compute (SHA-384, which "dbx" may list) cannot
// be shown absent from "dbx": the image is refused even though its signature, or its SHA-256
// digest in "db", verified it. The refusal is recorded and reported as a failure, never as
// passed, and under the ask-user policy the user is asked.
TEST(FailingCryptoScenario, ADigestOfTheLoopThatCannotBeComputedRefuses) {
  const Bytes someSha384 = catalogue::DigestList(EFI_CERT_SHA384_GUID, Bytes(48, 7));
  const Bytes unsignedInDb = catalogue::DigestList(EFI_CERT_SHA256_GUID, catalogue::SignedDigestOf("leaf-sha256.efi"));
  const Bytes ask = {1, 1, 1, 1, 0, 5, 4};
  const std::u16string asked = u"\r\nImage verification failed!\r\nImage is unsigned or Certificate is invalid!"
                               u"\r\nLaunch this image anyway? (Y/N)\r\n";
  const struct {
    const char* what;
    FailingLoad load;
    LoadOutcome outcome;
  } cases[] = {
      {"a signed image verified by db", {"signed/leaf-sha256.efi", catalogue::Certificate("root.der"), someSha384},
       {EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}, u""}},
      {"an unsigned image whose SHA-256 digest is in db", {"images/tiny-x64.efi", unsignedInDb, someSha384},
       {EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}, u""}},
      {"the same under the ask-user policy, answered no", {"images/tiny-x64.efi", unsignedInDb, someSha384, ask, u"n"},
       {EFI_ACCESS_DENIED, {EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}, asked}},
  };
  for (const auto& c : cases) {
    HostCryptoService inner;
    FailingCryptoRequest crypto(inner, P7_OP_DONE, EFI_SUCCESS, 0);
    crypto.FailHashing(EFI_HASH_ALGORITHM_SHA384_GUID);
    const LoadOutcome outcome = LoadThrough(crypto, inner, c.load);
    EXPECT_EQ(outcome.verdict, c.outcome.verdict) << c.what;
    EXPECT_EQ(outcome.actions, c.outcome.actions) << c.what;
    EXPECT_EQ(outcome.console, c.outcome.console) << c.what;
  }
}

}  // namespace
}  // namespace imagegate::testing
