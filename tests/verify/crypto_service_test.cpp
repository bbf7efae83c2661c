// SPDX-License-Identifier: MIT
// The host crypto service: HashRegions against single OpenSSL passes, the digest-algorithm
// query on real signatures, the keep-until-done rule for parsed signed data, its installation as
// a protocol and its fault injection.
#include "platform/crypto/crypto_service.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "driver_fixture.hpp"
#include "pe_test_image.hpp"

namespace imagegate::testing {
namespace {

// Exercises the crypto service through the protocol table that Interface() returns, the way a
// driver would call it, and compares the results with OpenSSL or with known fixtures. Hash tests
// feed region arrays to HashRegions. Signature tests send signed data to Pkcs7Request, mostly
// through AskAlgorithm, and then look at the service's own state: how often it parsed, whether it
// still holds a parse and which parses it hands back. That state carries over from one request to
// the next, so the order of calls within those tests matters. The last test installs the service
// in the simulated firmware and makes counted calls fail.
struct HashCase {
  const EFI_GUID* guid;
  // Holds the OpenSSL getter itself, which is called only when a test needs the digest.
  const EVP_MD* (*md)();
  size_t size;
};

const HashCase HASH_CASES[] = {{&EFI_HASH_ALGORITHM_SHA1_GUID, EVP_sha1, 20},
                               {&EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256, 32},
                               {&EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384, 48},
                               {&EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512, 64}};

// Byte i is 7i + 3 modulo 256: 3, 10, 17 and so on, with index 36 giving 255 and index 37 wrapping
// to 6. Since 7 is odd, all 256 values occur before the pattern repeats, so regions hashed in the
// wrong order give different input. The first byte, 3, is not the 0x30 that opens a DER sequence,
// so the tests also use this as data that is no signature or certificate.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t index = 0; index < size; ++index) bytes[index] = static_cast<uint8_t>(index * 7 + 3);
  return bytes;
}

TEST(CryptoServiceHash, HashesTheRegionsInArrayOrderAsOnePass) {
  HostCryptoService service;
  CRYPTO_SERVICE_PROTOCOL* crypto = service.Interface();
  const Bytes data = Pattern(1000);
  // Regions out of address order, one of them empty: the digest follows the arrays.
  const UINT8* starts[] = {data.data() + 600, data.data(), nullptr, data.data() + 100};
  // The lengths add up to the whole 1000 bytes: 600 to 999, then 0 to 99, nothing, then 100 to
  // 599. The null start is accepted because its region is empty.
  const UINT64 lengths[] = {400, 100, 0, 500};
  // The same bytes laid out in array order: the last 400, then the first 600, which covers the two
  // remaining non-empty regions in one piece.
  Bytes joined(data.begin() + 600, data.end());
  joined.insert(joined.end(), data.begin(), data.begin() + 600);

  for (const HashCase& c : HASH_CASES) {
    UINT8 output[64];
    // The filler makes a write past the digest visible in the byte that follows it.
    std::memset(output, 0xEE, sizeof output);
    ASSERT_EQ(crypto->HashRegions(crypto, c.guid, 4, starts, lengths, output), EFI_SUCCESS);
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), expected, &size, c.md(), nullptr), 1);
    ASSERT_EQ(size, c.size);
    EXPECT_EQ(std::memcmp(output, expected, size), 0) << c.size;
    // A SHA-512 digest fills the buffer, so there is no byte after it to look at.
    if (size < 64) {
      EXPECT_EQ(output[size], 0xEE) << "nothing is written after the digest";
    }
  }
}

