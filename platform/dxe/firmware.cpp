// SPDX-License-Identifier: MIT
// Builds the system table around the simulated services and acts for the DXE core.
#include "firmware.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/include/guids.hpp"
#include "platform/loader/driver_image_loader.hpp"
#include "service_thunks.hpp"

namespace imagegate {

namespace {

Firmware* current = nullptr;

}  // namespace

Firmware& Firmware::Current() {
  if (current == nullptr) {
    std::fprintf(stderr, "imagegate: a firmware service was called with no simulated platform\n");
    std::abort();
  }
  return *current;
}

Firmware::Firmware(FirmwareOptions options)
    : pool_(faults_), protocols_(events_, pool_), statusCodeProtocol_(StatusCodeProtocol()) {
  if (current != nullptr) {
    std::fprintf(stderr, "imagegate: only one simulated platform may exist at a time\n");
    std::abort();
  }
  current = this;

  FillBootServices(bootServices_);
  FillRuntimeServices(runtimeServices_);
  std::memset(&systemTable_, 0, sizeof systemTable_);
  systemTable_.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  systemTable_.Hdr.HeaderSize = sizeof systemTable_;
  systemTable_.FirmwareVendor = vendor_.data();
  systemTable_.ConIn = console_.Input();
  systemTable_.ConOut = console_.TextOutput();
  systemTable_.StdErr = console_.TextOutput();
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;

  EFI_EVENT waitForKey = nullptr;
  events_.Create(0, 0, nullptr, nullptr, nullptr, &waitForKey);
  console_.SetWaitForKey(waitForKey);

  std::memset(&loadedImage_, 0, sizeof loadedImage_);
  loadedImage_.Revision = 0x1000;
  loadedImage_.SystemTable = &systemTable_;
  loadedImage_.ImageCodeType = EfiBootServicesCode;
  loadedImage_.ImageDataType = EfiBootServicesData;
  protocols_.Install(&driverImageHandle_, {{EFI_LOADED_IMAGE_PROTOCOL_GUID, &loadedImage_}});

  if (options.statusCodeProtocol) {
    EFI_HANDLE handle = nullptr;
    protocols_.Install(&handle, {{EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &statusCodeProtocol_}});
  }
  if (options.hobList) SetHobList(HobListBuilder());
}

Firmware::~Firmware() {
  // The image's Unload may still call the services, so it goes while they are all here.
  driverImage_.reset();
  current = nullptr;
}

void Firmware::AdoptDriverImage(std::unique_ptr<LoadedDriverImage> image) { driverImage_ = std::move(image); }

EFI_STATUS Firmware::StartDriver(const DriverBinding& driver) {
  if (driver.reset != nullptr) driver.reset();
  return driver.entryPoint(driverImageHandle_, &systemTable_);
}

EFI_STATUS Firmware::InstallProtocols(EFI_HANDLE* handle, const std::vector<ProtocolInstance>& instances) {
  return protocols_.Install(handle, instances);
}

EFI_STATUS Firmware::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  auto found = configurationTables_.begin();
  while (found != configurationTables_.end() && !CompareGuid(found->VendorGuid, guid)) ++found;
  if (table == nullptr) {
    if (found == configurationTables_.end()) return EFI_NOT_FOUND;
    configurationTables_.erase(found);
  } else if (found != configurationTables_.end()) {
    found->VendorTable = table;
  } else {
    configurationTables_.push_back({guid, table});
  }
  PublishConfigurationTables();
  // The UEFI Specification has the table's GUID signalled as an event group.
  events_.SignalGroup(guid);
  return EFI_SUCCESS;
}

void* Firmware::ConfigurationTable(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& table : configurationTables_) {
    if (CompareGuid(table.VendorGuid, guid)) return table.VendorTable;
  }
  return nullptr;
}

void Firmware::PublishConfigurationTables() {
  systemTable_.NumberOfTableEntries = configurationTables_.size();
  systemTable_.ConfigurationTable = configurationTables_.empty() ? nullptr : configurationTables_.data();
}

void Firmware::SetHobList(const HobListBuilder& builder) {
  hobList_ = builder.Build();
  InstallConfigurationTable(EFI_HOB_LIST_GUID, hobList_.data());
}

EFI_STATUS Firmware::WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (events_.CurrentTpl() != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < count; ++i) {
    if (!events_.IsOpen(events[i]) || events_.HasNotifySignal(events[i])) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN i = 0; i < count; ++i) {
    // The key event is always ready: a key is waiting, or the keyboard has failed.
    if (events[i] == console_.Input()->WaitForKey || events_.ConsumeSignal(events[i])) {
      *index = i;
      return EFI_SUCCESS;
    }
  }
  // No time passes in the simulation: nothing could ever signal these events.
  RecordMisuse("WaitForEvent on events that can never be signalled");
  return EFI_NOT_READY;
}

EFI_STATUS Firmware::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                      const EFI_GUID* callerId, EFI_STATUS_CODE_DATA* data) {
  StatusCodeReport report = {type, value, instance, {}, data != nullptr};
  if (callerId != nullptr) report.callerId = *callerId;
  statusCodes_.push_back(report);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::GetTime(EFI_TIME* time) const {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(clockStatus_)) return clockStatus_;
  *time = clock_;
  return EFI_SUCCESS;
}

std::vector<std::string> Firmware::Misuse() const {
  std::vector<std::string> all = pool_.Misuse();
  all.insert(all.end(), misuse_.begin(), misuse_.end());
  return all;
}

}  // namespace imagegate
