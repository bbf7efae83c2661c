// SPDX-License-Identifier: MIT
#include "added_entries.hpp"

#include <map>
#include <optional>

#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "guid_names.hpp"
#include "report_text.hpp"

namespace imagegate {

using json = nlohmann::ordered_json;

nlohmann::ordered_json AddedSummary(const std::vector<uint8_t>& added) {
  json adds = json::array();
  std::map<std::string, uint64_t> counts;
  std::vector<std::string> order;
  SignatureListWalk walk(added.data(), added.size());
  SignatureListView view;
  while (walk.Next(&view)) {
    const std::string type = GuidName(view.SignatureType);
    if (CompareGuid(view.SignatureType, EFI_CERT_X509_GUID)) {
      for (UINT64 index = 0; index < view.Count; ++index) {
        const UINT64 at = view.FirstEntryOffset + index * view.SignatureSize + sizeof(EFI_SIGNATURE_DATA);
        const std::optional<std::string> subject = CertificateSubject(added.data() + at, view.SignatureSize - sizeof(EFI_SIGNATURE_DATA));
        adds.push_back({{"list_type", type}, {"subject", subject ? json(*subject) : json(nullptr)}});
      }
      continue;
    }
    if (!counts.count(type)) order.push_back(type);
    counts[type] += view.Count;
  }
  for (const std::string& type : order) adds.push_back({{"list_type", type}, {"count", counts[type]}});
  return adds;
}

std::string AddedText(const nlohmann::ordered_json& adds) {
  static const std::pair<const char*, const char*> NAMES[] = {
      {"EFI_CERT_SHA1_GUID", "SHA-1 digest"},           {"EFI_CERT_SHA256_GUID", "SHA-256 digest"},
      {"EFI_CERT_SHA384_GUID", "SHA-384 digest"},       {"EFI_CERT_SHA512_GUID", "SHA-512 digest"},
      {"EFI_CERT_X509_SHA256_GUID", "SHA-256 certificate TBS hash"},
      {"EFI_CERT_X509_SHA384_GUID", "SHA-384 certificate TBS hash"},
      {"EFI_CERT_X509_SHA512_GUID", "SHA-512 certificate TBS hash"}};
  std::vector<std::string> parts;
  for (const json& add : adds) {
    if (add.contains("subject")) {
      parts.push_back(add["subject"].is_string() ? add["subject"].get<std::string>() : "a certificate that is not DER X.509");
      continue;
    }
    const uint64_t count = add["count"].get<uint64_t>();
    std::string name = add["list_type"].get<std::string>() + " entr" + (count == 1 ? "y" : "ies");
    for (const auto& [type, words] : NAMES) {
      if (add["list_type"] == type) name = std::string(words) + (count == 1 ? "" : "s");
    }
    parts.push_back(std::to_string(count) + " " + name);
  }
  if (parts.empty()) return "nothing new";
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

}  // namespace imagegate
