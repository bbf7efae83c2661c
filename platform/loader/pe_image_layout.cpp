// SPDX-License-Identifier: MIT
// The header checks of the host PE32+ loader. Every read is range-checked against the file, and
// every sum of sizes taken from the file is done in 64 bits so that none can wrap.
#include "pe_image_layout.hpp"

#include "driver/include/bytes.hpp"
#include "platform/inputs/hex_text.hpp"
#include "machine_types.hpp"

namespace imagegate {

namespace {

constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr uint32_t PAGE_SIZE = 4096;

constexpr uint64_t COFF_HEADER_SIZE = 20;
constexpr uint64_t OPTIONAL_HEADER_FIXED_SIZE = 112;  // PE32+ fields before the data directories
constexpr uint64_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t MAX_DATA_DIRECTORIES = 16;

constexpr uint32_t DIRECTORY_IMPORT = 1;
constexpr uint32_t DIRECTORY_BASE_RELOCATION = 5;
constexpr uint32_t DIRECTORY_DELAY_IMPORT = 13;

bool PowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The checked view of the file that every header read goes through.
class FileView {
 public:
  explicit FileView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const { return bytes_.size(); }
  bool Holds(uint64_t offset, uint64_t length) const { return RangeWithin(offset, length, bytes_.size()); }
  // Callers test Holds first; these never read outside the file.
  uint16_t U16(uint64_t offset) const { return ReadU16(bytes_.data() + offset); }
  uint32_t U32(uint64_t offset) const { return ReadU32(bytes_.data() + offset); }
  uint64_t U64(uint64_t offset) const { return ReadU64(bytes_.data() + offset); }
  const uint8_t* At(uint64_t offset) const { return bytes_.data() + offset; }

