// SPDX-License-Identifier: MIT
#include "certificate_validity.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

#include "report_text.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

constexpr std::time_t FLAG_AHEAD = 365 * 24 * 60 * 60;

std::string IsoTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

json CertificateValidity(const uint8_t* der, size_t size, std::time_t now) {
  const unsigned char* at = der;
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
  if (certificate == nullptr) {
    ERR_clear_error();
    return json{{"subject", "(not a DER X.509 certificate)"}};
  }
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
  const char* expiry = ASN1_TIME_cmp_time_t(notAfter, now) < 0                 ? "expired"
                       : ASN1_TIME_cmp_time_t(notAfter, now + FLAG_AHEAD) < 0 ? "expires within a year"
                       : ASN1_TIME_cmp_time_t(notBefore, now) > 0             ? "not yet valid"
                                                                              : "valid";
  json record = {{"subject", CertificateNameText(X509_get_subject_name(certificate))},
                 {"not_before", IsoTime(notBefore)},
                 {"not_after", IsoTime(notAfter)},
                 {"expiry", expiry}};
  X509_free(certificate);
  return record;
}

}  // namespace imagegate
