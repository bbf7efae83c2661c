// SPDX-License-Identifier: MIT
// The Authenticode digest of CurrentImage: a list of regions that point into the image buffer
// (the headers without CheckSum and the certificate-table entry, the section data in file order,
// any data after it up to the certificate table), hashed by the crypto service in one call.
#include "image_digest.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/crypto_service.hpp"
#include "../include/guids.hpp"
#include "../include/pe_image.hpp"
#include "digest_saving.hpp"
#include "pe_reader.hpp"
#include "verification_settings.hpp"

constinit ImageDigestRecord ImageDigest = {DIGEST_NONE, {}, {}, 0};

namespace {

// The digests of the current request, by algorithm; kept only while a request is open.
struct ComputedDigestsRecord {
  bool RequestOpen;
  bool Held[DIGEST_SHA512 + 1];
  ImageDigestRecord Digest[DIGEST_SHA512 + 1];
};

constinit ComputedDigestsRecord ComputedDigests = {};

void ForgetComputedDigests() { ComputedDigests = {}; }

struct DigestAlgorithm {
  UINT64 Size;
  const EFI_GUID* CertType;
  const EFI_GUID* HashAlgorithm;
};

constexpr DigestAlgorithm DIGEST_ALGORITHMS[] = {
    {20, &EFI_CERT_SHA1_GUID, &EFI_HASH_ALGORITHM_SHA1_GUID},
    {32, &EFI_CERT_SHA256_GUID, &EFI_HASH_ALGORITHM_SHA256_GUID},
    {48, &EFI_CERT_SHA384_GUID, &EFI_HASH_ALGORITHM_SHA384_GUID},
    {64, &EFI_CERT_SHA512_GUID, &EFI_HASH_ALGORITHM_SHA512_GUID},
};

// What follows the checksum, from the PE signature.
constexpr UINT32 PE_AFTER_CHECKSUM = PE_CHECKSUM + 4;

struct DigestLayout {
  UINT32 NumberOfRvaAndSizes;
  UINT32 CertificateEntry;
};

constexpr DigestLayout PE32_DIGEST_LAYOUT = {PE32_NUMBER_OF_RVA_AND_SIZES, PE32_CERTIFICATE_ENTRY};
constexpr DigestLayout PE32_PLUS_DIGEST_LAYOUT = {PE32_PLUS_NUMBER_OF_RVA_AND_SIZES, PE32_PLUS_CERTIFICATE_ENTRY};

// Two parallel arrays; filling the last entry means one region too many.
constexpr UINT64 REGION_SLOTS = 28;

struct RegionList {
  const UINT8* Starts[REGION_SLOTS];
  UINT64 Lengths[REGION_SLOTS];
  UINT64 Count;

  // False once the list holds more regions than the crypto service takes.
  bool Append(const UINT8* start, UINT64 length) {
    Starts[Count] = start;
    Lengths[Count] = length;
    ++Count;
    return Count < REGION_SLOTS;
  }
};

// A header region from start to end, both offsets into the image. A region of no bytes (or an
// end before its start) means the header fields contradict each other.
bool AppendHeaderRegion(RegionList& regions, UINT64 start, UINT64 end) {
  if (end <= start) return false;
  return regions.Append(CurrentImage.Base + start, end - start);
}

// Sorts the section table by PointerToRawData into sorted, by insertion, so that equal values keep
// table order. False when a header of the table does not lie inside the image.
bool SortSectionTable(UINT64 tableOffset, UINT64 count, UINT8* sorted) {
  for (UINT64 index = 0; index < count; ++index) {
    const UINT64 at = tableOffset + SECTION_HEADER_SIZE * index;
    if (!RangeWithin(at, SECTION_HEADER_SIZE, CurrentImage.Size)) return false;
    const UINT8* header = CurrentImage.Base + at;
    const UINT32 pointer = ReadU32(header + SECTION_POINTER_TO_RAW_DATA);
    UINT64 gap = index;
    while (gap > 0 && ReadU32(sorted + SECTION_HEADER_SIZE * (gap - 1) + SECTION_POINTER_TO_RAW_DATA) > pointer) {
      CopyBytes(sorted + SECTION_HEADER_SIZE * gap, sorted + SECTION_HEADER_SIZE * (gap - 1), SECTION_HEADER_SIZE);
      --gap;
    }
    CopyBytes(sorted + SECTION_HEADER_SIZE * gap, header, SECTION_HEADER_SIZE);
  }
  return true;
}

// The section data in file order, then whatever follows it up to the certificate table.
bool AppendSectionsAndTrailingData(RegionList& regions, const UINT8* sorted, UINT64 count, UINT64 sizeOfHeaders,
                                   UINT64 certificateTableSize) {
  const UINT64 length = CurrentImage.Size;
  UINT64 sum = sizeOfHeaders;
  for (UINT64 index = 0; index < count; ++index) {
    const UINT8* header = sorted + SECTION_HEADER_SIZE * index;
    const UINT64 rawSize = ReadU32(header + SECTION_SIZE_OF_RAW_DATA);
    if (rawSize == 0) continue;
    const UINT64 pointer = ReadU32(header + SECTION_POINTER_TO_RAW_DATA);
    if (pointer + rawSize > length) return false;
    if (!regions.Append(CurrentImage.Base + pointer, rawSize)) return false;
    sum += rawSize;
    if (sum > length) return false;
  }
  if (length > sum) {
    // The certificate table is taken to be the last thing in the file.
    if (length - sum > certificateTableSize) {
      if (!regions.Append(CurrentImage.Base + sum, length - certificateTableSize - sum)) return false;
    } else if (length - sum < certificateTableSize) {
      return false;
    }
  }
  return true;
}

bool HashRegions(const DigestAlgorithm& algorithm, const RegionList& regions) {
  if (CryptoService == nullptr) return false;
  return !EFI_ERROR(CryptoService->HashRegions(CryptoService, algorithm.HashAlgorithm, regions.Count, regions.Starts,
                                               regions.Lengths, ImageDigest.Bytes));
}

// The offset and length of the fixed PE header fields the digest reads, from the PE signature.
constexpr UINT64 DIGEST_HEADER_SPAN = 0xB0;

}  // namespace

