// SPDX-License-Identifier: MIT

#include "der_element.hpp"

#include <openssl/asn1.h>

namespace imagegate {

bool ReadElement(const unsigned char* at, long limit, long* headerSize, long* contentSize, int* tag) {
  const unsigned char* content = at;
  int objectClass = 0;
  const int result = ASN1_get_object(&content, contentSize, tag, &objectClass, limit);
  // 0x80 is a parse error; 0x21 with a zero length is the indefinite form, which DER forbids.
  if ((result & 0x80) != 0 || result == 0x21) return false;
  *headerSize = content - at;
  return *contentSize <= limit - *headerSize;
}

void AppendDerLength(std::vector<uint8_t>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  int count = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<uint8_t>(rest);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

}  // namespace imagegate
