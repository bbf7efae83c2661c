// SPDX-License-Identifier: MIT

#include "report_text.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <map>
#include <string_view>

#include "platform/crypto/crypto_cache.hpp"

namespace imagegate {

std::string HexBytes(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

namespace {

std::string PrintedName(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

}  // namespace

// Image after image names the same signers: each name is printed once and found again by its DER.
std::string CertificateNameText(const X509_NAME* name) {
  static std::map<std::string, std::string, std::less<>> printed;
  const unsigned char* der = nullptr;
  size_t size = 0;
  if (X509_NAME_get0_der(name, &der, &size) != 1) return PrintedName(name);
  const std::string_view key(reinterpret_cast<const char*>(der), size);
  if (auto found = printed.find(key); found != printed.end()) return found->second;
  if (printed.size() >= 4096) printed.clear();
  return printed.emplace(std::string(key), PrintedName(name)).first->second;
}

std::optional<std::string> CertificateSubject(const uint8_t* der, size_t size) {
  // The same database entries are named for image after image: an entry that is exactly a
  // certificate is parsed once, one with bytes after its certificate each time.
  X509* certificate = CachedCertificate(der, size);
  const unsigned char* at = der;
  if (certificate == nullptr) certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
  if (certificate == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string subject = CertificateNameText(X509_get_subject_name(certificate));
  X509_free(certificate);
  return subject;
}

}  // namespace imagegate
