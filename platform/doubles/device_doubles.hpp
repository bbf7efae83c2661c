// SPDX-License-Identifier: MIT
// Doubles of the device protocols that tell where an image comes from, built from scenario
// data: PCI I/O answering Attributes, Block I/O and Block I/O 2 with their media record, Load
// File, and the DXE/SMM ready-to-lock protocol. Each device owns its device path.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "driver/include/device_protocols.hpp"
#include "platform/dxe/firmware.hpp"

namespace imagegate {

enum class BlockProtocols { BlockIo, BlockIo2, Both };

class DeviceDoubles {
 public:
  explicit DeviceDoubles(Firmware& firmware) : firmware_(firmware) {}
  DeviceDoubles(const DeviceDoubles&) = delete;
  DeviceDoubles& operator=(const DeviceDoubles&) = delete;

  // A handle carrying only the given path (and any further instances).
  EFI_HANDLE AddPath(const std::vector<uint8_t>& path, std::vector<ProtocolInstance> instances = {});
  // A PCI device whose Attributes(Get) answers `attributes`, or fails with `status`.
  EFI_HANDLE AddPciDevice(const std::vector<uint8_t>& path, UINT64 attributes, EFI_STATUS status = EFI_SUCCESS);
  EFI_HANDLE AddBlockDevice(const std::vector<uint8_t>& path, bool removable,
                            BlockProtocols protocols = BlockProtocols::BlockIo);
  EFI_HANDLE AddLoadFile(const std::vector<uint8_t>& path);
  // Installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL on a handle of its own; its notifications run.
  EFI_HANDLE InstallReadyToLock();

  int AttributesCalls() const { return attributesCalls_; }

 private:
  struct PciIo {
    EFI_PCI_IO_PROTOCOL protocol;
    DeviceDoubles* owner;
    UINT64 attributes;
    EFI_STATUS status;
  };
  struct BlockDevice {
    EFI_BLOCK_IO_MEDIA media;
    EFI_BLOCK_IO_PROTOCOL blockIo;
    EFI_BLOCK_IO2_PROTOCOL blockIo2;
  };
  static EFI_STATUS EFIAPI AttributesThunk(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                           UINT64 Attributes, UINT64* Result);

  std::vector<uint8_t>& KeepPath(const std::vector<uint8_t>& path);

  Firmware& firmware_;
  std::deque<std::vector<uint8_t>> paths_;
  std::deque<PciIo> pci_;
  std::deque<BlockDevice> blocks_;
  std::deque<EFI_LOAD_FILE_PROTOCOL> loadFiles_;
  UINT8 readyToLock_ = 0;
  int attributesCalls_ = 0;
};

}  // namespace imagegate
