// SPDX-License-Identifier: MIT
// The signed data is VariableName (UTF-16, no terminator) || VendorGuid || Attributes ||
// TimeStamp || payload; the key certificate is the trust anchor whatever its issuer, and no time
// is checked, as firmware has no clock to trust.
#include "authenticated_write.hpp"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstring>

#include "database_input.hpp"
#include "driver/include/bytes.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/variable_attributes.hpp"
#include "signature_list_append.hpp"

namespace imagegate {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t TIME_SIZE = sizeof(EFI_TIME);
constexpr size_t CERTIFICATE_HEADER_SIZE = sizeof(WIN_CERTIFICATE_UEFI_GUID);

// DER length octets.
void PutLength(Bytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  Bytes digits;
  for (size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(rest));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

// ContentInfo { signedData OID, [0] EXPLICIT SignedData }, as d2i_PKCS7 reads it: the
// certificate holds a bare SignedData.
Bytes WrapSignedData(const uint8_t* signedData, size_t size) {
  static const uint8_t OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  Bytes explicitTag = {0xA0};
  PutLength(explicitTag, size);
  Bytes out = {0x30};
  PutLength(out, sizeof OID + explicitTag.size() + size);
  out.insert(out.end(), OID, OID + sizeof OID);
  out.insert(out.end(), explicitTag.begin(), explicitTag.end());
  out.insert(out.end(), signedData, signedData + size);
  return out;
}

// The update's PKCS#7, or nullptr; the caller frees it. The layout is checked by AuthenticationProblem.
PKCS7* ReadPkcs7(const AuthenticatedUpdate& update) {
  const Bytes& bytes = update.authentication;
  const uint8_t* certificate = bytes.data() + TIME_SIZE + CERTIFICATE_HEADER_SIZE;
  const Bytes wrapped = WrapSignedData(certificate, bytes.size() - TIME_SIZE - CERTIFICATE_HEADER_SIZE);
  const unsigned char* at = wrapped.data();
  PKCS7* pkcs7 = d2i_PKCS7(nullptr, &at, static_cast<long>(wrapped.size()));
  if (pkcs7 != nullptr && !PKCS7_type_is_signed(pkcs7)) {
    PKCS7_free(pkcs7);
    pkcs7 = nullptr;
  }
  ERR_clear_error();
  return pkcs7;
}

std::vector<std::pair<const uint8_t*, size_t>> CertificateEntries(const Bytes& lists) {
  std::vector<std::pair<const uint8_t*, size_t>> entries;
  SignatureListWalk walk(lists.data(), lists.size());
  SignatureListView view;
  while (walk.Next(&view)) {
    if (!CompareGuid(view.SignatureType, EFI_CERT_X509_GUID)) continue;
    for (UINT64 index = 0; index < view.Count; ++index) {
      const UINT64 at = view.FirstEntryOffset + index * view.SignatureSize + sizeof(EFI_SIGNATURE_DATA);
      entries.emplace_back(lists.data() + at, view.SignatureSize - sizeof(EFI_SIGNATURE_DATA));
    }
  }
  return entries;
}

const EFI_GUID& VendorOf(KeyDatabase target) {
  return target == KeyDatabase::KEK ? EFI_GLOBAL_VARIABLE : EFI_IMAGE_SECURITY_DATABASE_GUID;
}

Bytes SignedContent(const AuthenticatedUpdate& update, KeyDatabase target, uint32_t attributes) {
  Bytes content;
  for (const char* c = KeyDatabaseName(target); *c != '\0'; ++c) {
    content.push_back(static_cast<uint8_t>(*c));
    content.push_back(0);
  }
  const uint8_t* guid = reinterpret_cast<const uint8_t*>(&VendorOf(target));
  content.insert(content.end(), guid, guid + sizeof(EFI_GUID));
  for (int shift = 0; shift < 32; shift += 8) content.push_back(static_cast<uint8_t>(attributes >> shift));
  content.insert(content.end(), update.authentication.begin(), update.authentication.begin() + TIME_SIZE);
  content.insert(content.end(), update.payload.begin(), update.payload.end());
  return content;
}

bool VerifiesUnder(PKCS7* pkcs7, const uint8_t* der, size_t size, const Bytes& content) {
  const unsigned char* at = der;
  X509* anchor = d2i_X509(nullptr, &at, static_cast<long>(size));
  X509_STORE* store = X509_STORE_new();
  // A buffering BIO in front of the bytes: OpenSSL 3.0's PKCS7_verify leaks its copy of a bare
  // memory BIO when the digest set-up fails.
  BIO* buffer = BIO_new(BIO_f_buffer());
  BIO* bytes = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  bool verified = false;
  if (anchor != nullptr && store != nullptr && buffer != nullptr && bytes != nullptr && X509_STORE_add_cert(store, anchor) == 1) {
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    BIO_push(buffer, bytes);
    bytes = nullptr;
    verified = PKCS7_verify(pkcs7, nullptr, store, buffer, nullptr, PKCS7_BINARY) == 1;
  }
  BIO_free(bytes);
  BIO_free_all(buffer);
  X509_STORE_free(store);
  X509_free(anchor);
  ERR_clear_error();
  return verified;
}

// Why the firmware refuses the EFI_VARIABLE_AUTHENTICATION_2 before it looks at the signature, or "".
std::string AuthenticationProblem(const Bytes& bytes) {
  if (bytes.size() < TIME_SIZE + CERTIFICATE_HEADER_SIZE) {
    return "its EFI_VARIABLE_AUTHENTICATION_2 is " + std::to_string(bytes.size()) + " bytes, fewer than its fixed 40";
  }
  const uint8_t* time = bytes.data();
  // A timestamp is only ever compared whole; the UEFI Specification has these fields zero.
  if (time[offsetof(EFI_TIME, Pad1)] != 0 || ReadU32(time + offsetof(EFI_TIME, Nanosecond)) != 0 ||
      ReadU16(time + offsetof(EFI_TIME, TimeZone)) != 0 || time[offsetof(EFI_TIME, Daylight)] != 0 ||
      time[offsetof(EFI_TIME, Pad2)] != 0) {
    return "its EFI_TIME has a non-zero Pad1, Nanosecond, TimeZone, Daylight or Pad2, which the firmware refuses";
  }
  const uint8_t* certificate = bytes.data() + TIME_SIZE;
  const uint32_t length = ReadU32(certificate + offsetof(WIN_CERTIFICATE, dwLength));
  if (length < CERTIFICATE_HEADER_SIZE || length != bytes.size() - TIME_SIZE) {
    return "its WIN_CERTIFICATE_UEFI_GUID's dwLength " + std::to_string(length) + " does not end where its payload starts";
  }
  if (ReadU16(certificate + offsetof(WIN_CERTIFICATE, wRevision)) != WIN_CERT_REVISION_2_0) {
    return "its WIN_CERTIFICATE_UEFI_GUID's wRevision is not 0x0200";
  }
  if (ReadU16(certificate + offsetof(WIN_CERTIFICATE, wCertificateType)) != WIN_CERT_TYPE_EFI_GUID) {
    return "its WIN_CERTIFICATE_UEFI_GUID's wCertificateType is not WIN_CERT_TYPE_EFI_GUID (0x0EF1)";
  }
  EFI_GUID certType;
  std::memcpy(&certType, certificate + offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType), sizeof certType);
  if (!CompareGuid(certType, EFI_CERT_TYPE_PKCS7_GUID)) return "its WIN_CERTIFICATE_UEFI_GUID's CertType is not EFI_CERT_TYPE_PKCS7_GUID";
  return "";
}

AuthenticatedWrite Refused(const SecureBootState& state, AuthenticatedWriteRecord record, std::string reason) {
  record.accepted = false;
  record.reason = std::move(reason);
  record.added.clear();
  return {state, std::move(record)};
}

}  // namespace

