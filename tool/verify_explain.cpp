// --explain: what the driver asked the crypto service about each signature and each image
// digest, and what the service answered, matched back to the entries of the databases.
#include "verify_explain.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "authenticode_signed_data.hpp"
#include "driver/include/bytes.hpp"
#include "driver/include/crypto_service.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/efi_time.hpp"
#include "driver/verify/fixed_size_entries.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/verification_failure.hpp"
#include "guid_names.hpp"
#include "hex_text.hpp"
#include "output_text.hpp"
#include "report_text.hpp"
#include "status_names.hpp"
#include "text_encoding.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

// Turns the crypto calls recorded while an image was judged into JSON records, and those records
// into indented text. SignatureExplanations groups the PKCS#7 calls by the offset of their signed
// data and infers the driver's decision from the status and order of the calls; no signature is
// verified again here. DigestExplanations does the same for hash calls. Both find entries through
// FindDatabaseEntry, which compares raw bytes, because the records hold the data asked about and
// not its place in the variable. PrintExplanation reads the finished JSON back by key, so a key
// renamed in a builder must be renamed there too.
struct DatabaseEntry {
  EFI_GUID type{};
  uint64_t offset = 0;  // of its EFI_SIGNATURE_DATA in the variable
  uint32_t size = 0;    // SignatureSize
};

// The first entry whose data (after its owner) the driver matched as these bytes, in lists of the
// given type when one is given: in "dbx" an entry of a fixed-size type by its leading bytes.
std::optional<DatabaseEntry> FindDatabaseEntry(const std::optional<MachineVariable>& variable, bool forbiddenDatabase,
                                               const uint8_t* data, size_t size, const EFI_GUID* type = nullptr) {
  if (!variable) return std::nullopt;
  const Bytes& bytes = variable->data;
  uint64_t at = 0;
  while (bytes.size() - at >= sizeof(EFI_SIGNATURE_LIST)) {
    EFI_GUID listType;
    std::memcpy(&listType, bytes.data() + at, sizeof listType);
    const uint64_t listSize = ReadU32(bytes.data() + at + 16);
    const uint64_t headerSize = ReadU32(bytes.data() + at + 20);
    const uint64_t signatureSize = ReadU32(bytes.data() + at + 24);
    if (listSize < sizeof(EFI_SIGNATURE_LIST) || listSize > bytes.size() - at) break;
    const uint64_t first = sizeof(EFI_SIGNATURE_LIST) + headerSize;
    if (signatureSize > sizeof(EFI_GUID) && signatureSize - sizeof(EFI_GUID) >= size && first <= listSize &&
        (type == nullptr || CompareGuid(*type, listType)) &&
        MatchedSignatureDataSize(listType, static_cast<UINT32>(signatureSize), forbiddenDatabase) == size) {
      for (uint64_t entry = first; listSize - entry >= signatureSize; entry += signatureSize) {
        if (std::memcmp(bytes.data() + at + entry + sizeof(EFI_GUID), data, size) == 0) {
          return DatabaseEntry{listType, at + entry, static_cast<uint32_t>(signatureSize)};
        }
      }
    }
    at += listSize;
  }
  return std::nullopt;
}

// Without an entry, list_type and offset are null but data still shows what was asked about. The
// subject key exists just for X.509 entries, so readers must test for it; a certificate whose
// subject cannot be read gets an empty one.
json EntryRecord(const std::optional<DatabaseEntry>& entry, const Bytes& data) {
  json record = {{"list_type", entry ? json(GuidName(entry->type)) : json(nullptr)},
                 {"offset", entry ? json(entry->offset) : json(nullptr)},
                 {"data", HexBytes(data.data(), data.size())}};
  if (entry && CompareGuid(entry->type, EFI_CERT_X509_GUID)) {
    record["subject"] = CertificateSubject(data.data(), data.size()).value_or("");
  }
  return record;
}

// Size of the certificate hash that opens an entry of these types, with an EFI_TIME of revocation
// after it. Zero marks the other list types, and callers use it as that test.
uint64_t ToBeSignedHashSize(const EFI_GUID& type) {
  if (CompareGuid(type, EFI_CERT_X509_SHA256_GUID)) return 32;
  if (CompareGuid(type, EFI_CERT_X509_SHA384_GUID)) return 48;
  if (CompareGuid(type, EFI_CERT_X509_SHA512_GUID)) return 64;
  return 0;
}

