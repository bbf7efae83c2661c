// SPDX-License-Identifier: MIT
// Arbitrary bytes as an image before the verification handler, with a fixed "db" (the test
// root) and "dbx" (the test signer's TBS hash and one image digest): headers, certificate table
// and digests are all read from the input.
#include "platform/inputs/signature_list_builder.hpp"
#include "verification_fuzz_platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imagegate;
  static const fuzzing::Databases databases = [] {
    fuzzing::Databases fixed;
    fixed.db = BuildCertificateListBytes(fuzzing::ReadFixture("pki/root.der"));
    fixed.dbx = fuzzing::ReadFixture("pki/other-tbs-sha512.esl");
    const std::vector<uint8_t> digest(32, 0x5A);
    const std::vector<uint8_t> digests = BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {digest}, 32);
    fixed.dbx.insert(fixed.dbx.end(), digests.begin(), digests.end());
    fixed.dbt = BuildCertificateListBytes(fuzzing::ReadFixture("pki/tsa.der"));
    return fixed;
  }();
  fuzzing::VerifyOnce(std::vector<uint8_t>(data, data + size), databases);
  return 0;
}