bool InSetupMode(const SecureBootState& state, std::string* why) {
  if (!state.pk) {
    *why = "no PK is enrolled";
    return true;
  }
  if (state.setupMode && state.setupMode->data.size() == 1 && state.setupMode->data[0] == 1) {
    *why = "SetupMode is 1";
    return true;
  }
  return false;
}

const char* KeyDatabaseName(KeyDatabase target) {
  switch (target) {
    case KeyDatabase::KEK:
      return "KEK";
    case KeyDatabase::db:
      return "db";
    case KeyDatabase::dbx:
      return "dbx";
    case KeyDatabase::dbt:
      return "dbt";
  }
  return "";
}

std::optional<KeyDatabase> KeyDatabaseNamed(const std::string& name) {
  for (KeyDatabase target : {KeyDatabase::KEK, KeyDatabase::db, KeyDatabase::dbx, KeyDatabase::dbt}) {
    if (name == KeyDatabaseName(target)) return target;
  }
  return std::nullopt;
}

std::optional<EfivarsVariable>& StateVariable(SecureBootState& state, KeyDatabase target) {
  switch (target) {
    case KeyDatabase::KEK:
      return state.kek;
    case KeyDatabase::db:
      return state.db;
    case KeyDatabase::dbx:
      return state.dbx;
    case KeyDatabase::dbt:
      break;
  }
  return state.dbt;
}

const std::optional<EfivarsVariable>& StateVariable(const SecureBootState& state, KeyDatabase target) {
  return StateVariable(const_cast<SecureBootState&>(state), target);
}

std::optional<Bytes> SignerFor(const Bytes& keyLists, const AuthenticatedUpdate& update, KeyDatabase target,
                               uint32_t attributes) {
  if (!AuthenticationProblem(update.authentication).empty()) return std::nullopt;
  PKCS7* pkcs7 = ReadPkcs7(update);
  if (pkcs7 == nullptr) return std::nullopt;
  const Bytes content = SignedContent(update, target, attributes);
  std::optional<Bytes> signer;
  for (const auto& [der, size] : CertificateEntries(keyLists)) {
    if (VerifiesUnder(pkcs7, der, size, content)) {
      signer = Bytes(der, der + size);
      break;
    }
  }
  PKCS7_free(pkcs7);
  return signer;
}