// Seconds since 1970 as UTC text, so 0 gives 1970-01-01T00:00:00Z. A time that gmtime_r cannot
// represent stays "?".
std::string UtcText(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32] = "?";
  if (gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

const char* DigestAlgorithmName(uint8_t algorithm) {
  switch (algorithm) {
    case P7_DIGEST_SHA1: return "SHA-1";
    case P7_DIGEST_SHA256: return "SHA-256";
    case P7_DIGEST_SHA384: return "SHA-384";
    case P7_DIGEST_SHA512: return "SHA-512";
    default: return "unknown";
  }
}

json CertificateRecord(X509* certificate) {
  unsigned char fingerprint[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), fingerprint, &length);
  return {{"subject", CertificateNameText(X509_get_subject_name(certificate))},
          {"issuer", CertificateNameText(X509_get_issuer_name(certificate))},
          {"sha256_fingerprint", HexBytes(fingerprint, length)}};
}

json CertificateRecords(const std::vector<X509*>& certificates) {
  json records = json::array();
  for (X509* certificate : certificates) records.push_back(CertificateRecord(certificate));
  return records;
}

std::unique_ptr<AuthenticodeSignedData> ParseSignedData(std::span<const uint8_t> image, uint64_t offset,
                                                        uint64_t size) {
  if (offset > image.size() || size > image.size() - offset) return nullptr;
  std::unique_ptr<AuthenticodeSignedData> parsed = AuthenticodeSignedData::Parse(image.data() + offset, size);
  ERR_clear_error();
  return parsed;
}

// Every signer's chain, and the certificates the signed data carries outside all of them.
void AddCertificates(const AuthenticodeSignedData* parsed, json& record) {
  record["signer_chain"] = json::array();
  record["signer_chains"] = json::array();
  record["carried_certificates"] = json::array();
  if (parsed == nullptr) return;
  const std::vector<std::vector<X509*>> chains = parsed->SignerChains();
  for (const std::vector<X509*>& chain : chains) record["signer_chains"].push_back(CertificateRecords(chain));
  if (!chains.empty()) record["signer_chain"] = record["signer_chains"][0];
  std::vector<X509*> carried;
  for (X509* certificate : parsed->OtherCertificates()) {
    bool inChain = false;
    for (const std::vector<X509*>& chain : chains) {
      inChain = inChain || std::find(chain.begin(), chain.end(), certificate) != chain.end();
    }
    if (!inChain) carried.push_back(certificate);
  }
  record["carried_certificates"] = CertificateRecords(carried);
}

// The certificate of the signed data that a dbx entry names, as the crypto service matches it.
json NamedCertificate(const AuthenticodeSignedData* parsed, const Bytes& entry) {
  if (parsed == nullptr) return nullptr;
  const std::optional<AuthenticodeSignedData::ForbiddenCertificate> named = parsed->NamedBy(entry.data(), entry.size());
  ERR_clear_error();
  if (!named) return nullptr;
  json record = CertificateRecord(named->certificate);
  record["signer_index"] = named->signer ? json(*named->signer) : json(nullptr);
  return record;
}

std::string CertificateLine(const json& certificate) {
  return certificate["subject"].get<std::string>() + " (issuer " + certificate["issuer"].get<std::string>() +
         ", SHA-256 " + certificate["sha256_fingerprint"].get<std::string>() + ")";
}

// Gives the driver's own wording for a failure code, or an empty string for a code without text.
std::string DriverWords(UINT32 code) {
  const CHAR16* text = VerificationFailureText(code);
  return text != nullptr ? Utf8FromUtf16(text) : std::string();
}

}  // namespace

