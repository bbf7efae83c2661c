#include "connect_policy.hpp"

#include "../dispatch/firmware_services.hpp"

constinit CONNECT_POLICY_SERVICE_PROTOCOL* ConnectPolicyService = nullptr;

void ResetConnectPolicyState() { ConnectPolicyService = nullptr; }

EFI_STATUS ConnectPolicyHandler(UINT32, const EFI_DEVICE_PATH_PROTOCOL* file, VOID*, UINT64, bool) {
  if (file == nullptr) return EFI_SUCCESS;
  if (ConnectPolicyService == nullptr) {
    VOID* service = nullptr;
    if (EFI_ERROR(FirmwareContext.BootServices->LocateProtocol(&CONNECT_POLICY_SERVICE_PROTOCOL_GUID, nullptr,
                                                                &service))) {
      return EFI_SUCCESS;
    }
    ConnectPolicyService = static_cast<CONNECT_POLICY_SERVICE_PROTOCOL*>(service);
  }
  UINT32 verdict = 0;
  const EFI_STATUS status = ConnectPolicyService->QueryConnectPolicy(ConnectPolicyService, file, &verdict);
  // Only a plain success carries a verdict; errors and warnings allow the path.
  if (status == EFI_SUCCESS && verdict == CONNECT_POLICY_REFUSE) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}
