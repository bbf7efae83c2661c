// SPDX-License-Identifier: MIT

#include "service_lookup.hpp"

#include "../dispatch/firmware_services.hpp"

EFI_STATUS LocateService(const EFI_GUID& guid, VOID** service) {
  *service = nullptr;
  VOID* found = nullptr;
  const EFI_STATUS status = FirmwareContext.BootServices->LocateProtocol(&guid, nullptr, &found);
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return EFI_ACCESS_DENIED;
  *service = found;
  return EFI_SUCCESS;
}
