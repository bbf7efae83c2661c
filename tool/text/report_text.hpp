// SPDX-License-Identifier: MIT
// The spellings the command's reports share: bytes as lower-case hex, and certificate names in
// one line, most specific part first (RFC 2253), UTF-8 kept as it is.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace imagegate {

std::string HexBytes(const uint8_t* bytes, size_t size);

std::string CertificateNameText(const X509_NAME* name);

// The subject of the DER certificate at the start of the bytes, or nothing for bytes that hold none.
std::optional<std::string> CertificateSubject(const uint8_t* der, size_t size);

}  // namespace imagegate
