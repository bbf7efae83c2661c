// SPDX-License-Identifier: MIT

#include "explanation_text.hpp"

#include "explanation_words.hpp"
#include "tool/text/guid_names.hpp"
#include "platform/inputs/hex_text.hpp"
#include "tool/text/report_text.hpp"

namespace imagegate {
namespace {

std::string CertificateLine(const CertificateFacts& certificate) {
  return certificate.subject + " (issuer " + certificate.issuer + ", SHA-256 " + certificate.sha256Fingerprint + ")";
}

std::string EntryPlace(const std::optional<DatabaseEntry>& entry, const char* database) {
  if (!entry) return std::string("an entry not found in the ") + database + " given";
  return GuidName(entry->type) + " entry at offset " + HexText(entry->offset);
}

void PrintSignature(const SignatureExplanation& signature, size_t number, std::ostream& out) {
  out << "  signature " << number << " (certificate-table entry at offset "
      << (signature.certificateEntryOffset ? HexText(*signature.certificateEntryOffset) : std::string("?"))
      << "): digest " << (signature.digestAlgorithm ? signature.digestAlgorithm : "unknown") << "\n";
  const auto& chains = signature.signerChains;
  for (size_t s = 0; s < chains.size(); ++s) {
    const std::string signer = chains.size() == 1 ? "signer: " : "signer " + std::to_string(s + 1) + ": ";
    for (size_t c = 0; c < chains[s].size(); ++c) {
      out << "    " << (c == 0 ? signer : "issued by: ") << CertificateLine(chains[s][c]) << "\n";
    }
  }
  for (const CertificateFacts& certificate : signature.carriedCertificates) {
    out << "    also carries: " << CertificateLine(certificate) << "\n";
  }
  for (const DbxMatch& match : signature.dbxMatches) {
    out << "    dbx: " << EntryPlace(match.match.entry, "dbx") << ", "
        << (match.match.subject ? *match.match.subject : HexBytes(match.match.data.data(), match.match.data.size()));
    if (match.revokedAt) {
      out << ", revoked from " << UtcText(*match.revokedAt) << ", timestamp "
          << (match.timestampAt ? UtcText(*match.timestampAt) : std::string("none trusted"));
    }
    out << ": " << DbxVerdictText(match) << "\n";
  }
  if (const std::optional<EntryMatch>& verifying = signature.verifyingDbEntry) {
    out << "    db: verified by " << EntryPlace(verifying->entry, "db");
    if (verifying->subject) out << ", " << *verifying->subject;
    out << "\n";
  }
  out << "    verdict: " << OutcomeRule(signature) << "\n";
}

}  // namespace

void PrintExplanation(const Explanation& explanation, std::ostream& out) {
  for (size_t i = 0; i < explanation.signatures.size(); ++i) PrintSignature(explanation.signatures[i], i + 1, out);
  for (const DigestExplanation& digest : explanation.digests) {
    out << "  image digest " << digest.algorithm << " " << HexBytes(digest.digest.data(), digest.digest.size()) << ": ";
    bool listed = false;
    for (const auto& [name, entry] : {std::pair{"dbx", &digest.dbx}, std::pair{"db", &digest.db}}) {
      if (!*entry) continue;
      out << (listed ? ", " : "") << "listed in " << name << " (" << GuidName((*entry)->type) << " entry at offset "
          << HexText((*entry)->offset) << ")";
      listed = true;
    }
    out << (listed ? "" : "listed in neither dbx nor db") << "\n";
  }
}

}  // namespace imagegate