 private:
  std::span<const uint8_t> bytes_;
};

struct Directory {
  uint32_t rva;
  uint32_t size;
};

struct Headers {
  uint64_t coff;
  uint64_t optional;
  uint16_t sectionCount;
  uint16_t optionalSize;
  uint16_t characteristics;
  uint32_t fileAlignment;
  uint32_t directoryCount;
};

bool ReadHeaders(const FileView& file, Headers& headers, std::string& error) {
  if (!file.Holds(0, 0x40) || file.U16(0) != 0x5A4D) {
    error = "no DOS header (\"MZ\" and the PE header offset at 0x3C)";
    return false;
  }
  const uint64_t pe = file.U32(0x3C);
  if (!file.Holds(pe, 4 + COFF_HEADER_SIZE) || file.U32(pe) != 0x00004550) {
    error = "no PE signature at file offset " + HexText(pe);
    return false;
  }
  headers.coff = pe + 4;
  const uint16_t machine = file.U16(headers.coff);
  // This loader has neither an EBC interpreter nor a compatibility loader.
  if (LoadOnX64Firmware(machine) != X64FirmwareLoad::Starts) {
    error = "machine " + MachineText(machine) + " is not x64 (0x8664)";
    return false;
  }
  headers.sectionCount = file.U16(headers.coff + 2);
  headers.optionalSize = file.U16(headers.coff + 16);
  headers.characteristics = file.U16(headers.coff + 18);
  headers.optional = headers.coff + COFF_HEADER_SIZE;
  if (headers.optionalSize < OPTIONAL_HEADER_FIXED_SIZE || !file.Holds(headers.optional, headers.optionalSize)) {
    error = "the optional header (" + std::to_string(headers.optionalSize) +
            " bytes) is too short or runs past the end of the file";
    return false;
  }
  const uint16_t magic = file.U16(headers.optional);
  if (magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    error = "optional header magic " + HexText(magic) + " is not PE32+ (0x20B)";
    return false;
  }
  if ((headers.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0) {
    error = "the file is not marked as an executable image";
    return false;
  }
  if ((headers.characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    error = "the base relocations were stripped, so the image can only run at its ImageBase";
    return false;
  }
  headers.fileAlignment = file.U32(headers.optional + 36);
  headers.directoryCount = file.U32(headers.optional + 108);
  if (headers.directoryCount > MAX_DATA_DIRECTORIES ||
      OPTIONAL_HEADER_FIXED_SIZE + 8ull * headers.directoryCount > headers.optionalSize) {
    error = std::to_string(headers.directoryCount) + " data directories do not fit the optional header";
    return false;
  }
  return true;
}

Directory ReadDirectory(const FileView& file, const Headers& headers, uint32_t index) {
  if (index >= headers.directoryCount) return {0, 0};
  const uint64_t at = headers.optional + OPTIONAL_HEADER_FIXED_SIZE + 8ull * index;
  return {file.U32(at), file.U32(at + 4)};
}

bool CheckImageFields(const Headers& headers, const PeImageLayout& layout, uint64_t fileSize, std::string& error) {
  const uint16_t subsystem = layout.subsystem;
  if (subsystem != IMAGE_SUBSYSTEM_EFI_APPLICATION && subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      subsystem != IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    error = "subsystem " + std::to_string(subsystem) +
            " is not an EFI application (10), boot-service driver (11) or runtime driver (12)";
    return false;
  }
  // Each section gets pages of its own, so that each can have its own protection.
  if (!PowerOfTwo(layout.sectionAlignment) || layout.sectionAlignment < PAGE_SIZE) {
    error =
        "SectionAlignment " + HexText(layout.sectionAlignment) + " is not a power of two of at least one page (0x1000)";
    return false;
  }
  if (!PowerOfTwo(headers.fileAlignment) || headers.fileAlignment < 512 || headers.fileAlignment > 0x10000 ||
      headers.fileAlignment > layout.sectionAlignment) {
    error = "FileAlignment " + HexText(headers.fileAlignment) +
            " is not a power of two from 0x200 to 0x10000 and at most SectionAlignment";
    return false;
  }
  if (layout.sizeOfImage == 0 || layout.sizeOfImage % layout.sectionAlignment != 0) {
    error = "SizeOfImage " + HexText(layout.sizeOfImage) + " is not a non-zero multiple of SectionAlignment";
    return false;
  }
  const uint64_t tableEnd = headers.optional + headers.optionalSize + SECTION_HEADER_SIZE * headers.sectionCount;
  if (headers.sectionCount == 0 || tableEnd > layout.sizeOfHeaders || layout.sizeOfHeaders > fileSize ||
      layout.sizeOfHeaders > layout.sizeOfImage) {
    error = "the section table (" + std::to_string(headers.sectionCount) + " sections, ending at " + HexText(tableEnd) +
            ") does not lie inside SizeOfHeaders " + HexText(layout.sizeOfHeaders) + " inside the file and the image";
    return false;
  }
  return true;
}

void ReadSection(const FileView& file, uint64_t at, PeSection& section) {
  const char* name = reinterpret_cast<const char*>(file.At(at));
  uint64_t length = 0;
  while (length < 8 && name[length] != '\0') ++length;
  section.name.assign(name, length);
  section.virtualSize = file.U32(at + 8);
  section.virtualAddress = file.U32(at + 12);
  section.rawSize = file.U32(at + 16);
  section.rawOffset = file.U32(at + 20);
  section.characteristics = file.U32(at + 36);
  if (section.virtualSize == 0) section.virtualSize = section.rawSize;
}

// In ascending order, aligned, within the file and SizeOfImage, never sharing a page, never W+X.
bool CheckSection(const PeSection& section, uint64_t previousEnd, uint64_t fileSize, uint32_t fileAlignment,
                  const PeImageLayout& layout, std::string& error) {
  const std::string what = "section " + std::to_string(&section - layout.sections.data()) + " (" + section.name + ")";
  if (section.virtualAddress % layout.sectionAlignment != 0) {
    error = what + " at RVA " + HexText(section.virtualAddress) + " is not aligned to SectionAlignment";
    return false;
  }
  if (section.virtualAddress < previousEnd) {
    error = what + " at RVA " + HexText(section.virtualAddress) +
            " overlaps the headers or the section before it (which end at " + HexText(previousEnd) + ")";
    return false;
  }
  if (uint64_t{section.virtualAddress} + section.virtualSize > layout.sizeOfImage) {
    error = what + " (RVA " + HexText(section.virtualAddress) + ", " + HexText(section.virtualSize) +
            " bytes) extends past SizeOfImage " + HexText(layout.sizeOfImage);
    return false;
  }
  if (section.rawSize != 0 && section.rawOffset % fileAlignment != 0) {
    error = what + " raw data at " + HexText(section.rawOffset) + " is not aligned to FileAlignment";
    return false;
  }
  if (section.rawSize != 0 && !RangeWithin(section.rawOffset, section.rawSize, fileSize)) {
    error = what + " raw data (" + HexText(section.rawOffset) + ", " + HexText(section.rawSize) +
            " bytes) lies past the end of the file (" + HexText(fileSize) + " bytes)";
    return false;
  }
  if ((section.characteristics & IMAGE_SCN_MEM_WRITE) != 0 && (section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
    error = what + " is both writable and executable";
    return false;
  }
  return true;
}

bool ReadSections(const FileView& file, const Headers& headers, PeImageLayout& layout, std::string& error) {
  const uint64_t table = headers.optional + headers.optionalSize;
  layout.sections.resize(headers.sectionCount);
  uint64_t previousEnd = AlignUp(layout.sizeOfHeaders, layout.sectionAlignment);
  for (uint16_t i = 0; i < headers.sectionCount; ++i) {
    PeSection& section = layout.sections[i];
    ReadSection(file, table + SECTION_HEADER_SIZE * i, section);
    if (!CheckSection(section, previousEnd, file.Size(), headers.fileAlignment, layout, error)) return false;
    previousEnd = AlignUp(uint64_t{section.virtualAddress} + section.virtualSize, layout.sectionAlignment);
  }
  return true;
}

bool CheckEntryPoint(const PeImageLayout& layout, std::string& error) {
  for (const PeSection& section : layout.sections) {
    const bool inside =
        layout.entryPoint >= section.virtualAddress && layout.entryPoint - section.virtualAddress < section.virtualSize;
    if (inside && (section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) return true;
  }
  error = "the entry point RVA " + HexText(layout.entryPoint) + " is not inside an executable section";
  return false;
}

bool CheckDirectories(const FileView& file, const Headers& headers, PeImageLayout& layout, std::string& error) {
  for (uint32_t index : {DIRECTORY_IMPORT, DIRECTORY_DELAY_IMPORT}) {
    const Directory imports = ReadDirectory(file, headers, index);
    if (imports.rva != 0 || imports.size != 0) {
      error = std::string("the image has an ") + (index == DIRECTORY_IMPORT ? "import" : "delay-load import") +
              " directory (RVA " + HexText(imports.rva) + ", " + HexText(imports.size) +
              " bytes): an EFI image links against nothing";
      return false;
    }
  }
  const Directory relocations = ReadDirectory(file, headers, DIRECTORY_BASE_RELOCATION);
  if (!RangeWithin(relocations.rva, relocations.size, layout.sizeOfImage)) {
    error = "the base relocation directory (RVA " + HexText(relocations.rva) + ", " + HexText(relocations.size) +
            " bytes) extends past SizeOfImage";
    return false;
  }
  layout.relocationRva = relocations.rva;
  layout.relocationSize = relocations.size;
  return true;
}

}  // namespace

const PeSection* PeImageLayout::FindSection(std::string_view name) const {
  for (const PeSection& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

bool ReadPeImageLayout(std::span<const uint8_t> bytes, PeImageLayout& layout, std::string& error) {
  const FileView file(bytes);
  Headers headers = {};
  if (!ReadHeaders(file, headers, error)) return false;
  layout = {};
  layout.entryPoint = file.U32(headers.optional + 16);
  layout.imageBase = file.U64(headers.optional + 24);
  layout.sectionAlignment = file.U32(headers.optional + 32);
  layout.sizeOfImage = file.U32(headers.optional + 56);
  layout.sizeOfHeaders = file.U32(headers.optional + 60);
  layout.subsystem = file.U16(headers.optional + 68);
  return CheckImageFields(headers, layout, file.Size(), error) && ReadSections(file, headers, layout, error) &&
         CheckEntryPoint(layout, error) && CheckDirectories(file, headers, layout, error);
}

}  // namespace imagegate
