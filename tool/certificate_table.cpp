/*
 * Finds the signature entries in a PE file's certificate table and parses the signed data they
 * carry. FindCertificateTable reads the headers and yields the table's range,
 * ImageSignatureLocations walks that range and notes where each payload lies, and
 * ReadImageSignatures hands each payload to the Authenticode parser. Each stage relies on the
 * bounds checked by the one before. Offsets count from the start of the file, and nothing is kept
 * between calls.
 */
#include "certificate_table.hpp"

#include <openssl/err.h>

#include "driver/include/bytes.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/pe_image.hpp"

namespace imagegate {
namespace {

constexpr uint64_t WIN_CERTIFICATE_HEADER_SIZE = 8;
// The 8-byte common header followed by a 16-byte GUID.
constexpr uint64_t WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE = 24;

// The directory fields are 32-bit; holding them in 64 bits keeps offset + size from wrapping.
struct TableLocation {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Where the certificate-table directory entry puts the table, when the file holds the entry and
// the whole table.
std::optional<TableLocation> FindCertificateTable(std::span<const uint8_t> image) {
  const uint8_t* bytes = image.data();
  if (image.size() < DOS_HEADER_SIZE) return std::nullopt;
  // Without a DOS signature the PE header is looked for at offset 0.
  const uint64_t pe = ReadU16(bytes) == DOS_SIGNATURE ? ReadU32(bytes + DOS_LFANEW) : 0;
  if (!RangeWithin(pe, PE_MAGIC + 2, image.size()) || ReadU32(bytes + pe) != PE_SIGNATURE) return std::nullopt;
  // Any other magic is read with the PE32+ layout.
  const bool pe32 = ReadU16(bytes + pe + PE_MAGIC) == MAGIC_PE32;
  const uint32_t countAt = pe32 ? PE32_NUMBER_OF_RVA_AND_SIZES : PE32_PLUS_NUMBER_OF_RVA_AND_SIZES;
  const uint32_t entryAt = pe32 ? PE32_CERTIFICATE_ENTRY : PE32_PLUS_CERTIFICATE_ENTRY;
  // The count must exceed the index: a count equal to CERTIFICATE_DIRECTORY means the entry is
  // absent, whatever bytes lie there.
  if (!RangeWithin(pe, entryAt + 8, image.size()) || ReadU32(bytes + pe + countAt) <= CERTIFICATE_DIRECTORY) {
    return std::nullopt;
  }
  // Unlike the other data directories, this one holds a file offset, not an RVA, so it needs no
  // section mapping.
  const TableLocation table = {ReadU32(bytes + pe + entryAt), ReadU32(bytes + pe + entryAt + 4)};
  if (table.size == 0 || !RangeWithin(table.offset, table.size, image.size())) return std::nullopt;
  return table;
}

}  // namespace

std::vector<SignatureLocation> ImageSignatureLocations(std::span<const uint8_t> image) {
  std::vector<SignatureLocation> signatures;
  const std::optional<TableLocation> table = FindCertificateTable(image);
  if (!table) return signatures;
  const uint64_t end = table->offset + table->size;
  uint64_t offset = table->offset;
  // Rounding can carry offset past end, so that is tested first; the unsigned subtraction would
  // otherwise wrap.
  while (offset < end && end - offset > WIN_CERTIFICATE_HEADER_SIZE) {
    const uint8_t* entry = image.data() + offset;
    const uint64_t length = ReadU32(entry + offsetof(WIN_CERTIFICATE, dwLength));
    // A length of 0 would never advance the walk.
    if (length > end - offset || length < WIN_CERTIFICATE_HEADER_SIZE) break;
    const uint16_t type = ReadU16(entry + offsetof(WIN_CERTIFICATE, wCertificateType));
    // The driver stops its walk at a signature entry too short for its header: no signature
    // after it is checked, so none after it is listed.
    uint64_t header = 0;
    if (type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (length <= WIN_CERTIFICATE_HEADER_SIZE) break;
      header = WIN_CERTIFICATE_HEADER_SIZE;
    } else if (type == WIN_CERT_TYPE_EFI_GUID) {
      if (length <= WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE) break;
      EFI_GUID certType;
      CopyBytes(&certType, entry + offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType), sizeof certType);
      // With another GUID, header stays 0: the entry is stepped over and the walk goes on.
      if (CompareGuid(certType, EFI_CERT_TYPE_PKCS7_GUID)) header = WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
    }
    if (header != 0) signatures.push_back({offset, offset + header, length - header});
    // Rounded up to the next 8-byte boundary, as the driver walks the table.
    offset += (length + 7) & ~uint64_t{7};
  }
  return signatures;
}

std::vector<ImageSignature> ReadImageSignatures(std::span<const uint8_t> image) {
  std::vector<ImageSignature> signatures;
  for (const SignatureLocation& location : ImageSignatureLocations(image)) {
    std::unique_ptr<AuthenticodeSignedData> signedData =
        AuthenticodeSignedData::Parse(image.data() + location.dataOffset, static_cast<size_t>(location.dataSize));
    if (signedData != nullptr) signatures.push_back({location.entryOffset, std::move(signedData)});
    // Parsing can leave errors in OpenSSL's per-thread queue, where later code could take them for
    // its own.
    ERR_clear_error();
  }
  return signatures;
}

}  // namespace imagegate
