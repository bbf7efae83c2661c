// The failures the fault runner found letting images through, each kept as a case of its own: a
// security handler whose registration failed, and a crypto service that could not answer the
// digest-algorithm question or a forbidden-certificate check.
#include <gtest/gtest.h>

#include <utility>

#include "device_path_builder.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/dispatch/handler_table.hpp"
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
// which get the status a test chooses.
class FailingCryptoRequest {
 public:
  FailingCryptoRequest(HostCryptoService& inner, UINT8 operation, EFI_STATUS status, int times)
      : status_(status), operation_(operation), times_(times), inner_(inner) {
    binding_.protocol = {nullptr, Pkcs7Request, HashRegions};
    binding_.owner = this;
  }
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
    CRYPTO_SERVICE_PROTOCOL* inner = Of(self).inner_.Interface();
    return inner->HashRegions(inner, algorithm, count, starts, lengths, output);
  }

  EFI_STATUS status_;
  UINT8 operation_;
  int times_;
  HostCryptoService& inner_;
  Binding binding_;
};

EFI_STATUS LoadWithFailingRequest(const char* image, const char* forbidden, UINT8 operation, EFI_STATUS status) {
  Firmware firmware;
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(paths::UsbDiskPartition(), true);
  HostCryptoService inner;
  FailingCryptoRequest crypto(inner, operation, status, 1);
  EXPECT_EQ(crypto.Install(firmware), EFI_SUCCESS);
  EXPECT_EQ(inner.Install(firmware), EFI_SUCCESS);  // for its pool; the driver finds the first
  EXPECT_EQ(StartDriverUnderTest(firmware), EFI_SUCCESS);
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  devices.InstallReadyToLock();
  firmware.Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, catalogue::DB_ATTRIBUTES,
                           catalogue::Certificate("root.der"));
  firmware.Variables().Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, catalogue::DB_ATTRIBUTES,
                           catalogue::Certificate(forbidden));
  catalogue::Dxe dxe(firmware);
  dxe.ArmVerification();
  const EFI_STATUS verdict = dxe.Load(catalogue::ReadFixture(image), paths::UsbDiskFile());
  EXPECT_TRUE(firmware.Misuse().empty());
  return verdict;
}

// The signer's certificate is in "dbx" and its root in "db": only the answer "not named"
// (EFI_NOT_FOUND) may clear the dbx entry and let the trusted signature verify the image.
TEST(FailingCryptoScenario, OnlyNotFoundClearsADbxCertificate) {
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
TEST(FailingCryptoScenario, AFailedDigestQueryDoesNotPassOverAForbiddenSignature) {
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

}  // namespace
}  // namespace imagegate::testing
