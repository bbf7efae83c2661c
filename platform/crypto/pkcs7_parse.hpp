// SPDX-License-Identifier: MIT
// d2i_PKCS7 with the certificates of a SignedData taken from the certificate cache. The images
// of one vendor carry the same signer certificates, and parsing a certificate (its public key
// above all) costs more than the rest of a signature together.
#pragma once

#include <openssl/pkcs7.h>

#include <cstddef>
#include <cstdint>

namespace imagegate {

// The PKCS#7 ContentInfo at the start of the bytes, as d2i_PKCS7 reads it (bytes after the
// element are ignored); null when d2i_PKCS7 refuses them. The caller frees it with PKCS7_free.
PKCS7* ParsePkcs7(const uint8_t* der, size_t size);

}  // namespace imagegate
