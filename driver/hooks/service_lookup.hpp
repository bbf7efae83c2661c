// SPDX-License-Identifier: MIT
// The one look-up rule of the hooks: a platform service is located on first use and kept.
#pragma once

#include "../include/uefi_types.hpp"

// A service that is not installed (EFI_NOT_FOUND), or installed with a null interface, is
// absent: EFI_SUCCESS with a null *service, and the hook steps aside. Any other failure is
// EFI_ACCESS_DENIED: a service that exists but could not be reached cannot be taken to allow.
EFI_STATUS LocateService(const EFI_GUID& guid, VOID** service);

// Locates the service into *kept unless one is kept already. A service found without a member
// the hook calls (`callable` says) is there but unusable: EFI_ACCESS_DENIED, as for a look-up
// that failed. Nothing is kept after a failure, so the next request tries again.
template <typename Service>
EFI_STATUS LocateAndKeepService(const EFI_GUID& guid, Service** kept, bool (*callable)(const Service&)) {
  if (*kept != nullptr) return EFI_SUCCESS;
  VOID* service = nullptr;
  const EFI_STATUS status = LocateService(guid, &service);
  auto* found = static_cast<Service*>(service);
  if (found != nullptr && !callable(*found)) return EFI_ACCESS_DENIED;
  *kept = found;
  return status;
}
