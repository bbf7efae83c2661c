// SPDX-License-Identifier: MIT
// What the driver did for one image, as typed records: for each signature and each image digest,
// what it asked the crypto service and what it was answered, matched back to the entries of the
// databases. Built once from the driver's records; the JSON, the text and the cause of a refusal
// are all written from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database_lookup.hpp"
#include "driver/verify/image_fault.hpp"
#include "image_judgement.hpp"

namespace imagegate {

struct CertificateFacts {
  std::string subject;
  std::string issuer;
  std::string sha256Fingerprint;  // hex
};

// The bytes the driver asked about and the database entry that holds them, when one does.
struct EntryMatch {
  std::optional<DatabaseEntry> entry;
  std::vector<uint8_t> data;            // shown: a to-be-signed hash entry shows its hash only
  std::optional<std::string> subject;   // for an EFI_CERT_X509_GUID entry
};

enum class DbxVerdict {
  CouldNotAnswer,           // the crypto service failed: counted as forbidden
  Forbidden,                // a certificate or digest entry
  RevokedWithoutTime,       // a to-be-signed hash entry with no revocation time
  RevokedUntimestamped,     // no timestamp trusted by dbt
  RevokedNotBefore,         // the timestamp is not before the revocation
  NotRevoked,               // the timestamp is before the revocation
};

// A certificate of the signed data that a dbx entry names; signerIndex is the signer whose chain
// holds or reaches it, nothing for a certificate carried outside every chain.
struct NamedCertificate {
  CertificateFacts certificate;
  std::optional<size_t> signerIndex;
};

struct DbxMatch {
  EntryMatch match;
  DbxVerdict verdict = DbxVerdict::Forbidden;
  EFI_STATUS status = EFI_SUCCESS;           // the crypto service's answer
  std::optional<NamedCertificate> names;     // asked unless the service could not answer
  std::optional<int64_t> revokedAt;          // seconds, for a to-be-signed hash entry with a time
  std::optional<int64_t> timestampAt;        // the trusted timestamp, when there is one
};

enum class SignatureOutcome { PassedOver, Forbidden, Verified, NotFound, NotChecked, DbNotAsked };

struct SignatureExplanation {
  std::optional<uint64_t> certificateEntryOffset;
  uint64_t signedDataOffset = 0;
  uint64_t signedDataSize = 0;
  const char* digestAlgorithm = nullptr;  // nothing when the driver was not told it
  std::vector<std::vector<CertificateFacts>> signerChains;
  std::vector<CertificateFacts> carriedCertificates;
  std::vector<DbxMatch> dbxMatches;
  bool forbidden = false;
  bool forbiddenByDigestEntry = false;  // a forbidding entry that is neither a certificate nor its hash
  std::optional<EntryMatch> verifyingDbEntry;
  SignatureOutcome outcome = SignatureOutcome::NotChecked;
};

struct DigestExplanation {
  const char* algorithm = "";
  std::vector<uint8_t> digest;
  std::optional<DatabaseEntry> dbx, db;
};

struct Explanation {
  std::vector<SignatureExplanation> signatures;
  std::vector<DigestExplanation> digests;
  std::optional<ImageFaultTableRecord> fault;  // what stopped the driver reading the image
  std::optional<uint16_t> machine;             // the image's machine type, when its header holds one
  // The offset of the list that makes "dbx" unreadable to the driver, which then forbids every
  // signature and digest.
  std::optional<uint64_t> unreadableDbxAt;
};

Explanation Explain(const MachineVariables& variables, std::span<const uint8_t> image, const Judgement& judgement);

// The offset of the list that ends the driver's walk of the "dbx" given; nothing when it reaches the end.
std::optional<uint64_t> UnreadableDbxListOffset(const MachineVariables& variables);

}  // namespace imagegate
