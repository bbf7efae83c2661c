// SPDX-License-Identifier: MIT
// Loads a driver image as the DXE core would: checked headers, sections copied into pages of
// their own, base relocations applied, the machine seam filled, then each section protected.
#include "driver_image_loader.hpp"

#include <cstring>

#include "driver/include/guids.hpp"
#include "driver/machine.hpp"
#include "platform/dxe/firmware.hpp"
#include "firmware/machine_seam.hpp"
#include "platform/inputs/hex_text.hpp"
#include "platform/dxe/host_machine.hpp"
#include "platform/inputs/input_file.hpp"
#include "pe_base_relocations.hpp"

namespace imagegate {

namespace {

constexpr uint64_t PAGE_SIZE = 4096;

uint64_t PageAlignUp(uint64_t value) { return (value + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE; }

// The loaded image's spin-wait hint ends where the linked driver's does, so a halt looks the same.
void EFIAPI LoadedImageSpinHook() { SpinWaitHint(); }

struct ImageMemoryTypes {
  EFI_MEMORY_TYPE code;
  EFI_MEMORY_TYPE data;
};

// The memory types the DXE core gives each EFI subsystem's image.
ImageMemoryTypes MemoryTypesFor(uint16_t subsystem) {
  if (subsystem == IMAGE_SUBSYSTEM_EFI_APPLICATION) return {EfiLoaderCode, EfiLoaderData};
  if (subsystem == IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) return {EfiRuntimeServicesCode, EfiRuntimeServicesData};
  return {EfiBootServicesCode, EfiBootServicesData};
}

// A media file-path node naming the file, then the end node: the path the image was loaded from.
std::vector<uint8_t> FilePathFor(const std::string& name) {
  std::u16string text(name.begin(), name.end());  // host file names shown as their bytes
  // A node's length is 16 bits: too long a name is cut short rather than wrap the length.
  if (text.size() > (0xFFFF - DEVICE_PATH_HEADER_SIZE) / 2 - 1) text.resize((0xFFFF - DEVICE_PATH_HEADER_SIZE) / 2 - 1);
  const uint16_t length = static_cast<uint16_t>(DEVICE_PATH_HEADER_SIZE + 2 * (text.size() + 1));
  std::vector<uint8_t> path(length + DEVICE_PATH_HEADER_SIZE, 0);
  path[0] = MEDIA_DEVICE_PATH;
  path[1] = MEDIA_FILEPATH_DP;
  path[2] = static_cast<uint8_t>(length);
  path[3] = static_cast<uint8_t>(length >> 8);
  std::memcpy(path.data() + DEVICE_PATH_HEADER_SIZE, text.data(), 2 * text.size());
  uint8_t* end = path.data() + length;
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end[2] = DEVICE_PATH_HEADER_SIZE;
  return path;
}

void CopySections(std::span<const uint8_t> file, const PeImageLayout& layout, uint8_t* image) {
  std::memcpy(image, file.data(), layout.sizeOfHeaders);
  for (const PeSection& section : layout.sections) {
    // The mapping starts zeroed, so what VirtualSize adds over the raw data is already zero.
    if (section.rawSize != 0) {
      std::memcpy(image + section.virtualAddress, file.data() + section.rawOffset, section.CopiedSize());
    }
  }
}

// The section is writable until the protections are set; the seam record goes at its start.
bool FillMachineSeam(const PeImageLayout& layout, uint8_t* image, std::string& error) {
  const PeSection* seam = layout.FindSection(MACHINE_SEAM_SECTION);
  if (seam == nullptr || seam->virtualSize < sizeof(MachineSeamRecord)) {
    error = std::string("the image has no ") + MACHINE_SEAM_SECTION + " section of at least " +
            std::to_string(sizeof(MachineSeamRecord)) +
            " bytes, so it would reach physical memory directly, which this process cannot map";
    return false;
  }
  MachineSeamRecord record = {reinterpret_cast<uint64_t>(HostPhysicalPage()), LoadedImageSpinHook,
                              ReadHostPhysicalMemory};
  std::memcpy(image + seam->virtualAddress, &record, sizeof record);
  return true;
}

// Headers read-only, each section as its flags say, and every page outside them inaccessible.
bool ProtectSections(const PeImageLayout& layout, ImageMapping& mapping, std::string& error) {
  if (!mapping.Protect(0, mapping.Size(), {false, false, false}, error)) return false;
  if (!mapping.Protect(0, PageAlignUp(layout.sizeOfHeaders), {true, false, false}, error)) return false;
  for (const PeSection& section : layout.sections) {
    const PageAccess access = {(section.characteristics & IMAGE_SCN_MEM_READ) != 0,
                               (section.characteristics & IMAGE_SCN_MEM_WRITE) != 0,
                               (section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0};
    if (!mapping.Protect(section.virtualAddress, PageAlignUp(section.virtualSize), access, error)) return false;
  }
  return true;
}

}  // namespace

LoadedDriverImage::LoadedDriverImage(std::unique_ptr<ImageMapping> mapping, EFI_HANDLE handle,
                                     EFI_LOADED_IMAGE_PROTOCOL& loadedImage, std::vector<uint8_t> filePath)
    : mapping_(std::move(mapping)), handle_(handle), loadedImage_(loadedImage), filePath_(std::move(filePath)) {}

LoadedDriverImage::~LoadedDriverImage() {
  if (loadedImage_.Unload != nullptr) loadedImage_.Unload(handle_);
  if (!filePath_.empty() && loadedImage_.FilePath == reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath_.data())) {
    loadedImage_.FilePath = nullptr;
  }
  loadedImage_.ImageBase = nullptr;
  loadedImage_.ImageSize = 0;
  loadedImage_.Unload = nullptr;
}

std::optional<DriverBinding> LoadDriverImage(Firmware& firmware, std::span<const uint8_t> file, const std::string& name,
                                             std::string& error) {
  if (firmware.DriverImage() != nullptr) {
    error = "the platform already holds a loaded driver image";
    return std::nullopt;
  }
  PeImageLayout layout;
  if (!ReadPeImageLayout(file, layout, error)) return std::nullopt;
  std::unique_ptr<ImageMapping> mapping = ImageMapping::Create(layout.sizeOfImage, error);
  if (mapping == nullptr) return std::nullopt;
  uint8_t* image = mapping->Base();
  CopySections(file, layout, image);

  // The image was linked for ImageBase; unsigned arithmetic wraps to the right delta either way.
  const uint64_t delta = reinterpret_cast<uint64_t>(image) - layout.imageBase;
  uint64_t applied = 0;
  if (!ApplyBaseRelocations({image, layout.sizeOfImage}, layout.relocationRva, layout.relocationSize, delta, applied,
                            error)) {
    return std::nullopt;
  }
  if (!FillMachineSeam(layout, image, error)) return std::nullopt;
  if (!ProtectSections(layout, *mapping, error)) return std::nullopt;

  EFI_LOADED_IMAGE_PROTOCOL& loaded = firmware.DriverLoadedImage();
  const ImageMemoryTypes types = MemoryTypesFor(layout.subsystem);
  loaded.ImageBase = image;
  loaded.ImageSize = layout.sizeOfImage;
  loaded.ImageCodeType = types.code;
  loaded.ImageDataType = types.data;
  loaded.Unload = nullptr;
  // A platform that said where the driver came from keeps its path; otherwise the file names it.
  // Loaded from a host file, the image has no device of its own: DeviceHandle stays as it is.
  std::vector<uint8_t> filePath;
  if (loaded.FilePath == nullptr) {
    filePath = FilePathFor(name);
    loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath.data());
  }
  const auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image + layout.entryPoint);
  firmware.AdoptDriverImage(std::make_unique<LoadedDriverImage>(std::move(mapping), firmware.DriverImageHandle(),
                                                                loaded, std::move(filePath)));
  // Loading gives the image its load-time state, so it needs no reset.
  return DriverBinding{entry, nullptr};
}

std::optional<DriverBinding> LoadDriverImageFile(Firmware& firmware, const std::string& path, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(path, bytes, error)) return std::nullopt;
  std::optional<DriverBinding> binding = LoadDriverImage(firmware, bytes, path, error);
  if (!binding) error = path + " is refused: " + error;
  return binding;
}

bool ReadImageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  std::string reason;
  if (ReadInputFile(path, InputKind::DriverImage, &bytes, &reason)) return true;
  error = path + ": " + reason;
  return false;
}

}  // namespace imagegate
