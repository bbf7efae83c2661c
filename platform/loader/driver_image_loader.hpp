// SPDX-License-Identifier: MIT
// The host PE32+ loader: maps a driver image file into this process as the DXE core would load
// it, relocated, with its machine seam pointed at the host's machine layer, and starts nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/include/protocols.hpp"
#include "platform/dxe/driver_binding.hpp"
#include "platform/inputs/image_mapping.hpp"
#include "pe_image_layout.hpp"

namespace imagegate {

class Firmware;

// One image in memory, owned by the platform until it ends: then the driver's Unload, when it
// set one, runs, and the pages are released.
class LoadedDriverImage {
 public:
  LoadedDriverImage(std::unique_ptr<ImageMapping> mapping, EFI_HANDLE handle, EFI_LOADED_IMAGE_PROTOCOL& loadedImage,
                    std::vector<uint8_t> filePath);
  ~LoadedDriverImage();
  LoadedDriverImage(const LoadedDriverImage&) = delete;
  LoadedDriverImage& operator=(const LoadedDriverImage&) = delete;

  const ImageMapping& Mapping() const { return *mapping_; }

 private:
  std::unique_ptr<ImageMapping> mapping_;
  EFI_HANDLE handle_;
  EFI_LOADED_IMAGE_PROTOCOL& loadedImage_;
  std::vector<uint8_t> filePath_;  // the device path the loaded-image protocol points at
};

// Loads the image in file (name says where it came from) as the platform's driver image: checks
// it, maps and relocates it, fills the machine seam, protects each section, fills the image
// handle's EFI_LOADED_IMAGE_PROTOCOL and hands the image to the platform. Returns how to start
// it, or nothing with error. A platform holds one driver image.
std::optional<DriverBinding> LoadDriverImage(Firmware& firmware, std::span<const uint8_t> file, const std::string& name,
                                             std::string& error);

// The same, from the file at path.
std::optional<DriverBinding> LoadDriverImageFile(Firmware& firmware, const std::string& path, std::string& error);

// The bytes of a file, or false with error.
bool ReadImageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

}  // namespace imagegate
