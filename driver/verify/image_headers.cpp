// SPDX-License-Identifier: MIT

#include "image_headers.hpp"

#include "../include/bytes.hpp"
#include "../include/pe_image.hpp"

namespace {

constexpr UINT64 PE_HEADER_SPAN = 248;  // signature, file header and a PE32+ optional header

// A file too short to hold a PE or TE signature where its DOS header puts it is no image at all;
// a short read after the signature means the headers declare more than the file holds.
bool HoldsImageSignature(const UINT8* buffer, UINT64 size) {
  const UINT64 header = size >= DOS_HEADER_SIZE && ReadU16(buffer) == DOS_SIGNATURE ? ReadU32(buffer + DOS_LFANEW) : 0;
  if (header > size || size - header < 4) return false;
  return ReadU32(buffer + header) == PE_SIGNATURE || ReadU16(buffer + header) == TE_SIGNATURE;
}

UINT32 ReaderFault(UINT32 errorCode, const UINT8* buffer, UINT64 size) {
  switch (errorCode) {
    case PE_ERROR_NONE: return IMAGE_FAULT_MACHINE;
    case PE_ERROR_READ: return HoldsImageSignature(buffer, size) ? IMAGE_FAULT_PAST_END : IMAGE_FAULT_NOT_AN_IMAGE;
    case PE_ERROR_FORMAT: return IMAGE_FAULT_NOT_AN_IMAGE;
    case PE_ERROR_CERTIFICATE_TABLE: return IMAGE_FAULT_CERTIFICATE_TABLE;
    default: return IMAGE_FAULT_HEADERS;
  }
}

}  // namespace

bool AcceptImageHeaders(const UINT8* buffer, UINT64 size, ImageHeaderCheck* check) {
  CurrentImage = {buffer, size, 0, nullptr};
  ZeroBytes(check, sizeof *check);
  check->Context.Reader = ReadVerifiedImage;
  check->Context.ReaderData = const_cast<UINT8*>(buffer);
  check->ReaderStatus = PeDescribeImage(&check->Context);
  if (EFI_ERROR(check->ReaderStatus)) {
    check->Fault = ReaderFault(check->Context.ErrorCode, buffer, size);
    return false;
  }
  check->Fault = check->Context.TeImage ? IMAGE_FAULT_TE_IMAGE : IMAGE_FAULT_PAST_END;
  const UINT8* peHeader = FindPeHeader(buffer, size);
  if (peHeader == nullptr) return false;
  check->Fault = IMAGE_FAULT_NONE;
  CurrentImage.HeaderOffset = static_cast<UINT32>(peHeader - buffer);
  CurrentImage.PeHeader = peHeader;
  return true;
}

const UINT8* FindPeHeader(const UINT8* buffer, UINT64 size) {
  if (size < DOS_HEADER_SIZE) return nullptr;
  const UINT32 headerOffset = ReadU16(buffer) == DOS_SIGNATURE ? ReadU32(buffer + DOS_LFANEW) : 0;
  if (static_cast<UINT64>(headerOffset) + PE_HEADER_SPAN > size) return nullptr;
  if (ReadU32(buffer + headerOffset) != PE_SIGNATURE) return nullptr;
  return buffer + headerOffset;
}

CertificateTableLocation FindCertificateTable(const UINT8* pe) {
  const bool pe32 = ReadU16(pe + PE_MAGIC) == MAGIC_PE32;
  const UINT32 numberOfRvaAndSizes =
      ReadU32(pe + (pe32 ? PE32_NUMBER_OF_RVA_AND_SIZES : PE32_PLUS_NUMBER_OF_RVA_AND_SIZES));
  const UINT8* certificateEntry = pe + (pe32 ? PE32_CERTIFICATE_ENTRY : PE32_PLUS_CERTIFICATE_ENTRY);
  if (numberOfRvaAndSizes <= CERTIFICATE_DIRECTORY) return {0, 0};
  return {ReadU32(certificateEntry), ReadU32(certificateEntry + 4)};
}