bool ComputeImageDigest(UINT32 algorithm) {
  ZeroBytes(ImageDigest.Bytes, sizeof ImageDigest.Bytes);
  if (algorithm > DIGEST_SHA512) return false;
  const DigestAlgorithm& chosen = DIGEST_ALGORITHMS[algorithm];
  ImageDigest.Size = chosen.Size;
  ImageDigest.CertType = *chosen.CertType;
  ImageDigest.Algorithm = algorithm;

  // The header reader has proved these fields present; checking again keeps this safe on its own.
  const UINT64 length = CurrentImage.Size;
  const UINT64 headerOffset = CurrentImage.HeaderOffset;
  if (CurrentImage.Base == nullptr || !RangeWithin(headerOffset, DIGEST_HEADER_SPAN, length)) return false;
  const UINT8* pe = CurrentImage.PeHeader;

  const UINT16 magic = ReadU16(pe + PE_MAGIC);
  const DigestLayout* layout = magic == MAGIC_PE32        ? &PE32_DIGEST_LAYOUT
                               : magic == MAGIC_PE32_PLUS ? &PE32_PLUS_DIGEST_LAYOUT
                                                          : nullptr;
  if (layout == nullptr) return false;

  const UINT64 sizeOfHeaders = ReadU32(pe + PE_SIZE_OF_HEADERS);
  if (sizeOfHeaders > length) return false;
  const UINT32 rvaCount = ReadU32(pe + layout->NumberOfRvaAndSizes);

  RegionList regions;
  regions.Count = 0;
  if (!AppendHeaderRegion(regions, 0, headerOffset + PE_CHECKSUM)) return false;
  UINT64 certificateTableSize = 0;
  if (rvaCount <= CERTIFICATE_DIRECTORY) {
    if (!AppendHeaderRegion(regions, headerOffset + PE_AFTER_CHECKSUM, sizeOfHeaders)) return false;
  } else {
    const UINT64 entry = headerOffset + layout->CertificateEntry;
    if (!AppendHeaderRegion(regions, headerOffset + PE_AFTER_CHECKSUM, entry)) return false;
    if (!AppendHeaderRegion(regions, entry + DATA_DIRECTORY_ENTRY_SIZE, sizeOfHeaders)) return false;
    certificateTableSize = ReadU32(pe + layout->CertificateEntry + 4);
  }

  const UINT64 tableOffset = headerOffset + PE_OPTIONAL_HEADER + ReadU16(pe + PE_SIZE_OF_OPTIONAL_HEADER);
  const UINT64 count = ReadU16(pe + PE_NUMBER_OF_SECTIONS);
  if (count * SECTION_HEADER_SIZE > length) return false;
  UINT8* sorted = static_cast<UINT8*>(AllocateZeroedPool(count * SECTION_HEADER_SIZE));
  if (sorted == nullptr) return false;

  const bool hashed = SortSectionTable(tableOffset, count, sorted) &&
                      AppendSectionsAndTrailingData(regions, sorted, count, sizeOfHeaders, certificateTableSize) &&
                      HashRegions(chosen, regions);
  FreePool(sorted);
  return hashed;
}

EFI_STATUS DigestForSignedData(const UINT8* signedData, UINT64 size) {
  if (CryptoService == nullptr) return EFI_NOT_FOUND;
  // A value no algorithm has, so that a service that reports success without writing the cell
  // computes nothing.
  UINT8 cell = 0xFF;
  VOID* data = &cell;
  UINT64 dataSize = 0;
  const EFI_STATUS status = CryptoService->Pkcs7Request(CryptoService, signedData, size, nullptr, 0, &data, &dataSize,
                                                        P7_OP_DIGEST_ALGORITHM, 1);
  if (EFI_ERROR(status)) return status;
  if (cell > DIGEST_SHA512) return EFI_UNSUPPORTED;
  return ObtainImageDigest(cell) ? status : EFI_SECURITY_VIOLATION;
}

const EFI_GUID& DigestListType(UINT32 algorithm) { return *DIGEST_ALGORITHMS[algorithm].CertType; }

void BeginImageDigestRequest() {
  ForgetComputedDigests();
  ComputedDigests.RequestOpen = DigestSavingOn();
}

void EndImageDigestRequest() { ForgetComputedDigests(); }

bool ObtainImageDigest(UINT32 algorithm) {
  const bool keep = ComputedDigests.RequestOpen && algorithm <= DIGEST_SHA512;
  if (keep && ComputedDigests.Held[algorithm]) {
    ImageDigest = ComputedDigests.Digest[algorithm];
    return true;
  }
  if (!ComputeImageDigest(algorithm)) return false;
  if (keep) {
    ComputedDigests.Digest[algorithm] = ImageDigest;
    ComputedDigests.Held[algorithm] = true;
  }
  return true;
}

void ResetImageDigest() {
  ImageDigest = {DIGEST_NONE, {}, {}, 0};
  ForgetComputedDigests();
}
