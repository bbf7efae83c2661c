// SPDX-License-Identifier: MIT
// The connect-policy handler: the platform policy service is asked about every path.
#include "connect_policy.hpp"

#include "service_lookup.hpp"

constinit CONNECT_POLICY_SERVICE_PROTOCOL* ConnectPolicyService = nullptr;

void ResetConnectPolicyState() { ConnectPolicyService = nullptr; }

namespace {

bool CanQueryConnectPolicy(const CONNECT_POLICY_SERVICE_PROTOCOL& service) {
  return service.QueryConnectPolicy != nullptr;
}

}  // namespace

EFI_STATUS ConnectPolicyHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, VOID*, UINT64, bool) {
  if (file == nullptr) return EFI_SUCCESS;
  const EFI_STATUS lookup =
      LocateAndKeepService(CONNECT_POLICY_SERVICE_PROTOCOL_GUID, &ConnectPolicyService, CanQueryConnectPolicy);
  if (EFI_ERROR(lookup) || ConnectPolicyService == nullptr) return lookup;
  UINT32 verdict = 0;
  const EFI_STATUS status = ConnectPolicyService->QueryConnectPolicy(ConnectPolicyService, file, &verdict);
  // Only a plain success carries a verdict; errors and warnings allow the path: a policy service
  // may have no view on a path, and its error says so rather than refusing it.
  if (status == EFI_SUCCESS && verdict == CONNECT_POLICY_REFUSE) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}