bool SignedFor(const Bytes& keyLists, const AuthenticatedUpdate& update, KeyDatabase target) {
  for (uint32_t attributes : {SIGNATURE_DATABASE_ATTRIBUTES | EFI_VARIABLE_APPEND_WRITE, SIGNATURE_DATABASE_ATTRIBUTES}) {
    if (SignerFor(keyLists, update, target, attributes)) return true;
  }
  return false;
}

std::vector<KeyDatabase> TargetsSignedFor(const SecureBootState& state, const AuthenticatedUpdate& update) {
  std::vector<KeyDatabase> targets;
  for (KeyDatabase target : {KeyDatabase::KEK, KeyDatabase::db, KeyDatabase::dbx, KeyDatabase::dbt}) {
    const std::optional<EfivarsVariable>& key = target == KeyDatabase::KEK ? state.pk : state.kek;
    if (key && SignedFor(key->data, update, target)) targets.push_back(target);
  }
  return targets;
}

std::optional<Bytes> UpdateSignerCertificate(const AuthenticatedUpdate& update) {
  if (!AuthenticationProblem(update.authentication).empty()) return std::nullopt;
  PKCS7* pkcs7 = ReadPkcs7(update);
  if (pkcs7 == nullptr) return std::nullopt;
  std::optional<Bytes> found;
  STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7, nullptr, 0);
  if (signers != nullptr && sk_X509_num(signers) > 0) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(sk_X509_value(signers, 0), &der);
    if (size > 0) found = Bytes(der, der + size);
    OPENSSL_free(der);
  }
  sk_X509_free(signers);
  PKCS7_free(pkcs7);
  ERR_clear_error();
  return found;
}

AuthenticatedWrite WriteAuthenticated(const SecureBootState& state, const AuthenticatedUpdate& update, KeyDatabase target) {
  AuthenticatedWriteRecord record;
  record.entries = SignatureEntryCount(update.payload);
  const char* name = KeyDatabaseName(target);
  const char* keyName = target == KeyDatabase::KEK ? "PK" : "KEK";
  uint32_t attributes = SIGNATURE_DATABASE_ATTRIBUTES | EFI_VARIABLE_APPEND_WRITE;

  if (!SignatureListsProblem(update.payload.data(), update.payload.size()).empty()) {
    return Refused(state, record, "its payload is not well formed signature lists");
  }
  const bool isSigned = !update.authentication.empty();
  if (isSigned) {
    if (std::string problem = AuthenticationProblem(update.authentication); !problem.empty()) {
      return Refused(state, record, problem);
    }
  }
  std::string setupWhy;
  if (InSetupMode(state, &setupWhy)) {
    record.setupMode = true;
    record.reason = std::string("accepted without a signature check: the machine is in setup mode (") + setupWhy + ")";
  } else if (!isSigned) {
    return Refused(state, record, std::string("it is not signed, and outside setup mode only a write signed by a ") + keyName +
                                      " certificate is let through to \"" + name + "\"");
  } else {
    const std::optional<EfivarsVariable>& key = target == KeyDatabase::KEK ? state.pk : state.kek;
    std::optional<Bytes> signer;
    if (key) signer = SignerFor(key->data, update, target, attributes);
    if (key && !signer) {
      signer = SignerFor(key->data, update, target, SIGNATURE_DATABASE_ATTRIBUTES);
      if (signer) attributes = SIGNATURE_DATABASE_ATTRIBUTES;
    }
    if (!signer) {
      std::string reason = key ? std::string("its signature does not verify under any ") + keyName + " certificate for \"" +
                                     name + "\""
                               : std::string("the machine has no ") + keyName + " to verify a write to \"" + name + "\"";
      for (KeyDatabase other : TargetsSignedFor(state, update)) {
        if (other != target) reason += std::string(": it is signed for \"") + KeyDatabaseName(other) + "\"";
      }
      return Refused(state, record, reason);
    }
    record.key = keyName;
    record.signer = std::move(*signer);
    record.reason = std::string("its signature verifies under a ") + keyName + " certificate";
  }

  AuthenticatedWrite write{state, std::move(record)};
  std::optional<EfivarsVariable>& variable = StateVariable(write.after, target);
  AuthenticatedWriteRecord& done = write.record;
  done.accepted = true;
  done.append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (done.append) {
    if (!variable) variable = EfivarsVariable{SIGNATURE_DATABASE_ATTRIBUTES, {}};
    const size_t oldSize = variable->data.size();
    AppendNewSignatures(variable->data, update.payload);
    done.added.assign(variable->data.begin() + static_cast<std::ptrdiff_t>(oldSize), variable->data.end());
  } else {
    // efivarfs shows no variable's stored timestamp, so the one check a replacing write gets
    // beyond its signature cannot be made here.
    done.timestampCheck = "not checked: the firmware would refuse a timestamp not later than the stored one, which efivarfs does not show";
    variable = EfivarsVariable{SIGNATURE_DATABASE_ATTRIBUTES, update.payload};
    done.added = update.payload;
  }
  variable->attributes = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  done.alreadyPresent = done.entries - SignatureEntryCount(done.added);
  return write;
}

}  // namespace imagegate
