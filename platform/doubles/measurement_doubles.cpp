// SPDX-License-Identifier: MIT

#include "measurement_doubles.hpp"

#include <utility>

#include "driver/include/guids.hpp"
#include "device_path_extent.hpp"
#include "platform/dxe/firmware.hpp"

namespace imagegate {
namespace {

EFI_STATUS InstallOnNewHandle(Firmware& firmware, const EFI_GUID& guid, void* interface) {
  EFI_HANDLE handle = nullptr;
  return firmware.InstallProtocols(&handle, {{guid, interface}});
}

}  // namespace

DevicePathBytes CopyDevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(path);
  return DevicePathBytes(bytes, bytes + DevicePathExtent(path));
}

MeasurementServiceDouble::MeasurementServiceDouble() : protocol_{&MeasureImage, nullptr, &MeasurePartitionTable} {
  active_ = this;
}

MeasurementServiceDouble::~MeasurementServiceDouble() { active_ = nullptr; }

EFI_STATUS MeasurementServiceDouble::Install(Firmware& firmware) {
  return InstallOnNewHandle(firmware, MEASUREMENT_SERVICE_PROTOCOL_GUID, &protocol_);
}

void MeasurementServiceDouble::Record(Call call) {
  if (log_ != nullptr) log_->push_back(call);
  calls_.push_back(std::move(call));
}

EFI_STATUS EFIAPI MeasurementServiceDouble::MeasureImage(VOID* reserved, const VOID* buffer, UINT64 size,
                                                         UINT64 loadAddress, UINT16 imageType, VOID* reserved2,
                                                         const EFI_DEVICE_PATH_PROTOCOL* path) {
  active_->Record({Call::Image, buffer, size, loadAddress, imageType, path != nullptr, CopyDevicePathBytes(path),
                   reserved == nullptr && reserved2 == nullptr});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MeasurementServiceDouble::MeasurePartitionTable(const EFI_DEVICE_PATH_PROTOCOL* disk) {
  active_->Record({Call::PartitionTable, nullptr, 0, 0, 0, disk != nullptr, CopyDevicePathBytes(disk)});
  return active_->partitionStatus_;
}

ConnectPolicyDouble::ConnectPolicyDouble() : binding_{{nullptr, &QueryConnectPolicy}, this} {}

EFI_STATUS ConnectPolicyDouble::Install(Firmware& firmware) {
  return InstallOnNewHandle(firmware, CONNECT_POLICY_SERVICE_PROTOCOL_GUID, &binding_.protocol);
}

EFI_STATUS EFIAPI ConnectPolicyDouble::QueryConnectPolicy(CONNECT_POLICY_SERVICE_PROTOCOL* self,
                                                          const EFI_DEVICE_PATH_PROTOCOL* path, UINT32* verdict) {
  ConnectPolicyDouble* owner = reinterpret_cast<Binding*>(self)->owner;
  owner->queries_.push_back(CopyDevicePathBytes(path));
  *verdict = owner->verdict_;
  return owner->status_;
}

EFI_STATUS InstallTcgPresence(Firmware& firmware) {
  static UINT64 tcgInterface = 0;
  return InstallOnNewHandle(firmware, EFI_TCG_PROTOCOL_GUID, &tcgInterface);
}

PcdDouble::PcdDouble() : protocol_{} {
  protocol_.GetBool = &GetBool;
  active_ = this;
}

PcdDouble::~PcdDouble() { active_ = nullptr; }

EFI_STATUS PcdDouble::Install(Firmware& firmware) { return InstallOnNewHandle(firmware, PCD_PROTOCOL_GUID, &protocol_); }

BOOLEAN EFIAPI PcdDouble::GetBool(UINTN token) {
  auto found = active_->booleans_.find(token);
  return found != active_->booleans_.end() && found->second ? 1 : 0;
}

}  // namespace imagegate
