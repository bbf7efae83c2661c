#include "verdict_cause.hpp"

#include "hex_text.hpp"
#include "machine_types.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// The records must hold the keys read here, since operator[] on a const json does not check for a
// missing one. An empty chain is allowed for: the signature is then named by its offset.
std::string SignerName(const json& signature) {
  const json& chain = signature["signer_chain"];
  return chain.empty() ? std::string("the signer of the signature at ") +
                             HexText(signature["signed_data_offset"].get<uint64_t>())
                       : "signer " + chain[0]["subject"].get<std::string>();
}

std::string DbxEntryName(const json& match) {
  if (match["offset"].is_null()) return "an entry not found in the dbx given";
  std::string name = "the dbx entry at " + HexText(match["offset"].get<uint64_t>());
  if (match.contains("subject")) name += " (" + match["subject"].get<std::string>() + ")";
  return name;
}

// What the deciding dbx entry names: the signer whose chain holds or reaches the certificate, or
// a certificate the signature carries outside every signer's chain.
std::string RevokedName(const json& signature, const json& match) {
  const json& named = match.contains("names") ? match["names"] : json();
  if (!named.is_object()) return SignerName(signature);
  const json& chains = signature["signer_chains"];
  if (named["signer_index"].is_null()) {
    return "certificate " + named["subject"].get<std::string>() + ", carried by the signature,";
  }
  const size_t index = named["signer_index"].get<size_t>();
  if (index >= chains.size() || chains[index].empty()) return SignerName(signature);
  return "signer " + chains[index][0]["subject"].get<std::string>();
}

// The dbx match that forbade the signature: the last one that did not let it pass.
std::optional<std::string> Revocation(const json& signature) {
  const json* deciding = nullptr;
  for (const json& match : signature["dbx_matches"]) {
    if (match["verdict"].get<std::string>().rfind("not revoked", 0) != 0) deciding = &match;
  }
  if (deciding == nullptr) return std::nullopt;
  const std::string verdict = (*deciding)["verdict"].get<std::string>();
  std::string text = RevokedName(signature, *deciding) + " is revoked by " + DbxEntryName(*deciding);
  if (verdict.rfind("revoked: ", 0) == 0) text += ": " + verdict.substr(9);
  if (verdict.rfind("the crypto service", 0) == 0) text += ": " + verdict;
  return text;
}

// An empty result means the fault has no wording here, and RefusalCause then goes on to the
// signatures and digests.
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

std::optional<std::string> RefusalCause(const json& signatures, const json& digests,
                                        const std::optional<ImageFaultTableRecord>& fault,
                                        std::optional<uint16_t> machine, std::optional<uint64_t> unreadableDbxAt) {
  std::vector<std::string> revoked;
  for (const json& signature : signatures) {
    if (signature["outcome"] != "forbidden") continue;
    revoked.push_back(Revocation(signature).value_or(SignerName(signature) + ": " + signature["rule"].get<std::string>()));
  }
  for (const json& digest : digests) {
    if (digest["dbx"].is_null()) continue;
    revoked.push_back("the image's " + digest["algorithm"].get<std::string>() + " digest is listed in dbx at " +
                      HexText(digest["dbx"]["offset"].get<uint64_t>()));
  }
  if (!revoked.empty()) return Joined(revoked);
  if (fault) {
    if (std::optional<std::string> text = FaultText(*fault, machine)) return text;
  }
  // A dbx the driver cannot read forbids whatever it is asked about, with no entry to name: every
  // image whose headers were read is refused, by its digest if not before. Entries before the bad
  // list that name the image were matched, and are named above.
  if (unreadableDbxAt) {
    return "the dbx list at " + HexText(*unreadableDbxAt) +
           " is malformed, and a dbx the driver cannot read forbids every signature and digest";
  }
  bool digestInDb = false;
  for (const json& digest : digests) digestInDb = digestInDb || !digest["db"].is_null();
  std::vector<std::string> unverified;
  for (const json& signature : signatures) {
    if (signature["outcome"] == "verified") return std::nullopt;
    if (signature["outcome"] == "not_found") unverified.push_back("no db entry verifies " + SignerName(signature));
    if (signature["outcome"] == "passed_over") {
      unverified.push_back("the crypto service cannot read the signature at " +
                           HexText(signature["signed_data_offset"].get<uint64_t>()));
    }
  }
  if (digestInDb || digests.empty()) return std::nullopt;
  if (signatures.empty()) return std::string("no signature, and the image's digest is not in db");
  if (unverified.empty()) return std::nullopt;
  return Joined(unverified) + "; the image's digest is not in db";
}

}  // namespace imagegate
