// SPDX-License-Identifier: MIT

#include "verify_handler.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/crypto_service.hpp"
#include "../include/guids.hpp"
#include "../include/image_execution_info.hpp"
#include "../include/pe_image.hpp"
#include "../machine.hpp"
#include "../origin/image_origin.hpp"
#include "../text/device_path.hpp"
#include "../text/device_path_text.hpp"
#include "certificate_table_walk.hpp"
#include "digest_saving.hpp"
#include "execution_info.hpp"
#include "firmware_state_variables.hpp"
#include "image_digest.hpp"
#include "image_fault.hpp"
#include "image_headers.hpp"
#include "pe_reader.hpp"
#include "signature_db.hpp"
#include "verification_failure.hpp"
#include "verification_settings.hpp"

namespace {

constexpr UINT32 PKCS7_REQUEST_FLAGS = 3;

// The working values of one verification.
struct Verification {
  const EFI_DEVICE_PATH_PROTOCOL* File;
  UINT8 Policy;
  UINT32 Action;
  EFI_STATUS Status;
  CHAR16* Name;
  EFI_SIGNATURE_LIST* DigestList;
  UINT64 DigestListSize;
  bool ForbiddenSeen;
  // ImageDigest holds a digest this request computed. After a failed computation it still names
  // the algorithm, over bytes of zero, which must be neither matched nor recorded as the image's.
  bool DigestComputed;
  ImageFaultTableRecord Fault;
};

// Where a step sends the request next.
enum class Next { DigestLoop, KeepDigestList, Verdict };

// The policy of the image's origin, with the boot-media marker the platform reads at 0x4D0;
// false when the image runs without any check.
bool ChoosePolicy(const EFI_DEVICE_PATH_PROTOCOL* file, UINT8* policy) {
  switch (ClassifyImageOrigin(file)) {
    case ORIGIN_FIRMWARE_VOLUME:
      return false;
    case ORIGIN_OPTION_ROM:
      *policy = SecureBootSetupRecord.OptionRomPolicy;
      break;
    case ORIGIN_REMOVABLE_MEDIA:
      WriteLegacyDataByte(ReadLegacyDataByte() | 1);
      *policy = SecureBootSetupRecord.RemovableMediaPolicy;
      break;
    case ORIGIN_FIXED_MEDIA:
      ReadLegacyDataByte();
      WriteLegacyDataByte(0);
      *policy = SecureBootSetupRecord.FixedMediaPolicy;
      break;
    default:
      *policy = POLICY_VERIFY_DENY;
      break;
  }
  return *policy != POLICY_ALLOW;
}

// Like "SecureBoot", it counts only as the firmware's own variable (boot-service and runtime
// access, not non-volatile): a stored "AuditMode" of 1 must not turn enforcement off.
UINT8 ReadAuditMode() {
  UINT8 value = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof value;
  const EFI_STATUS status =
      FirmwareContext.RuntimeServices->GetVariable(u"AuditMode", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value);
  return AuditModeFromRead(status, size, attributes, value);
}

void ReleaseCertificateList(VOID* list, UINT64 length) {
  if (list != nullptr && length != 0) FreePool(list);
}

// Audit mode: the certificates of every signature are recorded, and the signers of a failed
// one may be enrolled into "db", but only of one that was checked: a signature whose digest could
// not be computed never had its signer judged.
void AuditCertificates(const Verification& v, const UINT8* signedData, UINT32 signedSize, bool checked) {
  VOID* list = nullptr;
  UINT64 length = 0;
  CryptoService->Pkcs7Request(CryptoService, signedData, signedSize, nullptr, 0, &list, &length, P7_OP_OTHER_CERTS,
                              PKCS7_REQUEST_FLAGS);
  if (list != nullptr && length != 0) {
    RecordCertificates(list, length, EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, v.Name,
                       v.File);
  }
  ReleaseCertificateList(list, length);
  list = nullptr;
  length = 0;
  CryptoService->Pkcs7Request(CryptoService, signedData, signedSize, nullptr, 0, &list, &length, P7_OP_SIGNER_CERTS,
                              PKCS7_REQUEST_FLAGS);
  if (list != nullptr && length != 0) {
    if (!EFI_ERROR(v.Status)) {
      RecordCertificates(list, length, EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED, v.Name,
                         v.File);
    } else {
      RecordCertificates(list, length, EFI_IMAGE_EXECUTION_INITIALIZED | EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, v.Name,
                         v.File);
      if (checked && SecureBootSetupRecord.SetupControl == 1) EnrolCertificates(list, length);
    }
  }
  ReleaseCertificateList(list, length);
}

// One signature: forbidden by "dbx", or else verified by "db" while none has been yet. False
// when a forbidden match outside audit mode ends the request.
bool CheckSignature(Verification& v, const UINT8* signedData, UINT32 signedSize) {
  const EFI_STATUS digest = DigestForSignedData(signedData, signedSize);
  v.DigestComputed = !EFI_ERROR(digest);
  // Signed data the service cannot read, or of an algorithm no one knows, is passed over. Any
  // other failure (out of memory, a device error, a digest that could not be computed) leaves the
  // signature unchecked against "dbx", so it counts as forbidden: passing over it would let a
  // later signature run an image whose revoked signer was never looked at.
  const bool unexamined = EFI_ERROR(digest) && !P7SignaturePassedOver(digest);
  if (EFI_ERROR(digest) && !unexamined) return true;
  UINT8 kind = MATCH_NONE;
  if (unexamined || MatchSignedData(signedData, signedSize, u"dbx", P7_OP_CHECK_FORBIDDEN, &kind)) {
    const bool digestListed = IsDigestMatchKind(kind);
    v.Action = digestListed ? EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    v.Status = EFI_ACCESS_DENIED;
    v.ForbiddenSeen = true;
    if (AuditModeFlag == 0) return false;
  } else if (EFI_ERROR(v.Status) && MatchSignedData(signedData, signedSize, u"db", P7_OP_VERIFY_TRUSTED, &kind)) {
    v.Status = EFI_SUCCESS;
  }
  if (AuditModeFlag == AUDIT_MODE_ON) AuditCertificates(v, signedData, signedSize, !unexamined);
  CryptoService->Pkcs7Request(CryptoService, signedData, signedSize, nullptr, 0, nullptr, nullptr, P7_OP_DONE, 0);
  return true;
}

// Checks the signed data of each WIN_CERTIFICATE of the certificate table in turn.
Next WalkCertificateTable(Verification& v, const UINT8* buffer, UINT32 tableOffset, UINT32 tableSize) {
  CertificateTableWalk walk(buffer, tableOffset, tableSize);
  SignedDataView signature;
  while (walk.Next(&signature)) {
    if (!CheckSignature(v, signature.Data, signature.Size)) {
      v.Fault = {IMAGE_FAULT_NONE, 0};
      return Next::KeepDigestList;
    }
  }
  v.Fault = walk.StoppedBy();
  const bool wholeTableRead = v.Fault.Fault == IMAGE_FAULT_NONE;
  if (v.ForbiddenSeen) return AuditModeFlag == AUDIT_MODE_ON ? Next::DigestLoop : Next::KeepDigestList;
  if (wholeTableRead) {
    v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
  } else {
    v.Status = EFI_ACCESS_DENIED;
  }
  return Next::DigestLoop;
}

// Reads the certificate table of the accepted image; the image's own digests are checked next.
Next CheckSignatures(Verification& v, const UINT8* buffer, UINT64 size) {
  const CertificateTableLocation table = FindCertificateTable(CurrentImage.PeHeader);
  if (table.Size == 0) return Next::DigestLoop;
  v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  if (static_cast<UINT64>(table.Offset) + table.Size > size) {
    v.Fault = {IMAGE_FAULT_CERTIFICATE_TABLE, table.Offset};
    return Next::Verdict;
  }
  return WalkCertificateTable(v, buffer, table.Offset, table.Size);
}

// Which image digests the loop computes. With the saving, "dbx" and "db" are read once, for the
// digest types they may list.
struct DigestUse {
  bool Every;  // the saving is off, or audit mode records every digest
  UINT8 ListableInDbx;
  UINT8 ListableInDb;  // read only while the request is failing: afterwards "db" is not asked
};

DigestUse ChooseDigestUse(const Verification& v) {
  if (!DigestSavingOn() || AuditModeFlag == AUDIT_MODE_ON) return {true, 0, 0};
  return {false, ListableDigestAlgorithms(u"dbx"), EFI_ERROR(v.Status) ? ListableDigestAlgorithms(u"db") : UINT8{0}};
}

// Whether the image's digest of this algorithm can change what the request decides or records:
// while the request is failing, the SHA-512 digest, the loop's last, goes into the failure
// record; otherwise only a database that may list it can make it count ("db" only while nothing
// has verified).
bool DigestCanMatter(const DigestUse& use, const Verification& v, UINT32 algorithm) {
  if (use.Every) return true;
  const bool failing = EFI_ERROR(v.Status);
  if (failing && algorithm == DIGEST_SHA512) return true;
  const UINT8 bit = static_cast<UINT8>(1U << algorithm);
  return (use.ListableInDbx & bit) != 0 || (failing && (use.ListableInDb & bit) != 0);
}

// The image's SHA-256, SHA-384 and SHA-512 digests, each that can matter, against "dbx", then "db".
Next CheckImageDigests(Verification& v) {
  const DigestUse use = ChooseDigestUse(v);
  for (UINT32 algorithm = DIGEST_SHA256; algorithm <= DIGEST_SHA512; ++algorithm) {
    if (!DigestCanMatter(use, v, algorithm)) continue;
    const bool held = v.DigestComputed && ImageDigest.Algorithm == algorithm;
    v.DigestComputed = held || ObtainImageDigest(algorithm);
    if (!v.DigestComputed) {
      // A digest that cannot be computed cannot be shown absent from "dbx": the image may not
      // run on the strength of a signature alone. A request that this turns into a refusal is
      // recorded and reported as failed, not as passed by the "db" digest or signature before.
      if (!EFI_ERROR(v.Status)) {
        v.Action = (v.Action & EFI_IMAGE_EXECUTION_INITIALIZED) | EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
      }
      v.Status = EFI_ACCESS_DENIED;
      return Next::Verdict;
    }
    if (IsDigestListed(u"dbx")) {
      v.Status = EFI_ACCESS_DENIED;
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      if (AuditModeFlag == 0) return Next::KeepDigestList;
    } else if (EFI_ERROR(v.Status) && IsDigestListed(u"db")) {
      v.Status = EFI_SUCCESS;
      v.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
    }
    if (AuditModeFlag == AUDIT_MODE_ON) {
      EFI_SIGNATURE_LIST* list = nullptr;
      UINT64 listSize = 0;
      if (!EFI_ERROR(BuildSignatureList(ImageDigest.Bytes, ImageDigest.Size, &ImageDigest.CertType, &list, &listSize))) {
        v.Action |= EFI_IMAGE_EXECUTION_INITIALIZED;
        AppendExecutionInfo(v.Action, v.Name, v.File, list, listSize);
        FreePool(list);
      }
    }
  }
  return Next::KeepDigestList;
}

// Copies the record into the configuration table of this GUID; the table is installed first
// only when create is set.
void WriteTableRecord(const EFI_GUID& guid, const VOID* record, UINTN size, bool create) {
  VOID* table = nullptr;
  if (EFI_ERROR(FindConfigurationTable(guid, &table)) || table == nullptr) {
    if (!create) return;
    table = AllocateBootPool(size);
    if (table == nullptr) return;
    if (EFI_ERROR(FirmwareContext.BootServices->InstallConfigurationTable(&guid, table))) {
      FreePool(table);
      return;
    }
  }
  CopyBytes(table, record, size);
}

void PublishVerifyingEntry() {
  if (VerifyingDbEntry.Offset != 0 && VerifyingDbEntry.Size != 0) {
    const VerifiedEntryTableRecord record = {VerifyingDbEntry.Offset, VerifyingDbEntry.Size};
    WriteTableRecord(VERIFIED_ENTRY_TABLE_GUID, &record, sizeof record, true);
  }
  VerifyingDbEntry = {0, 0};
}

// Only a refusal publishes the "dbx" entry: in audit mode a request may match one and still end
// verified. This request's record replaces the last one's; none is installed until one is met.
void PublishForbiddingEntry(bool refused) {
  const VerifiedEntryTableRecord record =
      refused ? VerifiedEntryTableRecord{ForbiddingDbxEntry.Offset, ForbiddingDbxEntry.Size} : VerifiedEntryTableRecord{0, 0};
  WriteTableRecord(FORBIDDING_ENTRY_TABLE_GUID, &record, sizeof record, record.Size != 0);
}

// The fault of this request replaces the last one's; a request without one installs nothing.
void PublishFault(const ImageFaultTableRecord& fault) {
  WriteTableRecord(IMAGE_FAULT_TABLE_GUID, &fault, sizeof fault, fault.Fault != IMAGE_FAULT_NONE);
}

Next Examine(Verification& v, VOID* fileBuffer, UINT64 fileSize) {
  if (v.Policy == POLICY_REFUSE || CryptoService == nullptr || fileBuffer == nullptr) {
    v.Action = EFI_IMAGE_EXECUTION_INITIALIZED;
    return Next::Verdict;
  }
  const UINT8* buffer = static_cast<const UINT8*>(fileBuffer);
  ImageHeaderCheck headers;
  const bool accepted = AcceptImageHeaders(buffer, fileSize, &headers);
  v.Fault.Fault = headers.Fault;
  if (!accepted) return Next::Verdict;
  const Next afterSignatures = CheckSignatures(v, buffer, fileSize);
  if (afterSignatures != Next::DigestLoop) return afterSignatures;
  return CheckImageDigests(v);
}

}  // namespace