TEST(CryptoServiceHash, RefusesBadArguments) {
  HostCryptoService service;
  CRYPTO_SERVICE_PROTOCOL* crypto = service.Interface();
  const Bytes data = Pattern(64);
  const UINT8* starts[28];
  UINT64 lengths[28];
  // All 28 entries are valid one-byte regions, so the 28-region row is refused for its count and
  // not for a bad pointer.
  for (int index = 0; index < 28; ++index) {
    starts[index] = data.data() + index;
    lengths[index] = 1;
  }
  UINT8 output[64];
  const EFI_GUID unknown = {0x12345678, 0, 0, {0}};
  struct Case {
    const char* name;
    const EFI_GUID* algorithm;
    UINT64 count;
    const UINT8* const* starts;
    const UINT64* lengths;
    UINT8* output;
    EFI_STATUS expected;
  };
  // The second start is null while its length is 1. Only an empty region may have a null start.
  const UINT8* nullStart[] = {data.data(), nullptr};
  // The first two rows mark the accepted range, 2 to 27 regions, and the next two step just
  // outside it. Each later row spoils one argument of the accepted two-region call, so the status
  // can be put down to that argument. An algorithm that is given but not known has its own status,
  // EFI_UNSUPPORTED, while a missing one is an invalid parameter.
  const Case cases[] = {
      {"two regions", &EFI_HASH_ALGORITHM_SHA256_GUID, 2, starts, lengths, output, EFI_SUCCESS},
      {"27 regions", &EFI_HASH_ALGORITHM_SHA256_GUID, 27, starts, lengths, output, EFI_SUCCESS},
      {"one region", &EFI_HASH_ALGORITHM_SHA256_GUID, 1, starts, lengths, output, EFI_INVALID_PARAMETER},
      {"28 regions", &EFI_HASH_ALGORITHM_SHA256_GUID, 28, starts, lengths, output, EFI_INVALID_PARAMETER},
      {"unknown algorithm", &unknown, 2, starts, lengths, output, EFI_UNSUPPORTED},
      {"no algorithm", nullptr, 2, starts, lengths, output, EFI_INVALID_PARAMETER},
      {"no starts", &EFI_HASH_ALGORITHM_SHA256_GUID, 2, nullptr, lengths, output, EFI_INVALID_PARAMETER},
      {"no lengths", &EFI_HASH_ALGORITHM_SHA256_GUID, 2, starts, nullptr, output, EFI_INVALID_PARAMETER},
      {"no output", &EFI_HASH_ALGORITHM_SHA256_GUID, 2, starts, lengths, nullptr, EFI_INVALID_PARAMETER},
      {"null start of a non-empty region", &EFI_HASH_ALGORITHM_SHA256_GUID, 2, nullStart, lengths, output,
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto->HashRegions(crypto, c.algorithm, c.count, c.starts, c.lengths, c.output), c.expected) << c.name;
  }
}

// The service receives the address of a pointer to the caller's byte, so the answer lands in cell.
// Callers preset cell to tell a written answer from an untouched one. The signed data is passed by
// its own address, which the test of kept parses relies on.
EFI_STATUS AskAlgorithm(CRYPTO_SERVICE_PROTOCOL* crypto, const Bytes& signedData, UINT8* cell) {
  VOID* data = cell;
  UINT64 size = 0;
  return crypto->Pkcs7Request(crypto, signedData.data(), signedData.size(), nullptr, 0, &data, &size,
                              P7_OP_DIGEST_ALGORITHM, 1);
}

Bytes SignatureOf(const std::string& fixture) { return FirstSignedData(ReadFileBytes(FixturePath(fixture))); }

TEST(CryptoServicePkcs7, ReportsTheDigestAlgorithmOfEachSignature) {
  HostCryptoService service;
  const std::pair<const char*, UINT8> cases[] = {
      {"images/tiny-x64.osslsigncode-sha1.efi", P7_DIGEST_SHA1},
      {"images/tiny-x64.osslsigncode-sha256.efi", P7_DIGEST_SHA256},
      {"images/tiny-x64.osslsigncode-sha384.efi", P7_DIGEST_SHA384},
      {"images/tiny-x64.osslsigncode-sha512.efi", P7_DIGEST_SHA512},
      {"images/tiny-x64.sbsign.efi", P7_DIGEST_SHA256},
  };
  for (const auto& [fixture, expected] : cases) {
    const Bytes signedData = SignatureOf(fixture);
    // An empty result would mean that the fixture yielded no signature, and the request below
    // would then test nothing useful.
    ASSERT_FALSE(signedData.empty()) << fixture;
    // Set afresh for each fixture, so an answer left over from the row before cannot pass.
    UINT8 cell = 0xFF;
    EXPECT_EQ(AskAlgorithm(service.Interface(), signedData, &cell), EFI_SUCCESS) << fixture;
    EXPECT_EQ(cell, expected) << fixture;
  }
}

