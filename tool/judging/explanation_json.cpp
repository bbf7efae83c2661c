// SPDX-License-Identifier: MIT

#include "explanation_json.hpp"

#include "explanation_words.hpp"
#include "tool/text/guid_names.hpp"
#include "tool/text/report_text.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

json CertificateJson(const CertificateFacts& certificate) {
  return {{"subject", certificate.subject},
          {"issuer", certificate.issuer},
          {"sha256_fingerprint", certificate.sha256Fingerprint}};
}

json CertificatesJson(const std::vector<CertificateFacts>& certificates) {
  json records = json::array();
  for (const CertificateFacts& certificate : certificates) records.push_back(CertificateJson(certificate));
  return records;
}

json EntryMatchJson(const EntryMatch& match) {
  json record = {{"list_type", match.entry ? json(GuidName(match.entry->type)) : json(nullptr)},
                 {"offset", match.entry ? json(match.entry->offset) : json(nullptr)},
                 {"data", HexBytes(match.data.data(), match.data.size())}};
  if (match.subject) record["subject"] = *match.subject;
  return record;
}

json DbxMatchJson(const DbxMatch& match) {
  json record = EntryMatchJson(match.match);
  if (match.verdict != DbxVerdict::CouldNotAnswer) {
    json named = nullptr;
    if (match.names) {
      named = CertificateJson(match.names->certificate);
      named["signer_index"] = match.names->signerIndex ? json(*match.names->signerIndex) : json(nullptr);
    }
    record["names"] = std::move(named);
  }
  if (match.verdict == DbxVerdict::RevokedWithoutTime) record["revocation_time"] = nullptr;
  if (match.revokedAt) {
    record["revocation_time"] = UtcText(*match.revokedAt);
    record["timestamp_time"] = match.timestampAt ? json(UtcText(*match.timestampAt)) : json(nullptr);
  }
  record["verdict"] = DbxVerdictText(match);
  return record;
}

json SignatureJson(const SignatureExplanation& signature) {
  json record = {{"certificate_entry_offset",
                  signature.certificateEntryOffset ? json(*signature.certificateEntryOffset) : json(nullptr)},
                 {"signed_data_offset", signature.signedDataOffset},
                 {"signed_data_size", signature.signedDataSize},
                 {"digest_algorithm", signature.digestAlgorithm ? json(signature.digestAlgorithm) : json(nullptr)}};
  json chains = json::array();
  for (const std::vector<CertificateFacts>& chain : signature.signerChains) chains.push_back(CertificatesJson(chain));
  record["signer_chain"] = chains.empty() ? json::array() : chains[0];
  record["signer_chains"] = std::move(chains);
  record["carried_certificates"] = CertificatesJson(signature.carriedCertificates);
  json matches = json::array();
  for (const DbxMatch& match : signature.dbxMatches) matches.push_back(DbxMatchJson(match));
  record["dbx_matches"] = std::move(matches);
  record["forbidden"] = signature.forbidden;
  record["verifying_db_entry"] = signature.verifyingDbEntry ? EntryMatchJson(*signature.verifyingDbEntry) : json(nullptr);
  record["outcome"] = OutcomeName(signature.outcome);
  record["rule"] = OutcomeRule(signature);
  return record;
}

json ListedJson(const std::optional<DatabaseEntry>& entry) {
  return entry ? json({{"list_type", GuidName(entry->type)}, {"offset", entry->offset}}) : json(nullptr);
}

}  // namespace

json SignaturesJson(const Explanation& explanation) {
  json signatures = json::array();
  for (const SignatureExplanation& signature : explanation.signatures) signatures.push_back(SignatureJson(signature));
  return signatures;
}

json DigestsJson(const Explanation& explanation) {
  json digests = json::array();
  for (const DigestExplanation& digest : explanation.digests) {
    digests.push_back({{"algorithm", digest.algorithm},
                       {"digest", HexBytes(digest.digest.data(), digest.digest.size())},
                       {"dbx", ListedJson(digest.dbx)},
                       {"db", ListedJson(digest.db)}});
  }
  return digests;
}

}  // namespace imagegate
