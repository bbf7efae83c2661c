// SPDX-License-Identifier: MIT
// PE/COFF and TE header layout (Microsoft PE/COFF Specification; PI Specification, TE images):
// the offsets the header reader, the Authenticode digest and the verification handler read.
#pragma once

#include "uefi_types.hpp"

inline constexpr UINT16 DOS_SIGNATURE = 0x5A4D;  // "MZ"
inline constexpr UINT16 TE_SIGNATURE = 0x5A56;   // "VZ"
inline constexpr UINT32 PE_SIGNATURE = 0x00004550;
inline constexpr UINT32 DOS_HEADER_SIZE = 64;
inline constexpr UINT32 DOS_LFANEW = 0x3C;
inline constexpr UINT16 MAGIC_PE32 = 0x10B;
inline constexpr UINT16 MAGIC_PE32_PLUS = 0x20B;

// Offsets from the PE signature.
inline constexpr UINT32 PE_MACHINE = 4;
inline constexpr UINT32 PE_NUMBER_OF_SECTIONS = 6;
inline constexpr UINT32 PE_SIZE_OF_OPTIONAL_HEADER = 0x14;
inline constexpr UINT32 PE_CHARACTERISTICS = 0x16;
inline constexpr UINT32 PE_OPTIONAL_HEADER = 24;
inline constexpr UINT32 PE_MAGIC = 0x18;
inline constexpr UINT32 PE32_IMAGE_BASE = 0x34;
inline constexpr UINT32 PE32_PLUS_IMAGE_BASE = 0x30;
inline constexpr UINT32 PE_SECTION_ALIGNMENT = 0x38;
inline constexpr UINT32 PE_SIZE_OF_IMAGE = 0x50;
inline constexpr UINT32 PE_SIZE_OF_HEADERS = 0x54;
inline constexpr UINT32 PE_CHECKSUM = 0x58;
inline constexpr UINT32 PE_SUBSYSTEM = 0x5C;
inline constexpr UINT32 PE_DLL_CHARACTERISTICS = 0x5E;
// NumberOfRvaAndSizes and the certificate-table directory entry (index 4), PE32 and PE32+.
inline constexpr UINT32 PE32_NUMBER_OF_RVA_AND_SIZES = 0x74;
inline constexpr UINT32 PE32_PLUS_NUMBER_OF_RVA_AND_SIZES = 0x84;
inline constexpr UINT32 PE32_CERTIFICATE_ENTRY = 0x98;
inline constexpr UINT32 PE32_PLUS_CERTIFICATE_ENTRY = 0xA8;
inline constexpr UINT32 CERTIFICATE_DIRECTORY = 4;
inline constexpr UINT32 DATA_DIRECTORY_ENTRY_SIZE = 8;
inline constexpr UINT16 IMAGE_FILE_RELOCS_STRIPPED = 0x0001;

// Offsets from the TE header.
inline constexpr UINT32 TE_MACHINE = 2;
inline constexpr UINT32 TE_NUMBER_OF_SECTIONS = 4;
inline constexpr UINT32 TE_SUBSYSTEM = 5;
inline constexpr UINT32 TE_STRIPPED_SIZE = 6;
inline constexpr UINT32 TE_BASE_OF_CODE = 0xC;
inline constexpr UINT32 TE_IMAGE_BASE = 0x10;
inline constexpr UINT32 TE_RELOC_DIRECTORY = 0x18;
inline constexpr UINT32 TE_DEBUG_DIRECTORY = 0x20;
inline constexpr UINT32 TE_HEADER_SIZE = 40;

// Section headers.
inline constexpr UINT32 SECTION_HEADER_SIZE = 40;
inline constexpr UINT32 SECTION_VIRTUAL_SIZE = 8;
inline constexpr UINT32 SECTION_VIRTUAL_ADDRESS = 0xC;
inline constexpr UINT32 SECTION_SIZE_OF_RAW_DATA = 0x10;
inline constexpr UINT32 SECTION_POINTER_TO_RAW_DATA = 0x14;