// Signed data the service cannot read is passed over by the driver: the service must say so with
// EFI_INVALID_PARAMETER, not with an error that would count the signature as forbidden.
TEST(CryptoServicePkcs7, ContractRefusesWhatItCannotParseWithAPassOverStatus) {
  HostCryptoService service;
  CRYPTO_SERVICE_PROTOCOL* crypto = service.Interface();
  Bytes signedData = SignatureOf("images/tiny-x64.sbsign.efi");
  UINT8 cell = 0xFF;
  struct Case {
    const char* name;
    Bytes blob;
  };
  // The blobs fail in different ways: bytes that are not DER at all, a real signature cut in half,
  // and a lone sequence tag with no length after it.
  const Case cases[] = {
      {"garbage", Pattern(300)},
      {"truncated signature", Bytes(signedData.begin(), signedData.begin() + signedData.size() / 2)},
      {"one byte", Bytes{0x30}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(P7SignaturePassedOver(AskAlgorithm(crypto, c.blob, &cell))) << c.name;
    // A refused request must leave the caller's byte alone and must not leave a parse behind.
    EXPECT_EQ(cell, 0xFF) << c.name;
    EXPECT_FALSE(service.HoldsSignedData()) << c.name;
  }
  // The signed data is good here, but the pointer handed over is itself null, so there is nowhere
  // to put the answer.
  VOID* noCell = nullptr;
  UINT64 size = 0;
  EXPECT_EQ(crypto->Pkcs7Request(crypto, signedData.data(), signedData.size(), nullptr, 0, &noCell, &size,
                                 P7_OP_DIGEST_ALGORITHM, 1),
            EFI_INVALID_PARAMETER);
  // Null signed data is refused for this operation, although P7_OP_DONE takes the same null
  // arguments and succeeds.
  EXPECT_EQ(crypto->Pkcs7Request(crypto, nullptr, 0, nullptr, 0, &noCell, &size, P7_OP_DIGEST_ALGORITHM, 1),
            EFI_INVALID_PARAMETER);
  // An operation number the service does not know only has to give some error; the exact status is
  // left open.
  EXPECT_TRUE(EFI_ERROR(
      crypto->Pkcs7Request(crypto, signedData.data(), signedData.size(), nullptr, 0, nullptr, nullptr, 99, 0)));
}

// A "dbx" entry that names none of the signature's certificates gets EFI_NOT_FOUND, the one error
// that clears it. An X.509 entry names the DER certificate at its start, whatever follows it.
TEST(CryptoServicePkcs7, ContractAnswersADbxCheckWithSuccessOrNotFound) {
  HostCryptoService service;
  CRYPTO_SERVICE_PROTOCOL* crypto = service.Interface();
  const Bytes signedData = SignatureOf("signed/leaf-sha256.efi");
  ASSERT_FALSE(signedData.empty());
  const Bytes leaf = ReadFileBytes(FixturePath("pki/leaf.der"));
  Bytes leafWithTrailingBytes = leaf;
  leafWithTrailingBytes.insert(leafWithTrailingBytes.end(), {0, 0, 0, 0});
  // EFI_SUCCESS means that the entry does match, which is the bad outcome for the signature. The
  // root matches although the signature does not carry it, so a comparison with the embedded
  // certificates alone would not satisfy this table. Bytes that are no certificate match nothing
  // and must give EFI_NOT_FOUND, not a parse error, since another error would not clear the
  // signature.
  const struct {
    const char* what;
    Bytes entry;
    EFI_STATUS status;
  } cases[] = {
      {"the signer", leaf, EFI_SUCCESS},
      {"the signer, bytes after it", leafWithTrailingBytes, EFI_SUCCESS},
      {"the issuing root, not carried", ReadFileBytes(FixturePath("pki/root.der")), EFI_SUCCESS},
      {"another signer", ReadFileBytes(FixturePath("pki/other.der")), EFI_NOT_FOUND},
      {"no certificate", Pattern(100), EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Buffer, pointer and size are renewed for each entry because the service gets the addresses
    // of the last two and may change them. What it writes into the buffer is not checked.
    UINT8 digest[32] = {};
    VOID* data = digest;
    UINT64 size = sizeof digest;
    EXPECT_EQ(crypto->Pkcs7Request(crypto, signedData.data(), signedData.size(), c.entry.data(), c.entry.size(), &data,
                                   &size, P7_OP_CHECK_FORBIDDEN, 3),
              c.status)
        << c.what;
  }
}

TEST(CryptoServicePkcs7, KeepsOneParsedSignedDataUntilDoneOrDifferentData) {
  HostCryptoService service;
  CRYPTO_SERVICE_PROTOCOL* crypto = service.Interface();
  const Bytes first = SignatureOf("images/tiny-x64.osslsigncode-sha384.efi");
  const Bytes second = SignatureOf("images/tiny-x64.osslsigncode-sha1.efi");
  UINT8 cell = 0xFF;

  ASSERT_EQ(AskAlgorithm(crypto, first, &cell), EFI_SUCCESS);
  ASSERT_EQ(AskAlgorithm(crypto, first, &cell), EFI_SUCCESS);
  // Two requests for the same bytes, one parse: the second was answered from what the first left
  // behind.
  EXPECT_EQ(service.ParseCount(), 1u);
  EXPECT_TRUE(service.HoldsSignedData());

  // The same bytes at another address are the same signed data.
  const Bytes copy = first;
  ASSERT_EQ(AskAlgorithm(crypto, copy, &cell), EFI_SUCCESS);
  EXPECT_EQ(service.ParseCount(), 1u);

  // Different signed data replaces what was held.
  ASSERT_EQ(AskAlgorithm(crypto, second, &cell), EFI_SUCCESS);
  EXPECT_EQ(cell, P7_DIGEST_SHA1);
  EXPECT_EQ(service.ParseCount(), 2u);

  // This operation needs no signed data and no output, hence the nulls and zeros.
  EXPECT_EQ(crypto->Pkcs7Request(crypto, nullptr, 0, nullptr, 0, nullptr, nullptr, P7_OP_DONE, 0), EFI_SUCCESS);
  EXPECT_FALSE(service.HoldsSignedData());
  ASSERT_EQ(AskAlgorithm(crypto, second, &cell), EFI_SUCCESS);
  // These bytes were parsed before, but P7_OP_DONE dropped the result, so the count goes from 2 to
  // 3.
  EXPECT_EQ(service.ParseCount(), 3u);

  // Unparsable bytes drop what was held as well.
  ASSERT_TRUE(EFI_ERROR(AskAlgorithm(crypto, Pattern(40), &cell)));
  EXPECT_FALSE(service.HoldsSignedData());
}

// Kept parses: each signed data let go (by different data, by P7_OP_DONE, or still held at the
// end) comes back once, with where the driver named it; none are kept unless asked for.
TEST(CryptoServicePkcs7, KeepsTheParsesItLetsGoWhenAsked) {
  // Declared outside the loop so that the buffers stay where they are: the kept records are
  // checked against these addresses further down.
  const Bytes first = SignatureOf("images/tiny-x64.osslsigncode-sha384.efi");
  const Bytes second = SignatureOf("images/tiny-x64.osslsigncode-sha1.efi");
  const Bytes third = SignatureOf("images/tiny-x64.osslsigncode-sha256.efi");
  for (const bool keep : {false, true}) {
    HostCryptoService service;
    CRYPTO_SERVICE_PROTOCOL* crypto = service.Interface();
    // Switched on before the first request, so that the very first parse is already covered.
    service.KeepParses(keep);
    UINT8 cell = 0xFF;
    ASSERT_EQ(AskAlgorithm(crypto, first, &cell), EFI_SUCCESS);
    ASSERT_EQ(AskAlgorithm(crypto, second, &cell), EFI_SUCCESS);
    ASSERT_EQ(crypto->Pkcs7Request(crypto, nullptr, 0, nullptr, 0, nullptr, nullptr, P7_OP_DONE, 0), EFI_SUCCESS);
    // A failed parse must add nothing: four different blobs are sent, but only three records are
    // expected back.
    ASSERT_TRUE(EFI_ERROR(AskAlgorithm(crypto, Pattern(40), &cell)));
    // This one is neither replaced nor ended with P7_OP_DONE, so it is still held when the parses
    // are taken, and taking them must let it go too.
    ASSERT_EQ(AskAlgorithm(crypto, third, &cell), EFI_SUCCESS);

    const std::vector<KeptSignedData> kept = service.TakeParses();
    EXPECT_FALSE(service.HoldsSignedData());
    if (!keep) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 3u);
    const Bytes* expected[] = {&first, &second, &third};
    const uint8_t algorithms[] = {P7_DIGEST_SHA384, P7_DIGEST_SHA1, P7_DIGEST_SHA256};
    for (size_t i = 0; i < kept.size(); ++i) {
      // Compares addresses, not contents: the record has to point at the very buffer named in the
      // request.
      EXPECT_EQ(kept[i].signedData, expected[i]->data()) << i;
      EXPECT_EQ(kept[i].size, expected[i]->size()) << i;
      // Fatal, because the next check dereferences the pointer.
      ASSERT_NE(kept[i].parsed, nullptr) << i;
      // The three fixtures use different digest algorithms, so this also shows that each parse is
      // paired with its own data and that the order is the one in which they were let go.
      EXPECT_EQ(kept[i].parsed->DigestAlgorithm(), algorithms[i]) << i;
    }
    EXPECT_TRUE(service.TakeParses().empty()) << "each is given once";
  }
}

class CryptoServicePlatformTest : public PlatformTest {};

TEST_F(CryptoServicePlatformTest, IsInstalledAsTheProtocolAndCanBeMadeToFail) {
  // Given the firmware's own fault injector, the service obeys the Arm calls made on the firmware
  // below.
  HostCryptoService service(&firmware->Faults());
  ASSERT_EQ(service.Install(*firmware), EFI_SUCCESS);
  auto* crypto = Locate<CRYPTO_SERVICE_PROTOCOL>(CRYPTO_SERVICE_PROTOCOL_GUID);
  // The protocol found through the firmware must be the same table, not a copy, so calls through
  // it reach this service and its state.
  ASSERT_EQ(crypto, service.Interface());

  const Bytes data = Pattern(10);
  const UINT8* starts[] = {data.data(), data.data() + 5};
  const UINT64 lengths[] = {5, 5};
  UINT8 output[64];
  const Bytes signedData = SignatureOf("images/tiny-x64.sbsign.efi");
  UINT8 cell = 0xFF;

  // The Nth counted call fails; with the platform's injector the count is shared with the pool.
  firmware->Faults().Arm(1, FaultMode::Transient);
  // Armed for the first call and transient: that call fails and the identical one after it
  // succeeds.
  EXPECT_EQ(crypto->HashRegions(crypto, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, starts, lengths, output), EFI_DEVICE_ERROR);
  EXPECT_EQ(crypto->HashRegions(crypto, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, starts, lengths, output), EFI_SUCCESS);

  // Armed for the second call and persistent: the first request parses the signature, and every
  // request after it fails, P7_OP_DONE included.
  firmware->Faults().Arm(2, FaultMode::Persistent);
  EXPECT_EQ(AskAlgorithm(crypto, signedData, &cell), EFI_SUCCESS);
  EXPECT_EQ(AskAlgorithm(crypto, signedData, &cell), EFI_DEVICE_ERROR);
  EXPECT_EQ(crypto->Pkcs7Request(crypto, nullptr, 0, nullptr, 0, nullptr, nullptr, P7_OP_DONE, 0), EFI_DEVICE_ERROR);
  // A failed call does nothing: the parsed signed data is still held.
  EXPECT_TRUE(service.HoldsSignedData());
  // A persistent fault lasts until it is cleared, and the injector belongs to the firmware, so it
  // is disarmed before the fixture is torn down.
  firmware->Faults().Disarm();
}

}  // namespace
}  // namespace imagegate::testing
