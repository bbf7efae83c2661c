// SPDX-License-Identifier: MIT
// The origin rules: trusted firmware volumes, PCI option ROMs, block media, firmware Load File
// paths and network boot paths.
#include "image_origin.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/device_protocols.hpp"
#include "../include/guids.hpp"
#include "../text/device_path.hpp"
#include "trusted_volumes.hpp"

namespace {

// A Load File vendor node carries its GUID and no vendor data.
constexpr UINT16 VENDOR_NODE_GUID_OFFSET = 4;
// 4 + 16 = 20 bytes, the exact length LoadFileVendorRule demands before it reads the GUID.
constexpr UINT16 LOAD_FILE_VENDOR_NODE_SIZE = VENDOR_NODE_GUID_OFFSET + sizeof(EFI_GUID);

// Takes null so that callers can hand it the result of NextDevicePathNode unchecked; null is not
// an end.
bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL* node) { return node != nullptr && IsEndOfEntirePath(node); }

// Accepts a single shape: a volume's own path, then one firmware file node, then the end. The
// handle found must cover the path exactly up to the file node, so with Fv(A)/FvFile(B)/End `rest`
// and `file` both point at FvFile(B). MemoryMappedRule also calls this with a memory-mapped
// `node`, which may be followed directly by the file node.
ImageOrigin FirmwareVolumeRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const EFI_DEVICE_PATH_PROTOCOL* rest = path;
  EFI_HANDLE volume = nullptr;
  if (FindProtocolOnPath(&rest, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume) == nullptr) return ORIGIN_UNKNOWN;
  const EFI_DEVICE_PATH_PROTOCOL* file = NextDevicePathNode(node);
  while (IsDevicePathNode(file, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) file = NextDevicePathNode(file);
  if (file == nullptr || file != rest || !IsDevicePathNode(file, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !IsEndEntire(NextDevicePathNode(file))) {
    return ORIGIN_UNKNOWN;
  }
  // The shape alone earns nothing. Only the list kept by volume tracking is consulted, so a volume
  // that is not on it stays unknown.
  return IsListedTrustedVolume(volume) ? ORIGIN_FIRMWARE_VOLUME : ORIGIN_UNKNOWN;
}

// `node` must directly follow the part covered by the PCI device's handle and must be the last
// before the end, as in PciRoot/Pci/Offset/End. Any node between or after them gives unknown.
ImageOrigin OptionRomRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const EFI_DEVICE_PATH_PROTOCOL* rest = path;
  auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(FindProtocolOnPath(&rest, EFI_PCI_IO_PROTOCOL_GUID, nullptr));
  if (pci == nullptr) return ORIGIN_UNKNOWN;
  if (node != rest || !IsEndEntire(NextDevicePathNode(node))) return ORIGIN_UNKNOWN;
  UINT64 attributes = 0;
  if (pci->Attributes == nullptr || EFI_ERROR(pci->Attributes(pci, EfiPciIoAttributeOperationGet, 0, &attributes))) {
    return ORIGIN_UNKNOWN;
  }
  // The embedded attribute marks a ROM image that the platform firmware supplied, not the card, so
  // it counts as coming from firmware.
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? ORIGIN_FIRMWARE_VOLUME : ORIGIN_OPTION_ROM;
}

// The same node type can describe an image under a PCI device or one in a volume. The PCI reading
// is tried first, and any unknown answer from it falls through to the volume reading.
ImageOrigin MemoryMappedRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const ImageOrigin origin = OptionRomRule(path, node);
  return origin != ORIGIN_UNKNOWN ? origin : FirmwareVolumeRule(path, node);
}

ImageOrigin MediaOrigin(const EFI_BLOCK_IO_MEDIA* media) {
  // A block protocol without its media record cannot say what it is.
  if (media == nullptr) return ORIGIN_UNKNOWN;
  return media->RemovableMedia ? ORIGIN_REMOVABLE_MEDIA : ORIGIN_FIXED_MEDIA;
}

