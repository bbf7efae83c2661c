// SPDX-License-Identifier: MIT
// The explanation is read from the crypto-service calls the driver made, in order: each
// signature by where its signed data lies, each image digest by the regions it hashed.
#include "explanation.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/crypto/authenticode_signed_data.hpp"
#include "driver/include/crypto_service.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/fixed_size_entries.hpp"
#include "driver/verify/revocation_time.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "image_kind.hpp"
#include "tool/text/report_text.hpp"

namespace imagegate {
namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> DataOf(const std::optional<MachineVariable>& variable) {
  return variable ? std::span<const uint8_t>(variable->data) : std::span<const uint8_t>();
}

EntryMatch MatchIn(std::span<const uint8_t> database, bool forbiddenDatabase, const Bytes& data) {
  EntryMatch match{FindDatabaseEntry(database, forbiddenDatabase, data), data, std::nullopt};
  if (match.entry && CompareGuid(match.entry->type, EFI_CERT_X509_GUID)) {
    match.subject = CertificateSubject(data.data(), data.size()).value_or("");
  }
  return match;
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

CertificateFacts FactsOf(X509* certificate) {
  unsigned char fingerprint[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), fingerprint, &length);
  return {CertificateNameText(X509_get_subject_name(certificate)), CertificateNameText(X509_get_issuer_name(certificate)),
          HexBytes(fingerprint, length)};
}

std::vector<CertificateFacts> FactsOf(const std::vector<X509*>& certificates) {
  std::vector<CertificateFacts> facts;
  for (X509* certificate : certificates) facts.push_back(FactsOf(certificate));
  return facts;
}

std::unique_ptr<AuthenticodeSignedData> ParseSignedData(std::span<const uint8_t> image, uint64_t offset,
                                                        uint64_t size) {
  if (offset > image.size() || size > image.size() - offset) return nullptr;
  std::unique_ptr<AuthenticodeSignedData> parsed = AuthenticodeSignedData::Parse(image.data() + offset, size);
  ERR_clear_error();
  return parsed;
}

// Every signer's chain, and the certificates the signed data carries outside all of them.
void AddCertificates(const AuthenticodeSignedData* parsed, SignatureExplanation& signature) {
  if (parsed == nullptr) return;
  const std::vector<std::vector<X509*>> chains = parsed->SignerChains();
  for (const std::vector<X509*>& chain : chains) signature.signerChains.push_back(FactsOf(chain));
  std::vector<X509*> carried;
  for (X509* certificate : parsed->OtherCertificates()) {
    bool inChain = false;
    for (const std::vector<X509*>& chain : chains) {
      inChain = inChain || std::find(chain.begin(), chain.end(), certificate) != chain.end();
    }
    if (!inChain) carried.push_back(certificate);
  }
  signature.carriedCertificates = FactsOf(carried);
}

// The certificate of the signed data that a dbx entry names, as the crypto service matches it.
std::optional<NamedCertificate> CertificateNamedBy(const AuthenticodeSignedData* parsed, const Bytes& entry) {
  if (parsed == nullptr) return std::nullopt;
  const std::optional<AuthenticodeSignedData::ForbiddenCertificate> named = parsed->NamedBy(entry.data(), entry.size());
  ERR_clear_error();
  if (!named) return std::nullopt;
  return NamedCertificate{FactsOf(named->certificate), named->signer};
}

// The WIN_CERTIFICATE starts 8 bytes before bare PKCS#7 data, 24 before a GUID-typed one's.
std::optional<uint64_t> CertificateEntryOffset(std::span<const uint8_t> image, uint64_t offset) {
  auto typeAt = [&image](uint64_t at) { return static_cast<uint16_t>(image[at + 6] | (image[at + 7] << 8)); };
  const uint64_t header =
      offset >= 24 && typeAt(offset - 24) == WIN_CERT_TYPE_EFI_GUID &&
              std::memcmp(image.data() + offset - 16, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) == 0
          ? 24
          : 8;
  return offset >= header ? std::optional<uint64_t>(offset - header) : std::nullopt;
}

struct SignatureCalls {
  const CryptoCallRecord* lastForbiddenMatch = nullptr;
  const CryptoCallRecord* lastForbiddenCall = nullptr;
  const CryptoCallRecord* timestamp = nullptr;  // the first the service answered
  bool askedDb = false;
  bool done = false;
};

// What one dbx match decides: a to-be-signed hash entry by the driver's revocation-time rule,
// against the timestamp the driver was answered.
DbxMatch JudgeMatch(const CryptoCallRecord& call, const SignatureCalls& calls, std::span<const uint8_t> dbx,
                    const AuthenticodeSignedData* parsed) {
  DbxMatch match;
  match.match = MatchIn(dbx, true, call.reference);
  match.status = call.status;
  if (EFI_ERROR(call.status)) {
    match.verdict = DbxVerdict::CouldNotAnswer;
    return match;
  }
  match.names = CertificateNamedBy(parsed, call.reference);
  const uint64_t hashSize = match.match.entry ? ToBeSignedHashSize(match.match.entry->type) : 0;
  if (hashSize == 0 || call.reference.size() < hashSize + sizeof(EFI_TIME)) {
    match.verdict = DbxVerdict::Forbidden;
    return match;
  }
  UINT64 revokedAt = 0;
  const bool timed =
      EntryRevocationTime(match.match.entry->type, call.reference.data(), call.reference.size(), &revokedAt);
  match.match.data.resize(hashSize);
  if (!timed) {
    match.verdict = DbxVerdict::RevokedWithoutTime;
    return match;
  }
  match.revokedAt = static_cast<int64_t>(revokedAt);
  const bool timestampVerified = calls.timestamp != nullptr;
  const INT64 signingTime = timestampVerified ? static_cast<INT64>(calls.timestamp->sizeCell.value_or(0)) : 0;
  if (timestampVerified) match.timestampAt = signingTime;
  if (!RevokesDespiteTimestamp(revokedAt, timestampVerified, signingTime)) {
    match.verdict = DbxVerdict::NotRevoked;
  } else {
    match.verdict = timestampVerified ? DbxVerdict::RevokedNotBefore : DbxVerdict::RevokedUntimestamped;
  }
  return match;
}

SignatureOutcome OutcomeOf(const SignatureExplanation& signature, const std::vector<const CryptoCallRecord*>& requests,
                           const SignatureCalls& calls) {
  const CryptoCallRecord& first = *requests.front();
  if (first.operation == P7_OP_DIGEST_ALGORITHM && P7SignaturePassedOver(first.status)) {
    return SignatureOutcome::PassedOver;
  }
  if (signature.forbidden) return SignatureOutcome::Forbidden;
  if (signature.verifyingDbEntry) return SignatureOutcome::Verified;
  if (calls.askedDb) return SignatureOutcome::NotFound;
  if (calls.lastForbiddenCall == nullptr && !calls.done) return SignatureOutcome::NotChecked;
  return SignatureOutcome::DbNotAsked;
}

SignatureExplanation ExplainSignature(const MachineVariables& variables, std::span<const uint8_t> image,
                                      uint64_t offset, const std::vector<const CryptoCallRecord*>& requests,
                                      bool audit) {
  SignatureExplanation signature;
  signature.certificateEntryOffset = CertificateEntryOffset(image, offset);
  signature.signedDataOffset = offset;
  signature.signedDataSize = requests.front()->signedDataSize;
  const std::unique_ptr<AuthenticodeSignedData> parsed = ParseSignedData(image, offset, signature.signedDataSize);
  AddCertificates(parsed.get(), signature);
  SignatureCalls calls;
  for (const CryptoCallRecord* call : requests) {
    switch (call->operation) {
      case P7_OP_DIGEST_ALGORITHM:
        if (call->digestAlgorithm) signature.digestAlgorithm = DigestAlgorithmName(*call->digestAlgorithm);
        break;
      case P7_OP_CHECK_FORBIDDEN:
        calls.lastForbiddenCall = call;
        if (!P7EntryNamesNothing(call->status)) calls.lastForbiddenMatch = call;
        break;
      case P7_OP_TIMESTAMP_TIME:
        if (!EFI_ERROR(call->status) && calls.timestamp == nullptr) calls.timestamp = call;
        break;
      case P7_OP_VERIFY_TRUSTED:
        calls.askedDb = true;
        if (!EFI_ERROR(call->status) && !signature.verifyingDbEntry) {
          signature.verifyingDbEntry = MatchIn(DataOf(variables.db), false, call->reference);
        }
        break;
      case P7_OP_DONE:
        calls.done = true;
        break;
      default:
        break;
    }
  }
  // Outside audit mode a forbidden signature ends the request before its signed data is
  // released; in audit mode the walk of "dbx" stops at the entry that forbids it.
  signature.forbidden =
      calls.lastForbiddenMatch != nullptr &&
      (audit ? calls.lastForbiddenMatch == calls.lastForbiddenCall : !calls.done);
  for (const CryptoCallRecord* call : requests) {
    if (call->operation != P7_OP_CHECK_FORBIDDEN || P7EntryNamesNothing(call->status)) continue;
    DbxMatch match = JudgeMatch(*call, calls, DataOf(variables.dbx), parsed.get());
    signature.forbiddenByDigestEntry =
        signature.forbiddenByDigestEntry || (match.verdict == DbxVerdict::Forbidden && match.match.entry &&
                                             !CompareGuid(match.match.entry->type, EFI_CERT_X509_GUID));
    signature.dbxMatches.push_back(std::move(match));
  }
  signature.outcome = OutcomeOf(signature, requests, calls);
  return signature;
}

// The image digests the driver computed, each once, and where each is listed.
std::vector<DigestExplanation> ExplainDigests(const MachineVariables& variables, const Judgement& judgement) {
  struct Kind {
    const EFI_GUID* algorithm;
    const EFI_GUID* listType;
    const char* name;
  };
  static const Kind kinds[] = {{&EFI_HASH_ALGORITHM_SHA1_GUID, &EFI_CERT_SHA1_GUID, "SHA-1"},
                               {&EFI_HASH_ALGORITHM_SHA256_GUID, &EFI_CERT_SHA256_GUID, "SHA-256"},
                               {&EFI_HASH_ALGORITHM_SHA384_GUID, &EFI_CERT_SHA384_GUID, "SHA-384"},
                               {&EFI_HASH_ALGORITHM_SHA512_GUID, &EFI_CERT_SHA512_GUID, "SHA-512"}};
  std::vector<DigestExplanation> digests;
  for (const CryptoCallRecord& call : judgement.cryptoRecords) {
    if (call.kind != CryptoCallRecord::Kind::HashRegions || call.digest.empty()) continue;
    const Kind* kind = nullptr;
    for (const Kind& candidate : kinds) {
      if (CompareGuid(*candidate.algorithm, call.algorithm)) kind = &candidate;
    }
    if (kind == nullptr) continue;
    const bool seen = std::any_of(digests.begin(), digests.end(), [&](const DigestExplanation& digest) {
      return std::strcmp(digest.algorithm, kind->name) == 0 && digest.digest == call.digest;
    });
    if (seen) continue;
    digests.push_back({kind->name, call.digest,
                       FindDatabaseEntry(DataOf(variables.dbx), true, call.digest, kind->listType),
                       FindDatabaseEntry(DataOf(variables.db), false, call.digest, kind->listType)});
  }
  return digests;
}

}  // namespace

