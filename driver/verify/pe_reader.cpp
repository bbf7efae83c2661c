// SPDX-License-Identifier: MIT
// The PE/COFF and TE header reader. Every byte comes through the context's Reader, so the image
// may be any untrusted buffer; all checks are made on copies in local records.
#include "pe_reader.hpp"

#include "../include/bytes.hpp"
#include "../include/pe_image.hpp"

constinit CurrentImageRecord CurrentImage = {nullptr, 0, 0, nullptr};

void ResetPeReaderState() { CurrentImage = {nullptr, 0, 0, nullptr}; }

namespace {

constexpr UINT64 READ_LIMIT = 0xFFFFFFFF;

// A read within [0, bound) of source; the rules of both read operations.
EFI_STATUS ReadBounded(const UINT8* source, UINT64 bound, UINT64 offset, UINT64* size, VOID* buffer) {
  if (source == nullptr || size == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 count = *size;
  if (count > READ_LIMIT - offset) return EFI_INVALID_PARAMETER;
  if (offset >= bound || count > bound - offset) return EFI_INVALID_PARAMETER;
  if (count != 0 && buffer != source + offset) CopyBytes(buffer, source + offset, count);
  return EFI_SUCCESS;
}

constexpr UINT32 DEBUG_ENTRY_SIZE = 28;
constexpr UINT32 DEBUG_TYPE = 0xC;
constexpr UINT32 DEBUG_SIZE_OF_DATA = 0x10;
constexpr UINT32 DEBUG_ADDRESS_OF_RAW_DATA = 0x14;
constexpr UINT32 DEBUG_POINTER_TO_RAW_DATA = 0x18;
constexpr UINT32 DEBUG_TYPE_CODEVIEW = 2;
constexpr UINT32 DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20;

constexpr UINT32 CERTIFICATE_DIRECTORY = 4;
constexpr UINT32 DEBUG_DIRECTORY = 6;

constexpr UINT16 ACCEPTED_MACHINES[] = {0x014C, 0x8664, 0x0EBC, 0xAA64};

// Where the fields that differ between the two optional-header magics lie.
struct OptionalHeaderLayout {
  UINT32 BaseSize;
  UINT32 NumberOfRvaAndSizes;
  UINT32 DataDirectories;
};

constexpr OptionalHeaderLayout PE32_LAYOUT = {96, 0x74, 0x78};
constexpr OptionalHeaderLayout PE32_PLUS_LAYOUT = {112, 0x84, 0x88};

const OptionalHeaderLayout* LayoutOf(const UINT8* headers) {
  const UINT16 magic = ReadU16(headers + PE_MAGIC);
  if (magic == MAGIC_PE32) return &PE32_LAYOUT;
  if (magic == MAGIC_PE32_PLUS) return &PE32_PLUS_LAYOUT;
  return nullptr;
}

struct DataDirectory {
  UINT32 VirtualAddress;
  UINT32 Size;
};

DataDirectory DirectoryAt(const UINT8* at) { return {ReadU32(at), ReadU32(at + 4)}; }

DataDirectory PeDirectory(const UINT8* headers, const OptionalHeaderLayout& layout, UINT32 index) {
  return DirectoryAt(headers + layout.DataDirectories + 8 * index);
}

// One read through the context's Reader with the failure rule: the Reader's status when the
// size came back unchanged, EFI_UNSUPPORTED after a short read.
EFI_STATUS ReadImage(PeImageContext* context, UINT64 offset, UINT64 size, VOID* buffer) {
  UINT64 count = size;
  const EFI_STATUS status = context->Reader(context->ReaderData, offset, &count, buffer);
  if (!EFI_ERROR(status) && count == size) return EFI_SUCCESS;
  context->ErrorCode = PE_ERROR_READ;
  return count == size ? status : EFI_UNSUPPORTED;
}

// Proves that the byte before end is in the file.
EFI_STATUS ProbeEnd(PeImageContext* context, UINT64 end) {
  UINT8 probe = 0;
  return ReadImage(context, end - 1, 1, &probe);
}

EFI_STATUS HeaderError(PeImageContext* context) {
  context->ErrorCode = PE_ERROR_HEADER;
  return EFI_UNSUPPORTED;
}

bool IsAcceptedMachine(UINT16 machine) {
  for (UINT16 accepted : ACCEPTED_MACHINES) {
    if (machine == accepted) return true;
  }
  return false;
}

// The part of a TE image's file that stripping removed, less the TE header that replaced it.
UINT32 TeAdjustment(const UINT8* headers) {
  return static_cast<UINT32>(ReadU16(headers + TE_STRIPPED_SIZE)) - TE_HEADER_SIZE;
}

// The section table follows the TE header, wherever e_lfanew put it.
UINT64 TeSectionTable(const PeImageContext* context) {
  return static_cast<UINT64>(context->HeaderOffset) + TE_HEADER_SIZE;
}

EFI_STATUS ReadTeHeader(PeImageContext* context, const UINT8* headers, UINT64* tableOffset, UINT32* sections) {
  context->TeImage = TRUE;
  context->Machine = ReadU16(headers + TE_MACHINE);
  context->Subsystem = headers[TE_SUBSYSTEM];
  context->ImageSize = 0;
  context->SectionAlignment = 0;
  const UINT32 strippedSize = ReadU16(headers + TE_STRIPPED_SIZE);
  const UINT32 baseOfCode = ReadU32(headers + TE_BASE_OF_CODE);
  context->SizeOfHeaders = static_cast<UINT64>(baseOfCode) - strippedSize + TE_HEADER_SIZE;
  if (strippedSize <= TE_HEADER_SIZE || baseOfCode <= strippedSize) return HeaderError(context);

  const EFI_STATUS probed = ProbeEnd(context, context->SizeOfHeaders);
  if (EFI_ERROR(probed)) return probed;

  constexpr UINT32 directories[] = {TE_RELOC_DIRECTORY, TE_DEBUG_DIRECTORY};
  for (UINT32 at : directories) {
    const DataDirectory directory = DirectoryAt(headers + at);
    if (directory.Size != 0 && directory.VirtualAddress == 0) return HeaderError(context);
  }
  *tableOffset = TeSectionTable(context);
  *sections = headers[TE_NUMBER_OF_SECTIONS];
  return EFI_SUCCESS;
}

EFI_STATUS ReadPeHeader(PeImageContext* context, const UINT8* headers, UINT64* tableOffset, UINT32* sections) {
  context->TeImage = FALSE;
  context->Machine = ReadU16(headers + PE_MACHINE);
  const OptionalHeaderLayout* layout = LayoutOf(headers);
  if (layout == nullptr) {
    context->ErrorCode = PE_ERROR_FORMAT;
    return EFI_UNSUPPORTED;
  }

  const UINT32 optionalSize = ReadU16(headers + PE_SIZE_OF_OPTIONAL_HEADER);
  const UINT32 count = ReadU16(headers + PE_NUMBER_OF_SECTIONS);
  const UINT32 rvaCount = ReadU32(headers + layout->NumberOfRvaAndSizes);
  const UINT32 sizeOfImage = ReadU32(headers + PE_SIZE_OF_IMAGE);
  const UINT32 sizeOfHeaders = ReadU32(headers + PE_SIZE_OF_HEADERS);
  // The section table's offset, in the 32-bit arithmetic of the file format.
  const UINT32 table = context->HeaderOffset + PE_OPTIONAL_HEADER + optionalSize;

  if (rvaCount > 16) return HeaderError(context);
  if (optionalSize != layout->BaseSize + 8 * rvaCount) return HeaderError(context);
  // The image must leave room for more section headers than it declares, and the headers must
  // hold at least all of them.
  if (sizeOfImage <= table || (sizeOfImage - table) / SECTION_HEADER_SIZE <= count) return HeaderError(context);
  if (sizeOfHeaders <= table || sizeOfHeaders >= sizeOfImage) return HeaderError(context);
  if ((sizeOfHeaders - table) / SECTION_HEADER_SIZE < count) return HeaderError(context);

  EFI_STATUS status = ProbeEnd(context, sizeOfHeaders);
  if (EFI_ERROR(status)) return status;

  if (rvaCount > CERTIFICATE_DIRECTORY) {
    // The certificate table's VirtualAddress is a file offset, not an RVA.
    const DataDirectory certificates = PeDirectory(headers, *layout, CERTIFICATE_DIRECTORY);
    if (certificates.Size != 0) {
      const UINT64 end = static_cast<UINT64>(certificates.VirtualAddress) + certificates.Size;
      if (end > READ_LIMIT) return HeaderError(context);
      status = ProbeEnd(context, end);
      if (EFI_ERROR(status)) {
        context->ErrorCode = PE_ERROR_CERTIFICATE_TABLE;
        return status;
      }
    }
  }

  context->Subsystem = ReadU16(headers + PE_SUBSYSTEM);
  context->ImageSize = sizeOfImage;
  context->SectionAlignment = ReadU32(headers + PE_SECTION_ALIGNMENT);
  context->SizeOfHeaders = sizeOfHeaders;
  context->DllCharacteristics = ReadU16(headers + PE_DLL_CHARACTERISTICS);
  *tableOffset = table;
  *sections = count;
  return EFI_SUCCESS;
}

struct SectionHeader {
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
};

EFI_STATUS ReadSection(PeImageContext* context, UINT64 tableOffset, UINT32 index, SectionHeader* section) {
  UINT8 raw[SECTION_HEADER_SIZE];
  const EFI_STATUS status =
      ReadImage(context, tableOffset + static_cast<UINT64>(SECTION_HEADER_SIZE) * index, sizeof raw, raw);
  if (EFI_ERROR(status)) return status;
  section->VirtualSize = ReadU32(raw + SECTION_VIRTUAL_SIZE);
  section->VirtualAddress = ReadU32(raw + SECTION_VIRTUAL_ADDRESS);
  section->SizeOfRawData = ReadU32(raw + SECTION_SIZE_OF_RAW_DATA);
  section->PointerToRawData = ReadU32(raw + SECTION_POINTER_TO_RAW_DATA);
  return EFI_SUCCESS;
}

// Every section with raw data must begin after the headers and end inside the file.
EFI_STATUS WalkSections(PeImageContext* context, const UINT8* headers, UINT64 tableOffset, UINT32 count) {
  const UINT32 adjustment = context->TeImage ? TeAdjustment(headers) : 0;
  for (UINT32 index = 0; index < count; ++index) {
    SectionHeader section;
    EFI_STATUS status = ReadSection(context, tableOffset, index, &section);
    if (EFI_ERROR(status)) return status;
    section.VirtualAddress -= adjustment;
    section.PointerToRawData -= adjustment;
    if (section.SizeOfRawData == 0) continue;
    const UINT64 end = static_cast<UINT64>(section.PointerToRawData) + section.SizeOfRawData;
    if (section.VirtualAddress < context->SizeOfHeaders || section.PointerToRawData < context->SizeOfHeaders ||
        end > READ_LIMIT) {
      return HeaderError(context);
    }
    status = ProbeEnd(context, end);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

bool HoldsAddress(const SectionHeader& section, UINT32 address) {
  const UINT32 end = section.VirtualAddress + section.VirtualSize;
  return section.VirtualAddress <= address && address < end;
}

struct DebugEntry {
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 AddressOfRawData;
  UINT32 PointerToRawData;
};

EFI_STATUS ReadDebugEntry(PeImageContext* context, UINT64 offset, DebugEntry* entry) {
  UINT8 raw[DEBUG_ENTRY_SIZE];
  const EFI_STATUS status = ReadImage(context, offset, sizeof raw, raw);
  if (EFI_ERROR(status)) return status;
  entry->Type = ReadU32(raw + DEBUG_TYPE);
  entry->SizeOfData = ReadU32(raw + DEBUG_SIZE_OF_DATA);
  entry->AddressOfRawData = ReadU32(raw + DEBUG_ADDRESS_OF_RAW_DATA);
  entry->PointerToRawData = ReadU32(raw + DEBUG_POINTER_TO_RAW_DATA);
  return EFI_SUCCESS;
}

EFI_STATUS DescribePeDebugData(PeImageContext* context, const UINT8* headers) {
  const OptionalHeaderLayout& layout = *LayoutOf(headers);
  if (ReadU32(headers + layout.NumberOfRvaAndSizes) <= DEBUG_DIRECTORY) return EFI_SUCCESS;
  const DataDirectory debug = PeDirectory(headers, layout, DEBUG_DIRECTORY);
  const UINT32 address = debug.VirtualAddress;

  const UINT64 table =
      static_cast<UINT32>(context->HeaderOffset + PE_OPTIONAL_HEADER + ReadU16(headers + PE_SIZE_OF_OPTIONAL_HEADER));
  const UINT32 count = ReadU16(headers + PE_NUMBER_OF_SECTIONS);
  UINT32 fileOffset = 0;
  bool found = false;
  for (UINT32 index = 0; index < count && !found; ++index) {
    SectionHeader section;
    const EFI_STATUS status = ReadSection(context, table, index, &section);
    if (EFI_ERROR(status)) return status;
    if (HoldsAddress(section, address)) {
      fileOffset = section.PointerToRawData - section.VirtualAddress + address;
      found = true;
    }
  }
  if (!found || fileOffset == 0 || debug.Size == 0) return EFI_SUCCESS;

  // Offsets are 64-bit so that a directory near the 4 GiB mark cannot wrap back into the file.
  for (UINT64 at = 0; at < debug.Size; at += DEBUG_ENTRY_SIZE) {
    DebugEntry entry;
    EFI_STATUS status = ReadDebugEntry(context, fileOffset + at, &entry);
    if (EFI_ERROR(status)) return status;
    if (entry.Type == DEBUG_TYPE_CODEVIEW) {
      context->CodeViewEntryRva = address + static_cast<UINT32>(at);
      // Data present in the file only still has to be loaded, so it counts in the image size.
      if (entry.AddressOfRawData == 0 && entry.PointerToRawData != 0) context->ImageSize += entry.SizeOfData;
      const UINT64 next = at + DEBUG_ENTRY_SIZE;
      if (next < debug.Size && entry.PointerToRawData == fileOffset + next) return EFI_SUCCESS;
    } else if (entry.Type == DEBUG_TYPE_EX_DLLCHARACTERISTICS) {
      UINT8 value[4];
      status = ReadImage(context, entry.PointerToRawData, sizeof value, value);
      if (EFI_ERROR(status)) return status;
      context->DllCharacteristicsEx = ReadU32(value);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DescribeTeSectionsAndDebugData(PeImageContext* context, const UINT8* headers) {
  const UINT32 adjustment = TeAdjustment(headers);
  const DataDirectory debug = DirectoryAt(headers + TE_DEBUG_DIRECTORY);
  const UINT32 address = debug.VirtualAddress;
  const UINT32 count = headers[TE_NUMBER_OF_SECTIONS];

  UINT32 fileOffset = 0;
  bool found = false;
  UINT32 index = 0;
  while (index < count) {
    SectionHeader section;
    const EFI_STATUS status = ReadSection(context, TeSectionTable(context), index, &section);
    if (EFI_ERROR(status)) return status;
    if (!found && HoldsAddress(section, address)) {
      fileOffset = section.PointerToRawData - adjustment - section.VirtualAddress + address;
      found = true;
      // The headers in between are not needed: only the last one gives the image size.
      if (index + 1 < count) {
        index = count - 1;
        continue;
      }
    }
    if (index + 1 == count)
      context->ImageSize = static_cast<UINT32>(section.VirtualAddress + section.VirtualSize - adjustment);
    ++index;
  }
  if (fileOffset == 0 || debug.Size == 0) return EFI_SUCCESS;

  for (UINT64 at = 0; at < debug.Size; at += DEBUG_ENTRY_SIZE) {
    DebugEntry entry;
    const EFI_STATUS status = ReadDebugEntry(context, fileOffset + at, &entry);
    if (EFI_ERROR(status)) return status;
    if (entry.Type == DEBUG_TYPE_CODEVIEW) {
      context->CodeViewEntryRva = address + static_cast<UINT32>(at);
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadVerifiedImage(VOID* ReaderData, UINT64 Offset, UINT64* Size, VOID* Buffer) {
  return ReadBounded(static_cast<const UINT8*>(ReaderData), CurrentImage.Size, Offset, Size, Buffer);
}

EFI_STATUS ReadMeasuredImage(VOID* ReaderData, UINT64 Offset, UINT64* Size, VOID* Buffer) {
  if (ReaderData == nullptr) return EFI_INVALID_PARAMETER;
  const MeasuredImageSource* source = static_cast<const MeasuredImageSource*>(ReaderData);
  return ReadBounded(source->Buffer, source->Size, Offset, Size, Buffer);
}

EFI_STATUS PeReadHeaders(PeImageContext* context, UINT8* headers) {
  UINT8 dos[DOS_HEADER_SIZE];
  EFI_STATUS status = ReadImage(context, 0, sizeof dos, dos);
  if (EFI_ERROR(status)) return status;
  context->HeaderOffset = ReadU16(dos) == DOS_SIGNATURE ? ReadU32(dos + DOS_LFANEW) : 0;

  status = ReadImage(context, context->HeaderOffset, PE_HEADER_BUFFER_SIZE, headers);
  if (EFI_ERROR(status)) return status;

  UINT64 tableOffset = 0;
  UINT32 sections = 0;
  if (ReadU16(headers) == TE_SIGNATURE) {
    status = ReadTeHeader(context, headers, &tableOffset, &sections);
  } else if (ReadU32(headers) == PE_SIGNATURE) {
    status = ReadPeHeader(context, headers, &tableOffset, &sections);
  } else {
    context->ErrorCode = PE_ERROR_FORMAT;
    status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(status)) return status;

  if (!IsAcceptedMachine(context->Machine)) return EFI_UNSUPPORTED;
  return WalkSections(context, headers, tableOffset, sections);
}

EFI_STATUS PeDescribeImage(PeImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  context->ErrorCode = PE_ERROR_NONE;
  UINT8 headers[PE_HEADER_BUFFER_SIZE];
  const EFI_STATUS status = PeReadHeaders(context, headers);
  if (EFI_ERROR(status)) return status;

  context->CodeViewEntryRva = 0;
  if (context->TeImage) {
    context->ImageBase = ReadU64(headers + TE_IMAGE_BASE) + TeAdjustment(headers);
    const DataDirectory relocations = DirectoryAt(headers + TE_RELOC_DIRECTORY);
    context->RelocsStripped = relocations.VirtualAddress == 0 && relocations.Size == 0;
    return DescribeTeSectionsAndDebugData(context, headers);
  }

  context->ImageBase =
      LayoutOf(headers) == &PE32_LAYOUT ? ReadU32(headers + PE32_IMAGE_BASE) : ReadU64(headers + PE32_PLUS_IMAGE_BASE);
  context->RelocsStripped = (ReadU16(headers + PE_CHARACTERISTICS) & IMAGE_FILE_RELOCS_STRIPPED) != 0;
  return DescribePeDebugData(context, headers);
}
