// SPDX-License-Identifier: MIT
// A checked walk over the WIN_CERTIFICATE entries of an image's certificate table, each on an
// 8-byte boundary from the table's start, yielding the PKCS#7 signed data of each entry that
// carries one. An entry that does not fit ends the walk, and the walk then tells which fault
// stopped it; a walk that reads the table through to its last byte has none.
#pragma once

#include "../include/bytes.hpp"
#include "../include/guids.hpp"
#include "../include/image_execution_info.hpp"
#include "image_fault.hpp"

inline constexpr UINT32 WIN_CERTIFICATE_HEADER_SIZE = 8;
inline constexpr UINT32 WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE = 24;

struct SignedDataView {
  const UINT8* Data;
  UINT32 Size;
  UINT32 EntryOffset;  // of its WIN_CERTIFICATE, from the start of the image
  UINT32 DataOffset;   // of the signed data, from the start of the image
};

class CertificateTableWalk {
 public:
  // The table lies at tableOffset within the image at image, and wholly inside it. Until the
  // walk reaches the table's end it has not read it all: a table whose end passes 4 GiB (in a
  // larger image) is never entered, and must not count as read through.
  CertificateTableWalk(const UINT8* image, UINT32 tableOffset, UINT32 tableSize)
      : Image(image), Start(tableOffset), End(tableOffset + tableSize), Offset(tableOffset),
        Fault({IMAGE_FAULT_BYTES_AFTER_LAST_ENTRY, tableOffset}), Stopped(false) {}

  // The next entry's signed data, or false at the end of the table or at an entry that ends it.
  bool Next(SignedDataView* view) {
    while (!Stopped && Offset >= Start && Offset < End) {
      const UINT32 remaining = End - Offset;
      Fault = {IMAGE_FAULT_BYTES_AFTER_LAST_ENTRY, Offset};
      if (remaining <= WIN_CERTIFICATE_HEADER_SIZE) return Stop();
      const UINT8* entry = Image + Offset;
      const UINT32 length = ReadU32(entry + offsetof(WIN_CERTIFICATE, dwLength));
      Fault = {IMAGE_FAULT_ENTRY_PAST_TABLE, Offset};
      if (remaining < length) return Stop();
      const UINT16 type = ReadU16(entry + offsetof(WIN_CERTIFICATE, wCertificateType));
      UINT32 header = 0;
      Fault.Fault = IMAGE_FAULT_ENTRY_TOO_SHORT;
      if (type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
        if (length <= WIN_CERTIFICATE_HEADER_SIZE) return Stop();
        header = WIN_CERTIFICATE_HEADER_SIZE;
      } else if (type == WIN_CERT_TYPE_EFI_GUID) {
        if (length <= WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE) return Stop();
        EFI_GUID certType;
        CopyBytes(&certType, entry + offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType), sizeof certType);
        if (CompareGuid(certType, EFI_CERT_TYPE_PKCS7_GUID)) header = WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
      } else if (length < WIN_CERTIFICATE_HEADER_SIZE) {
        return Stop();
      }
      Fault = {IMAGE_FAULT_PADDING_PAST_TABLE, Offset};
      const UINT32 entryOffset = Offset;
      // Rounded in 64 bits: a length near 4 GiB would wrap the 32-bit sum and walk backwards.
      const UINT64 next = static_cast<UINT64>(Offset) + ((static_cast<UINT64>(length) + 7) & ~7ULL);
      Offset = next > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<UINT32>(next);
      if (header != 0) {
        *view = {entry + header, length - header, entryOffset, entryOffset + header};
        return true;
      }
    }
    if (!Stopped && Offset == End) Fault = {IMAGE_FAULT_NONE, 0};
    return false;
  }

  // Once Next has returned false: what stopped the walk, or IMAGE_FAULT_NONE when it read the
  // table through to its last byte.
  ImageFaultTableRecord StoppedBy() const { return Fault; }

 private:
  bool Stop() {
    Stopped = true;
    return false;
  }

  const UINT8* Image;
  UINT32 Start;
  UINT32 End;
  UINT32 Offset;
  ImageFaultTableRecord Fault;
  bool Stopped;
};
