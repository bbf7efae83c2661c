// SPDX-License-Identifier: MIT
// A firmware volume as the DXE core would publish it, built from scenario data: its device
// path, EFI_FIRMWARE_VOLUME2_PROTOCOL serving sections from a table, the block protocol with
// ParentHandle and GetPhysicalAddress, and a volume header in simulated physical memory at that
// address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "driver/include/firmware_volume.hpp"
#include "platform/dxe/firmware.hpp"

namespace imagegate {

struct FirmwareVolumeSpec {
  std::vector<uint8_t> devicePath;  // empty: no EFI_DEVICE_PATH_PROTOCOL on the handle
  UINT64 fvLength = 0x10000;        // FvLength of the header in memory
  bool blockProtocol = true;        // install EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL
  EFI_HANDLE parent = nullptr;      // the block protocol's ParentHandle
  EFI_STATUS physicalAddressStatus = EFI_SUCCESS;
  // Where the header lies in simulated physical memory; 0: an address of the double's own, in
  // no ROM area.
  EFI_PHYSICAL_ADDRESS physicalAddress = 0;
  bool headerInMemory = true;  // false: nothing can be read at that address
};

class FirmwareVolumeDouble {
 public:
  explicit FirmwareVolumeDouble(FirmwareVolumeSpec spec);
  ~FirmwareVolumeDouble();
  FirmwareVolumeDouble(const FirmwareVolumeDouble&) = delete;
  FirmwareVolumeDouble& operator=(const FirmwareVolumeDouble&) = delete;

  // A section ReadSection serves for (file, type, instance); the data is copied into pool.
  void AddSection(const EFI_GUID& file, EFI_SECTION_TYPE type, std::vector<uint8_t> data, UINTN instance = 0);
  // ReadSection fails with this status for every request.
  void FailReadSection(EFI_STATUS status) { readStatus_ = status; }

  // Installs the protocols on a new handle in the current platform; the notifications run.
  EFI_HANDLE Install(Firmware& firmware);
  EFI_HANDLE Handle() const { return handle_; }
  // Where the volume header lies: the value GetPhysicalAddress gives.
  EFI_PHYSICAL_ADDRESS Address() const { return address_; }
  UINT64 Length() const { return spec_.fvLength; }
  int ReadSectionCalls() const { return readSectionCalls_; }

 private:
  struct Volume2 {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    FirmwareVolumeDouble* owner;
  };
  struct Block {
    EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL protocol;
    FirmwareVolumeDouble* owner;
  };
  static EFI_STATUS EFIAPI ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                            EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                            UINTN* BufferSize, UINT32* AuthenticationStatus);
  static EFI_STATUS EFIAPI GetPhysicalAddressThunk(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This,
                                                   EFI_PHYSICAL_ADDRESS* Address);

  using SectionKey = std::tuple<std::vector<uint8_t>, EFI_SECTION_TYPE, UINTN>;

  FirmwareVolumeSpec spec_;
  std::vector<uint8_t> devicePath_;
  std::unique_ptr<EFI_FIRMWARE_VOLUME_HEADER> header_;
  EFI_PHYSICAL_ADDRESS address_;
  Volume2 volume2_;
  Block block_;
  std::map<SectionKey, std::vector<uint8_t>> sections_;
  EFI_STATUS readStatus_ = EFI_SUCCESS;
  EFI_HANDLE handle_ = nullptr;
  int readSectionCalls_ = 0;
};

}  // namespace imagegate
