// SPDX-License-Identifier: MIT
// What stopped verification from reading an image through to the end of its certificate table,
// published for the tools beside the execution information: the verdict stays the handler's,
// this only says what it met there. Offset is the file offset the fault concerns, 0 when none.
#pragma once

#include "../include/uefi_types.hpp"

inline constexpr EFI_GUID IMAGE_FAULT_TABLE_GUID = {0x2B8E61F4, 0x93C2, 0x4D1A, {0x8F, 0x5E, 0x0C, 0x71, 0xA9, 0x36, 0xD2, 0x4B}};

inline constexpr UINT32 IMAGE_FAULT_NONE = 0;
inline constexpr UINT32 IMAGE_FAULT_NOT_AN_IMAGE = 1;            // no PE or TE header the reader knows
inline constexpr UINT32 IMAGE_FAULT_HEADERS = 2;                 // the headers contradict each other or the file
inline constexpr UINT32 IMAGE_FAULT_PAST_END = 3;                // a region the headers declare lies past the file
inline constexpr UINT32 IMAGE_FAULT_MACHINE = 4;                 // a machine type the reader does not accept
inline constexpr UINT32 IMAGE_FAULT_CERTIFICATE_TABLE = 5;       // the certificate table runs past the file
inline constexpr UINT32 IMAGE_FAULT_TE_IMAGE = 6;                // a TE image, which carries no certificate table
inline constexpr UINT32 IMAGE_FAULT_ENTRY_PAST_TABLE = 7;        // the entry at Offset runs past the table
inline constexpr UINT32 IMAGE_FAULT_ENTRY_TOO_SHORT = 8;         // the entry at Offset is shorter than its header
inline constexpr UINT32 IMAGE_FAULT_BYTES_AFTER_LAST_ENTRY = 9;  // bytes from Offset to the table's end
inline constexpr UINT32 IMAGE_FAULT_PADDING_PAST_TABLE = 10;     // the entry at Offset, padded to 8 bytes, passes the end

struct ImageFaultTableRecord {
  UINT32 Fault;
  UINT32 Offset;
};
static_assert(sizeof(ImageFaultTableRecord) == 8);
