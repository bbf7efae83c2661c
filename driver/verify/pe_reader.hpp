// SPDX-License-Identifier: MIT
// Reads and checks the headers of a PE32, PE32+ or TE image through a bounded read operation,
// without ever touching section data: each region the headers declare is proved present by
// reading its last byte.
#pragma once

#include "../include/uefi_types.hpp"

inline constexpr UINT32 PE_ERROR_NONE = 0;
inline constexpr UINT32 PE_ERROR_READ = 1;
inline constexpr UINT32 PE_ERROR_FORMAT = 3;
inline constexpr UINT32 PE_ERROR_HEADER = 11;
// The certificate table the data directory declares runs past the end of the file.
inline constexpr UINT32 PE_ERROR_CERTIFICATE_TABLE = 12;

// The PE signature, the COFF file header and a PE32+ optional header with 16 data directories;
// a TE header uses the first 40 bytes.
inline constexpr UINT32 PE_HEADER_BUFFER_SIZE = 264;

// Copies *Size bytes from file offset Offset into Buffer. A read counts as done only when the
// status is not an error and *Size still holds the number of bytes asked for.
typedef EFI_STATUS (*ImageReadFn)(VOID* ReaderData, UINT64 Offset, UINT64* Size, VOID* Buffer);

struct PeImageContext {
  UINT64 ImageBase;
  UINT64 ImageSize;
  ImageReadFn Reader;
  VOID* ReaderData;
  UINT32 SectionAlignment;
  UINT32 HeaderOffset;
  UINT32 CodeViewEntryRva;
  UINT64 SizeOfHeaders;
  UINT32 ErrorCode;
  UINT16 Machine;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 DllCharacteristicsEx;
  BOOLEAN RelocsStripped;
  BOOLEAN TeImage;
};

// The image under verification. Base and Size bound ReadVerifiedImage; HeaderOffset and
// PeHeader are set once the image is accepted and its PE signature found.
struct CurrentImageRecord {
  const UINT8* Base;
  UINT64 Size;
  UINT32 HeaderOffset;
  const UINT8* PeHeader;
};

extern constinit CurrentImageRecord CurrentImage;

void ResetPeReaderState();

// The buffer and file size of a measurement request: the ReaderData of ReadMeasuredImage.
struct MeasuredImageSource {
  const UINT8* Buffer;
  UINT64 Size;
};

// ReaderData is the image buffer, bounded by the Size of CurrentImage.
EFI_STATUS ReadVerifiedImage(VOID* ReaderData, UINT64 Offset, UINT64* Size, VOID* Buffer);
// ReaderData is a MeasuredImageSource.
EFI_STATUS ReadMeasuredImage(VOID* ReaderData, UINT64 Offset, UINT64* Size, VOID* Buffer);

// Reads the headers into a caller-owned buffer of PE_HEADER_BUFFER_SIZE bytes and checks them.
EFI_STATUS PeReadHeaders(PeImageContext* context, UINT8* headers);

// Fills the context (cleared by the caller, with Reader and ReaderData set) or fails with an
// error status and ErrorCode telling the cause.
EFI_STATUS PeDescribeImage(PeImageContext* context);
