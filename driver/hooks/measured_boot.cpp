// SPDX-License-Identifier: MIT
// The measured-boot handler: images, and the partition table of the disk they come from, go to
// the platform measurement service.
#include "measured_boot.hpp"

#include "../dispatch/firmware_services.hpp"
#include "../include/bytes.hpp"
#include "../include/guids.hpp"
#include "../origin/image_origin.hpp"
#include "../text/device_path.hpp"
#include "../verify/pe_reader.hpp"
#include "service_lookup.hpp"

constinit MEASUREMENT_SERVICE_PROTOCOL* MeasurementService = nullptr;

void ResetMeasuredBootState() { MeasurementService = nullptr; }

namespace {

constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;

// Both members can be called for one disk image.
bool CanMeasure(const MEASUREMENT_SERVICE_PROTOCOL& service) {
  return service.MeasureImage != nullptr && service.MeasurePartitionTable != nullptr;
}

// Without the PCD protocol, or its boolean getter, the switch counts as off.
bool PartitionTablesWanted() {
  VOID* tcg = nullptr;
  const bool tcgPresent = !EFI_ERROR(FirmwareContext.BootServices->LocateProtocol(&EFI_TCG_PROTOCOL_GUID, nullptr, &tcg));
  PCD_PROTOCOL* pcd = GetPcdProtocol();
  const bool pcdSet =
      pcd != nullptr && pcd->GetBool != nullptr && pcd->GetBool(PCD_MEASURE_PARTITION_TABLES_TOKEN) != 0;
  return pcdSet || tcgPresent;
}

// Ends a work copy of the path at each hard-drive node in turn, so that it names the whole disk,
// until a disk with Block I/O has its partition table measured.
void MeasureDiskPartitionTable(const EFI_DEVICE_PATH_PROTOCOL* imagePath) {
  // The walk overwrites nodes, so it needs its own copy; the caller still hands the untouched path
  // to MeasureImage.
  EFI_DEVICE_PATH_PROTOCOL* work = CopyDevicePath(imagePath);
  if (work == nullptr) return;
  for (EFI_DEVICE_PATH_PROTOCOL* node = work; node != nullptr && !IsEndOfEntirePath(node);
       node = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(NextDevicePathNode(node))) {
    if (!IsDevicePathNode(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) continue;
    // A path PCI/SATA/HD/File now reads PCI/SATA/End. Length and the bytes behind the node stay as
    // they were, so the cut can be undone.
    node->Type = END_DEVICE_PATH_TYPE;
    node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // LocateDevicePath moves the pointer it is given; work must keep the start of the path, to
    // name the disk and to be freed.
    EFI_DEVICE_PATH_PROTOCOL* remaining = work;
    EFI_HANDLE device = nullptr;
    if (!EFI_ERROR(FirmwareContext.BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &device)) &&
        !EFI_ERROR(MeasurementService->MeasurePartitionTable(work))) {
      break;
    }
    // Undoes the cut, as a later hard-drive node could otherwise not be reached through a path
    // that already ends here.
    node->Type = MEDIA_DEVICE_PATH;
    node->SubType = MEDIA_HARDDRIVE_DP;
  }
  FreePool(work);
}

}  // namespace

EFI_STATUS MeasuredBootHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, VOID* fileBuffer, UINT64 fileSize, bool) {
  const EFI_STATUS lookup = LocateAndKeepService(MEASUREMENT_SERVICE_PROTOCOL_GUID, &MeasurementService, CanMeasure);
  if (EFI_ERROR(lookup) || MeasurementService == nullptr) return lookup;
  MeasuredImageSource source = {static_cast<const UINT8*>(fileBuffer), fileSize};
  PeImageContext context;
  ZeroBytes(&context, sizeof context);
  context.Reader = ReadMeasuredImage;
  context.ReaderData = &source;
  const EFI_STATUS described = PeDescribeImage(&context);
  if (EFI_ERROR(described)) return described;

  if (ClassifyImageOrigin(file) == ORIGIN_FIRMWARE_VOLUME) {
    if (context.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
      MeasurementService->MeasureImage(nullptr, fileBuffer, fileSize, context.ImageBase,
                                       EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, nullptr, nullptr);
    }
    return EFI_SUCCESS;
  }
  EFI_DEVICE_PATH_PROTOCOL* imagePath = CopyDevicePath(file);
  if (fileBuffer == nullptr) {
    if (imagePath != nullptr) FreePool(imagePath);
    return EFI_SUCCESS;
  }
  if (PartitionTablesWanted() && imagePath != nullptr) MeasureDiskPartitionTable(imagePath);
  MeasurementService->MeasureImage(nullptr, fileBuffer, fileSize, context.ImageBase, context.Subsystem, nullptr,
                                   imagePath);
  if (imagePath != nullptr) FreePool(imagePath);
  return EFI_SUCCESS;
}
