// SPDX-License-Identifier: MIT
// A DER ContentInfo { signedData, [0] EXPLICIT SignedData } is taken apart by hand, the
// SignedData is parsed without its certificates field, and the certificates, each a whole DER
// element, come from the cache. Anything this does not recognise exactly (another content type,
// a BER length, an element that is not a certificate) is left to d2i_PKCS7 over the original
// bytes, which then decides.
#include "pkcs7_parse.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <vector>

#include "crypto_cache.hpp"
#include "der_element.hpp"

namespace imagegate {
namespace {

constexpr uint8_t SIGNED_DATA_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr int EXPLICIT_CONTENT_TAG = 0;      // ContentInfo's [0] EXPLICIT
constexpr uint8_t CERTIFICATES_BYTE = 0xA0;  // SignedData's certificates: [0] IMPLICIT, constructed
constexpr size_t CERTIFICATES_INDEX = 3;     // after version, digestAlgorithms and contentInfo

// One whole element, header included.
struct Element {
  const uint8_t* at;
  long size;
  long headerSize;
};

// The elements that fill `size` bytes exactly.
bool SplitElements(const uint8_t* at, long size, std::vector<Element>* elements) {
  while (size > 0) {
    long header = 0, content = 0;
    int tag = 0;
    if (!ReadElement(at, size, &header, &content, &tag)) return false;
    elements->push_back({at, header + content, header});
    at += header + content;
    size -= header + content;
  }
  return true;
}

// The single element that fills `size` bytes exactly, with its tag.
bool OnlyElement(const uint8_t* at, long size, Element* element, int* tag) {
  long header = 0, content = 0;
  if (!ReadElement(at, size, &header, &content, tag) || header + content != size) return false;
  *element = {at, size, header};
  return true;
}

std::vector<uint8_t> Wrapped(uint8_t identifier, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out = {identifier};
  AppendDerLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

STACK_OF(X509)* CachedCertificates(const Element& certificates) {
  std::vector<Element> elements;
  const uint8_t* content = certificates.at + certificates.headerSize;
  if (!SplitElements(content, certificates.size - certificates.headerSize, &elements) || elements.empty()) {
    return nullptr;
  }
  STACK_OF(X509)* stack = sk_X509_new_null();
  for (const Element& element : elements) {
    X509* certificate = stack != nullptr ? CachedCertificate(element.at, static_cast<size_t>(element.size)) : nullptr;
    if (certificate == nullptr || sk_X509_push(stack, certificate) == 0) {
      X509_free(certificate);
      sk_X509_pop_free(stack, X509_free);
      return nullptr;
    }
  }
  return stack;
}

PKCS7* ParseWithCachedCertificates(const uint8_t* der, long size) {
  long header = 0, content = 0;
  int tag = 0;
  if (!ReadElement(der, size, &header, &content, &tag) || der[0] != 0x30) return nullptr;
  const uint8_t* body = der + header;
  if (content < static_cast<long>(sizeof SIGNED_DATA_OID) ||
      std::memcmp(body, SIGNED_DATA_OID, sizeof SIGNED_DATA_OID) != 0) {
    return nullptr;
  }
  Element explicitContent{}, signedData{};
  if (!OnlyElement(body + sizeof SIGNED_DATA_OID, content - static_cast<long>(sizeof SIGNED_DATA_OID),
                   &explicitContent, &tag) ||
      explicitContent.at[0] != (0xA0 | EXPLICIT_CONTENT_TAG) ||
      !OnlyElement(explicitContent.at + explicitContent.headerSize, explicitContent.size - explicitContent.headerSize,
                   &signedData, &tag) ||
      signedData.at[0] != 0x30) {
    return nullptr;
  }
  std::vector<Element> fields;
  if (!SplitElements(signedData.at + signedData.headerSize, signedData.size - signedData.headerSize, &fields) ||
      fields.size() <= CERTIFICATES_INDEX || fields[CERTIFICATES_INDEX].at[0] != CERTIFICATES_BYTE) {
    return nullptr;
  }
  STACK_OF(X509)* certificates = CachedCertificates(fields[CERTIFICATES_INDEX]);
  if (certificates == nullptr) return nullptr;

  std::vector<uint8_t> withoutCertificates;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != CERTIFICATES_INDEX) withoutCertificates.insert(withoutCertificates.end(), fields[i].at, fields[i].at + fields[i].size);
  }
  std::vector<uint8_t> contentInfo(SIGNED_DATA_OID, SIGNED_DATA_OID + sizeof SIGNED_DATA_OID);
  const std::vector<uint8_t> explicitBytes = Wrapped(0xA0 | EXPLICIT_CONTENT_TAG, Wrapped(0x30, withoutCertificates));
  contentInfo.insert(contentInfo.end(), explicitBytes.begin(), explicitBytes.end());
  const std::vector<uint8_t> rebuilt = Wrapped(0x30, contentInfo);

  const unsigned char* at = rebuilt.data();
  PKCS7* pkcs7 = d2i_PKCS7(nullptr, &at, static_cast<long>(rebuilt.size()));
  if (pkcs7 == nullptr || !PKCS7_type_is_signed(pkcs7) || pkcs7->d.sign == nullptr || pkcs7->d.sign->cert != nullptr ||
      at != rebuilt.data() + rebuilt.size()) {
    PKCS7_free(pkcs7);
    sk_X509_pop_free(certificates, X509_free);
    return nullptr;
  }
  pkcs7->d.sign->cert = certificates;
  return pkcs7;
}

}  // namespace

PKCS7* ParsePkcs7(const uint8_t* der, size_t size) {
  if (size == 0 || size > LONG_MAX) return nullptr;
  if (CryptoCachesOn()) {
    if (PKCS7* pkcs7 = ParseWithCachedCertificates(der, static_cast<long>(size))) return pkcs7;
    ERR_clear_error();
  }
  const unsigned char* at = der;
  return d2i_PKCS7(nullptr, &at, static_cast<long>(size));
}

}  // namespace imagegate
