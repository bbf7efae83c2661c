// SPDX-License-Identifier: MIT
// The device doubles; deques keep every protocol instance at a fixed address once installed.
#include "device_doubles.hpp"

#include <cstring>

#include "driver/include/guids.hpp"

namespace imagegate {

std::vector<uint8_t>& DeviceDoubles::KeepPath(const std::vector<uint8_t>& path) {
  paths_.push_back(path);
  return paths_.back();
}

EFI_HANDLE DeviceDoubles::AddPath(const std::vector<uint8_t>& path, std::vector<ProtocolInstance> instances) {
  std::vector<uint8_t>& kept = KeepPath(path);
  instances.insert(instances.begin(), ProtocolInstance{EFI_DEVICE_PATH_PROTOCOL_GUID, kept.data()});
  EFI_HANDLE handle = nullptr;
  firmware_.InstallProtocols(&handle, instances);
  return handle;
}

EFI_HANDLE DeviceDoubles::AddPciDevice(const std::vector<uint8_t>& path, UINT64 attributes, EFI_STATUS status) {
  PciIo& pci = pci_.emplace_back();
  std::memset(&pci.protocol, 0, sizeof pci.protocol);
  pci.protocol.Attributes = AttributesThunk;
  pci.owner = this;
  pci.attributes = attributes;
  pci.status = status;
  return AddPath(path, {{EFI_PCI_IO_PROTOCOL_GUID, &pci.protocol}});
}

EFI_HANDLE DeviceDoubles::AddBlockDevice(const std::vector<uint8_t>& path, bool removable, BlockProtocols protocols) {
  BlockDevice& device = blocks_.emplace_back();
  std::memset(&device, 0, sizeof device);
  device.media.MediaId = 1;
  device.media.RemovableMedia = removable ? TRUE : FALSE;
  device.media.MediaPresent = TRUE;
  device.media.LogicalPartition = TRUE;
  device.media.BlockSize = 512;
  device.media.IoAlign = 1;
  device.media.LastBlock = 0x31FFF;
  device.blockIo.Revision = 0x00020031;
  device.blockIo.Media = &device.media;
  device.blockIo2.Media = &device.media;
  std::vector<ProtocolInstance> instances;
  if (protocols != BlockProtocols::BlockIo2) instances.push_back({EFI_BLOCK_IO_PROTOCOL_GUID, &device.blockIo});
  if (protocols != BlockProtocols::BlockIo) instances.push_back({EFI_BLOCK_IO2_PROTOCOL_GUID, &device.blockIo2});
  return AddPath(path, instances);
}

EFI_HANDLE DeviceDoubles::AddLoadFile(const std::vector<uint8_t>& path) {
  EFI_LOAD_FILE_PROTOCOL& loadFile = loadFiles_.emplace_back();
  loadFile.LoadFile = nullptr;
  return AddPath(path, {{EFI_LOAD_FILE_PROTOCOL_GUID, &loadFile}});
}

EFI_HANDLE DeviceDoubles::InstallReadyToLock() {
  EFI_HANDLE handle = nullptr;
  firmware_.InstallProtocols(&handle, {{EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &readyToLock_}});
  return handle;
}

EFI_STATUS EFIAPI DeviceDoubles::AttributesThunk(EFI_PCI_IO_PROTOCOL* This,
                                                 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                 UINT64 /*Attributes*/, UINT64* Result) {
  auto* pci = reinterpret_cast<PciIo*>(This);
  ++pci->owner->attributesCalls_;
  if (Operation != EfiPciIoAttributeOperationGet || Result == nullptr) return EFI_UNSUPPORTED;
  if (EFI_ERROR(pci->status)) return pci->status;
  *Result = pci->attributes;
  return EFI_SUCCESS;
}

}  // namespace imagegate