std::optional<uint64_t> UnreadableDbxListOffset(const MachineVariables& variables) {
  if (!variables.dbx) return std::nullopt;
  SignatureListWalk walk(variables.dbx->data.data(), variables.dbx->data.size(), true);
  SignatureListView list;
  while (walk.Next(&list)) {
  }
  return walk.EndedAtMalformedList() ? std::optional<uint64_t>(walk.ListOffset()) : std::nullopt;
}

Explanation Explain(const MachineVariables& variables, std::span<const uint8_t> image, const Judgement& judgement) {
  Explanation explanation;
  // The signatures in the order the driver asked about them, each by where its signed data lies.
  std::vector<uint64_t> order;
  for (size_t i = 0; i < judgement.cryptoRecords.size(); ++i) {
    const std::optional<uint64_t>& offset = judgement.signedDataOffset[i];
    if (judgement.cryptoRecords[i].kind == CryptoCallRecord::Kind::Pkcs7Request && offset &&
        std::find(order.begin(), order.end(), *offset) == order.end()) {
      order.push_back(*offset);
    }
  }
  for (const uint64_t offset : order) {
    std::vector<const CryptoCallRecord*> requests;
    for (size_t i = 0; i < judgement.cryptoRecords.size(); ++i) {
      if (judgement.signedDataOffset[i] == offset) requests.push_back(&judgement.cryptoRecords[i]);
    }
    explanation.signatures.push_back(ExplainSignature(variables, image, offset, requests, AuditModeLetItRun(judgement)));
  }
  explanation.digests = ExplainDigests(variables, judgement);
  explanation.fault = judgement.fault;
  explanation.machine = ImageMachine(image);
  explanation.unreadableDbxAt = UnreadableDbxListOffset(variables);
  return explanation;
}

}  // namespace imagegate