EFI_STATUS VerifyImageHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* fileBuffer, UINT64 fileSize,
                              bool) {
  Verification v = {file, POLICY_VERIFY_DENY, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, EFI_ACCESS_DENIED,
                    nullptr, nullptr, 0, false, false, {IMAGE_FAULT_NONE, 0}};
  ImageDigest.Algorithm = DIGEST_NONE;
  ImageDigest.Size = 0;
  // The entry that verified an earlier image, perhaps one refused afterwards, must not be
  // published for this one.
  VerifyingDbEntry = {0, 0};
  // Nor the "dbx" entry that forbade an earlier image.
  ForbiddingDbxEntry = {0, 0};
  if (!ChoosePolicy(file, &v.Policy)) return EFI_SUCCESS;
  AuditModeFlag = ReadAuditMode();
  if (SecureBootEnabled == 0 && AuditModeFlag == 0) return EFI_SUCCESS;
  // A malformed path is recorded without a name: its text would read as a real location.
  v.Name = file != nullptr && !CheckDevicePath(file) ? nullptr : RenderDevicePath(file, true);

  BeginImageDigestRequest();
  const Next next = Examine(v, fileBuffer, fileSize);
  if (next == Next::KeepDigestList && EFI_ERROR(v.Status) && v.DigestComputed) {
    BuildSignatureList(ImageDigest.Bytes, ImageDigest.Size, &ImageDigest.CertType, &v.DigestList, &v.DigestListSize);
  }
  EndImageDigestRequest();
  PublishFault(v.Fault);
  PublishForbiddingEntry(EFI_ERROR(v.Status));

  EFI_STATUS verdict = EFI_SUCCESS;
  if (!EFI_ERROR(v.Status)) {
    PublishVerifyingEntry();
  } else {
    AppendExecutionInfo(v.Action, v.Name, file, v.DigestList, v.DigestListSize);
    verdict = ReportVerificationFailure(v.Policy, v.Action);
  }
  if (v.DigestList != nullptr) FreePool(v.DigestList);
  if (v.Name != nullptr) FreePool(v.Name);
  return AuditModeFlag == AUDIT_MODE_ON ? EFI_SUCCESS : verdict;
}