// The file node only triggers the rule; the device under it gives the answer. The first block
// protocol found decides, so a Block I/O without media ends in unknown and Block I/O 2 is not
// tried.
ImageOrigin FilePathRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* /*node*/) {
  const EFI_DEVICE_PATH_PROTOCOL* rest = path;
  if (auto* block =
          static_cast<EFI_BLOCK_IO_PROTOCOL*>(FindProtocolOnPath(&rest, EFI_BLOCK_IO_PROTOCOL_GUID, nullptr))) {
    return MediaOrigin(block->Media);
  }
  rest = path;
  if (auto* block2 =
          static_cast<EFI_BLOCK_IO2_PROTOCOL*>(FindProtocolOnPath(&rest, EFI_BLOCK_IO2_PROTOCOL_GUID, nullptr))) {
    return MediaOrigin(block2->Media);
  }
  return ORIGIN_UNKNOWN;
}

// The vendor node must open the path and be all that the Load File handle covers. After it may
// come the end, or one firmware file node and then the end.
ImageOrigin LoadFileVendorRule(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node) {
  if (node != path || DevicePathNodeLength(node) != LOAD_FILE_VENDOR_NODE_SIZE) return ORIGIN_UNKNOWN;
  EFI_GUID vendor;
  // Copied out because nodes are packed byte-wise and the GUID may lie unaligned.
  CopyBytes(&vendor, BytesAt(node, VENDOR_NODE_GUID_OFFSET), sizeof vendor);
  if (!CompareGuid(vendor, LoadFileVendorGuid)) return ORIGIN_UNKNOWN;
  const EFI_DEVICE_PATH_PROTOCOL* rest = path;
  if (FindProtocolOnPath(&rest, EFI_LOAD_FILE_PROTOCOL_GUID, nullptr) == nullptr) return ORIGIN_UNKNOWN;
  const EFI_DEVICE_PATH_PROTOCOL* next = NextDevicePathNode(node);
  if (next != rest) return ORIGIN_UNKNOWN;
  if (IsEndEntire(next)) return ORIGIN_FIRMWARE_VOLUME;
  if (IsDevicePathNode(next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && IsEndEntire(NextDevicePathNode(next))) {
    return ORIGIN_FIRMWARE_VOLUME;
  }
  return ORIGIN_UNKNOWN;
}

// A MAC address node is enough: no protocol is looked up, and network images share the answer of
// removable media.
ImageOrigin NetworkRule(const EFI_DEVICE_PATH_PROTOCOL* /*path*/, const EFI_DEVICE_PATH_PROTOCOL* /*node*/) {
  return ORIGIN_REMOVABLE_MEDIA;
}

}  // namespace

// Each type and subtype pair appears once, so the order of rows does not matter; the order of
// nodes in the path does. A new row can therefore take over paths that a later node used to
// decide.
constinit const OriginRule OriginRuleTable[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FirmwareVolumeRule},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedRule},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OptionRomRule},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathRule},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, LoadFileVendorRule},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, NetworkRule},
    {0, 0, nullptr},
};

// Works on a local copy and writes `*path` and `*handle` only after both calls succeed, so a
// failed look-up leaves the caller's variables as they were.
VOID* FindProtocolOnPath(const EFI_DEVICE_PATH_PROTOCOL** path, const EFI_GUID& protocol, EFI_HANDLE* handle) {
  EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
  auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(*path);
  EFI_HANDLE device = nullptr;
  if (EFI_ERROR(boot->LocateDevicePath(&protocol, &rest, &device))) return nullptr;
  VOID* interface = nullptr;
  if (EFI_ERROR(boot->HandleProtocol(device, &protocol, &interface)) || interface == nullptr) return nullptr;
  *path = rest;
  if (handle != nullptr) *handle = device;
  return interface;
}

ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // A malformed path is no evidence of where an image comes from: a trusted volume's path with a
  // bad end node, or a file path without its NUL, must not earn that origin's treatment.
  if (path == nullptr || !CheckDevicePath(path)) return ORIGIN_UNKNOWN;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; node != nullptr; node = NextDevicePathNode(node)) {
    if (IsEndOfEntirePath(node)) return ORIGIN_UNKNOWN;
    for (const OriginRule* row = OriginRuleTable; row->Rule != nullptr; ++row) {
      // The first match is final, even when its rule answers unknown. In PciRoot/Pci/HD/File the
      // first three nodes have no row, so FilePathRule decides.
      if (row->Type == node->Type && row->SubType == node->SubType) return row->Rule(path, node);
    }
  }
  return ORIGIN_UNKNOWN;
}