// The signatures in the order the driver asked about them, each by where its signed data lies.
json SignatureExplanations(const MachineVariables& variables, std::span<const uint8_t> image,
                           const Judgement& judgement) {
  std::vector<uint64_t> order;
  for (size_t i = 0; i < judgement.cryptoRecords.size(); ++i) {
    const std::optional<uint64_t>& offset = judgement.signedDataOffset[i];
    if (judgement.cryptoRecords[i].kind == CryptoCallRecord::Kind::Pkcs7Request && offset &&
        std::find(order.begin(), order.end(), *offset) == order.end()) {
      order.push_back(*offset);
    }
  }
  const bool audit = AuditModeLetItRun(judgement);
  json signatures = json::array();
  for (const uint64_t offset : order) {
    std::vector<const CryptoCallRecord*> calls;
    for (size_t i = 0; i < judgement.cryptoRecords.size(); ++i) {
      if (judgement.signedDataOffset[i] == offset) calls.push_back(&judgement.cryptoRecords[i]);
    }
    // The WIN_CERTIFICATE starts 8 bytes before bare PKCS#7 data, 24 before a GUID-typed one's.
    auto typeAt = [&image](uint64_t at) { return static_cast<uint16_t>(image[at + 6] | (image[at + 7] << 8)); };
    const uint64_t header =
        offset >= 24 && typeAt(offset - 24) == WIN_CERT_TYPE_EFI_GUID &&
                std::memcmp(image.data() + offset - 16, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) == 0
            ? 24
            : 8;
    json record = {{"certificate_entry_offset", offset >= header ? json(offset - header) : json(nullptr)},
                   {"signed_data_offset", offset},
                   {"signed_data_size", calls.front()->signedDataSize},
                   {"digest_algorithm", nullptr}};
    const std::unique_ptr<AuthenticodeSignedData> parsed =
        ParseSignedData(image, offset, calls.front()->signedDataSize);
    AddCertificates(parsed.get(), record);
    bool done = false, askedDb = false;
    const CryptoCallRecord* lastForbiddenMatch = nullptr;
    const CryptoCallRecord* lastForbiddenCall = nullptr;
    const CryptoCallRecord* timestamp = nullptr;
    bool timestampAsked = false;
    json verifying = nullptr;
    for (const CryptoCallRecord* call : calls) {
      switch (call->operation) {
        case P7_OP_DIGEST_ALGORITHM:
          if (call->digestAlgorithm) record["digest_algorithm"] = DigestAlgorithmName(*call->digestAlgorithm);
          break;
        case P7_OP_CHECK_FORBIDDEN:
          lastForbiddenCall = call;
          if (!P7EntryNamesNothing(call->status)) lastForbiddenMatch = call;
          break;
        case P7_OP_TIMESTAMP_TIME:
          timestampAsked = true;
          if (!EFI_ERROR(call->status) && timestamp == nullptr) timestamp = call;
          break;
        case P7_OP_VERIFY_TRUSTED:
          askedDb = true;
          if (!EFI_ERROR(call->status) && verifying.is_null()) {
            verifying = EntryRecord(FindDatabaseEntry(variables.db, false, call->reference.data(), call->reference.size()),
                                    call->reference);
          }
          break;
        case P7_OP_DONE:
          done = true;
          break;
        default:
          break;
      }
    }
    // Outside audit mode a forbidden signature ends the request before its signed data is
    // released; in audit mode the walk of "dbx" stops at the entry that forbids it.
    const bool forbidden =
        lastForbiddenMatch != nullptr && (audit ? lastForbiddenMatch == lastForbiddenCall : !done);
    json dbx = json::array();
    bool digestListed = false;
    for (const CryptoCallRecord* call : calls) {
      if (call->operation != P7_OP_CHECK_FORBIDDEN || P7EntryNamesNothing(call->status)) continue;
      const std::optional<DatabaseEntry> entry =
          FindDatabaseEntry(variables.dbx, true, call->reference.data(), call->reference.size());
      json match = EntryRecord(entry, call->reference);
      if (!EFI_ERROR(call->status)) match["names"] = NamedCertificate(parsed.get(), call->reference);
      if (EFI_ERROR(call->status)) {
        match["verdict"] = "the crypto service could not answer (" + StatusText(call->status) + "): counted as forbidden";
      } else if (entry && ToBeSignedHashSize(entry->type) != 0 &&
                 call->reference.size() >= ToBeSignedHashSize(entry->type) + sizeof(EFI_TIME)) {
        const uint64_t hashSize = ToBeSignedHashSize(entry->type);
        match["data"] = HexBytes(call->reference.data(), hashSize);
        EFI_TIME revocation;
        std::memcpy(&revocation, call->reference.data() + hashSize, sizeof revocation);
        UINT64 revokedAt = 0;
        if (EFI_ERROR(EfiTimeToSeconds(revocation, &revokedAt)) || revokedAt == 0) {
          match["revocation_time"] = nullptr;
          match["verdict"] = "revoked: the entry has no revocation time";
        } else {
          match["revocation_time"] = UtcText(static_cast<int64_t>(revokedAt));
          match["timestamp_time"] = timestamp ? json(UtcText(static_cast<int64_t>(timestamp->sizeCell.value_or(0)))) : json(nullptr);
          const bool decided = forbidden && call == lastForbiddenMatch;
          if (!timestampAsked || (decided && timestamp == nullptr)) {
            match["verdict"] = "revoked: no timestamp on the signature is trusted by dbt";
          } else if (decided) {
            match["verdict"] = "revoked: the timestamp is not before the revocation";
          } else {
            match["verdict"] = "not revoked: the timestamp is before the revocation";
          }
        }
      } else {
        match["verdict"] = "forbidden";
        digestListed = digestListed || (entry && !CompareGuid(entry->type, EFI_CERT_X509_GUID));
      }
      dbx.push_back(std::move(match));
    }
    record["dbx_matches"] = std::move(dbx);
    record["forbidden"] = forbidden;
    record["verifying_db_entry"] = verifying;
    const bool passedOver =
      calls.front()->operation == P7_OP_DIGEST_ALGORITHM && P7SignaturePassedOver(calls.front()->status);
    bool checked = askedDb || done;
    for (const CryptoCallRecord* call : calls) checked = checked || call->operation == P7_OP_CHECK_FORBIDDEN;
    if (passedOver) {
      record["outcome"] = "passed_over";
      record["rule"] = "passed over: the crypto service cannot read this signed data or knows no such digest algorithm";
    } else if (forbidden) {
      record["outcome"] = "forbidden";
      record["rule"] = DriverWords(digestListed ? EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
    } else if (!verifying.is_null()) {
      record["outcome"] = "verified";
      record["rule"] = "verified by a db entry";
    } else if (askedDb) {
      record["outcome"] = "not_found";
      record["rule"] = DriverWords(EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND);
    } else if (!checked) {
      record["outcome"] = "not_checked";
      record["rule"] = "not checked against dbx or db: the request ended first, as the image's verdict says";
    } else {
      record["outcome"] = "db_not_asked";
      record["rule"] = "not forbidden; db was not asked (an earlier signature was verified, or db has no certificate)";
    }
    signatures.push_back(std::move(record));
  }
  return signatures;
}

std::optional<uint64_t> UnreadableDbxListOffset(const MachineVariables& variables) {
  if (!variables.dbx) return std::nullopt;
  SignatureListWalk walk(variables.dbx->data.data(), variables.dbx->data.size(), true);
  SignatureListView list;
  while (walk.Next(&list)) {
  }
  return walk.EndedAtMalformedList() ? std::optional<uint64_t>(walk.ListOffset()) : std::nullopt;
}

// The image digests the driver computed, and where each is listed.
json DigestExplanations(const MachineVariables& variables, const Judgement& judgement) {
  struct Kind {
    const EFI_GUID* algorithm;
    const EFI_GUID* listType;
    const char* name;
  };
  const Kind kinds[] = {{&EFI_HASH_ALGORITHM_SHA1_GUID, &EFI_CERT_SHA1_GUID, "SHA-1"},
                        {&EFI_HASH_ALGORITHM_SHA256_GUID, &EFI_CERT_SHA256_GUID, "SHA-256"},
                        {&EFI_HASH_ALGORITHM_SHA384_GUID, &EFI_CERT_SHA384_GUID, "SHA-384"},
                        {&EFI_HASH_ALGORITHM_SHA512_GUID, &EFI_CERT_SHA512_GUID, "SHA-512"}};
  json digests = json::array();
  for (const CryptoCallRecord& call : judgement.cryptoRecords) {
    if (call.kind != CryptoCallRecord::Kind::HashRegions || call.digest.empty()) continue;
    const Kind* kind = nullptr;
    for (const Kind& candidate : kinds) {
      if (CompareGuid(*candidate.algorithm, call.algorithm)) kind = &candidate;
    }
    if (kind == nullptr) continue;
    const std::string hex = HexBytes(call.digest.data(), call.digest.size());
    bool seen = false;
    for (const json& digest : digests) seen = seen || (digest["algorithm"] == kind->name && digest["digest"] == hex);
    if (seen) continue;
    json record = {{"algorithm", kind->name}, {"digest", hex}};
    for (const char* name : {"dbx", "db"}) {
      const bool forbidden = std::string(name) == "dbx";
      const std::optional<MachineVariable>& variable = forbidden ? variables.dbx : variables.db;
      const std::optional<DatabaseEntry> entry =
          FindDatabaseEntry(variable, forbidden, call.digest.data(), call.digest.size(), kind->listType);
      record[name] = entry ? json({{"list_type", GuidName(entry->type)}, {"offset", entry->offset}}) : json(nullptr);
    }
    digests.push_back(std::move(record));
  }
  return digests;
}

void PrintExplanation(const json& image, std::ostream& out) {
  const json& signatures = image["signatures"];
  for (size_t i = 0; i < signatures.size(); ++i) {
    const json& signature = signatures[i];
    out << "  signature " << i + 1 << " (certificate-table entry at offset ";
    if (signature["certificate_entry_offset"].is_null()) {
      out << "?";
    } else {
      out << HexText(signature["certificate_entry_offset"].get<uint64_t>());
    }
    out << "): digest "
        << (signature["digest_algorithm"].is_null() ? std::string("unknown") : signature["digest_algorithm"].get<std::string>())
        << "\n";
    const json& chains = signature["signer_chains"];
    for (size_t s = 0; s < chains.size(); ++s) {
      const std::string signer = chains.size() == 1 ? "signer: " : "signer " + std::to_string(s + 1) + ": ";
      for (size_t c = 0; c < chains[s].size(); ++c) {
        out << "    " << (c == 0 ? signer : "issued by: ") << CertificateLine(chains[s][c]) << "\n";
      }
    }
    for (const json& certificate : signature["carried_certificates"]) {
      out << "    also carries: " << CertificateLine(certificate) << "\n";
    }
    for (const json& match : signature["dbx_matches"]) {
      out << "    dbx: ";
      if (match["list_type"].is_null()) {
        out << "an entry not found in the dbx given";
      } else {
        out << match["list_type"].get<std::string>() << " entry at offset " << HexText(match["offset"].get<uint64_t>());
      }
      out << ", " << (match.contains("subject") ? match["subject"].get<std::string>() : match["data"].get<std::string>());
      if (match.contains("revocation_time") && !match["revocation_time"].is_null()) {
        out << ", revoked from " << match["revocation_time"].get<std::string>() << ", timestamp "
            << (match["timestamp_time"].is_null() ? std::string("none trusted") : match["timestamp_time"].get<std::string>());
      }
      out << ": " << match["verdict"].get<std::string>() << "\n";
    }
    const json& verifying = signature["verifying_db_entry"];
    if (!verifying.is_null()) {
      out << "    db: verified by ";
      if (verifying["list_type"].is_null()) {
        out << "an entry not found in the db given";
      } else {
        out << verifying["list_type"].get<std::string>() << " entry at offset " << HexText(verifying["offset"].get<uint64_t>());
      }
      if (verifying.contains("subject")) out << ", " << verifying["subject"].get<std::string>();
      out << "\n";
    }
    out << "    verdict: " << signature["rule"].get<std::string>() << "\n";
  }
  for (const json& digest : image["digests"]) {
    out << "  image digest " << digest["algorithm"].get<std::string>() << " " << digest["digest"].get<std::string>() << ": ";
    bool listed = false;
    for (const char* name : {"dbx", "db"}) {
      if (digest[name].is_null()) continue;
      out << (listed ? ", " : "") << "listed in " << name << " (" << digest[name]["list_type"].get<std::string>()
          << " entry at offset " << HexText(digest[name]["offset"].get<uint64_t>()) << ")";
      listed = true;
    }
    out << (listed ? "" : "listed in neither dbx nor db") << "\n";
  }
}


}  // namespace imagegate
