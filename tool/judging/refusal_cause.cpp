// SPDX-License-Identifier: MIT

#include "refusal_cause.hpp"

#include <algorithm>

#include "explanation_words.hpp"
#include "platform/inputs/hex_text.hpp"
#include "platform/loader/machine_types.hpp"

namespace imagegate {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::string SignerName(const SignatureExplanation& signature) {
  if (signature.signerChains.empty() || signature.signerChains[0].empty()) {
    return "the signer of the signature at " + HexText(signature.signedDataOffset);
  }
  return "signer " + signature.signerChains[0][0].subject;
}

std::string DbxEntryName(const DbxMatch& match) {
  if (!match.match.entry) return "an entry not found in the dbx given";
  std::string name = "the dbx entry at " + HexText(match.match.entry->offset);
  if (match.match.subject) name += " (" + *match.match.subject + ")";
  return name;
}

// What the deciding dbx entry names: the signer whose chain holds or reaches the certificate, or
// a certificate the signature carries outside every signer's chain.
std::string RevokedName(const SignatureExplanation& signature, const DbxMatch& match) {
  if (!match.names) return SignerName(signature);
  if (!match.names->signerIndex) return "certificate " + match.names->certificate.subject + ", carried by the signature,";
  const size_t index = *match.names->signerIndex;
  if (index >= signature.signerChains.size() || signature.signerChains[index].empty()) return SignerName(signature);
  return "signer " + signature.signerChains[index][0].subject;
}

// Why the deciding match revoked, when it says more than "forbidden".
std::string RevocationDetail(const DbxMatch& match) {
  switch (match.verdict) {
    case DbxVerdict::RevokedWithoutTime:
    case DbxVerdict::RevokedUntimestamped:
    case DbxVerdict::RevokedNotBefore: return ": " + DbxVerdictText(match).substr(sizeof "revoked: " - 1);
    case DbxVerdict::CouldNotAnswer: return ": " + DbxVerdictText(match);
    case DbxVerdict::Forbidden:
    case DbxVerdict::NotRevoked: break;
  }
  return "";
}

// The dbx match that forbade the signature: the last one that did not let it pass.
const DbxMatch* DecidingDbxMatch(const SignatureExplanation& signature) {
  const DbxMatch* deciding = nullptr;
  for (const DbxMatch& match : signature.dbxMatches) {
    if (match.verdict != DbxVerdict::NotRevoked) deciding = &match;
  }
  return deciding;
}

std::optional<std::string> Revocation(const SignatureExplanation& signature) {
  const DbxMatch* deciding = DecidingDbxMatch(signature);
  if (deciding == nullptr) return std::nullopt;
  return RevokedName(signature, *deciding) + " is revoked by " + DbxEntryName(*deciding) + RevocationDetail(*deciding);
}

std::optional<std::string> FaultText(const ImageFaultTableRecord& fault, std::optional<uint16_t> machine) {
  const std::string at = HexText(fault.Offset);
  switch (fault.Fault) {
    case IMAGE_FAULT_NOT_AN_IMAGE: return "no PE or TE header the driver can read";
    case IMAGE_FAULT_HEADERS: return "the image's headers contradict each other or the file";
    case IMAGE_FAULT_PAST_END: return "a region the image's headers declare lies past the end of the file";
    case IMAGE_FAULT_MACHINE:
      return "the driver reads no image of machine type " + (machine ? MachineText(*machine) : std::string("?"));
    case IMAGE_FAULT_CERTIFICATE_TABLE: return "the certificate table runs past the end of the file";
    case IMAGE_FAULT_TE_IMAGE: return "a TE image: the driver verifies PE images only";
    case IMAGE_FAULT_ENTRY_PAST_TABLE: return "the certificate-table entry at " + at + " runs past the end of the table";
    case IMAGE_FAULT_ENTRY_TOO_SHORT: return "the certificate-table entry at " + at + " is shorter than its header";
    case IMAGE_FAULT_BYTES_AFTER_LAST_ENTRY:
      return "bytes after the last signature, from " + at + " to the end of the certificate table";
    case IMAGE_FAULT_PADDING_PAST_TABLE:
      return "the certificate-table entry at " + at + ", padded to 8 bytes, runs past the end of the table";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> RefusalCause(const Explanation& explanation) {
  std::vector<std::string> revoked;
  for (const SignatureExplanation& signature : explanation.signatures) {
    if (signature.outcome != SignatureOutcome::Forbidden) continue;
    revoked.push_back(Revocation(signature).value_or(SignerName(signature) + ": " + OutcomeRule(signature)));
  }
  for (const DigestExplanation& digest : explanation.digests) {
    if (!digest.dbx) continue;
    revoked.push_back(std::string("the image's ") + digest.algorithm + " digest is listed in dbx at " +
                      HexText(digest.dbx->offset));
  }
  if (!revoked.empty()) return Joined(revoked);
  if (explanation.fault) {
    if (std::optional<std::string> text = FaultText(*explanation.fault, explanation.machine)) return text;
  }
  // A dbx the driver cannot read forbids whatever it is asked about, with no entry to name: every
  // image whose headers were read is refused, by its digest if not before. Entries before the bad
  // list that name the image were matched, and are named above.
  if (explanation.unreadableDbxAt) {
    return "the dbx list at " + HexText(*explanation.unreadableDbxAt) +
           " is malformed, and a dbx the driver cannot read forbids every signature and digest";
  }
  const bool digestInDb = std::any_of(explanation.digests.begin(), explanation.digests.end(),
                                      [](const DigestExplanation& digest) { return digest.db.has_value(); });
  std::vector<std::string> unverified;
  for (const SignatureExplanation& signature : explanation.signatures) {
    if (signature.outcome == SignatureOutcome::Verified) return std::nullopt;
    if (signature.outcome == SignatureOutcome::NotFound) unverified.push_back("no db entry verifies " + SignerName(signature));
    if (signature.outcome == SignatureOutcome::PassedOver) {
      unverified.push_back("the crypto service cannot read the signature at " + HexText(signature.signedDataOffset));
    }
  }
  if (digestInDb || explanation.digests.empty()) return std::nullopt;
  if (explanation.signatures.empty()) return std::string("no signature, and the image's digest is not in db");
  if (unverified.empty()) return std::nullopt;
  return Joined(unverified) + "; the image's digest is not in db";
}

}  // namespace imagegate
