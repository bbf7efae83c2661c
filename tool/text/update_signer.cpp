// SPDX-License-Identifier: MIT
#include "update_signer.hpp"

#include <openssl/x509.h>

#include "report_text.hpp"

namespace imagegate {

nlohmann::ordered_json UpdateSignerRecord(const AuthenticatedUpdate& update) {
  const std::optional<std::vector<uint8_t>> der = UpdateSignerCertificate(update);
  if (!der) return nullptr;
  const unsigned char* at = der->data();
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der->size()));
  if (certificate == nullptr) return nullptr;
  nlohmann::ordered_json record = {{"subject", CertificateNameText(X509_get_subject_name(certificate))},
                                   {"issuer", CertificateNameText(X509_get_issuer_name(certificate))}};
  X509_free(certificate);
  return record;
}

}  // namespace imagegate
