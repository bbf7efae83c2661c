// SPDX-License-Identifier: MIT
// One simulated DXE environment: system table, boot and runtime services, protocol database,
// events, configuration tables, HOB list, console, status codes and pool. Tests and the tool
// build one, start the driver through its entry point, and then act as the DXE core would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "console.hpp"
#include "driver/include/protocols.hpp"
#include "driver_binding.hpp"
#include "events.hpp"
#include "fault_injector.hpp"
#include "hob_list_builder.hpp"
#include "pool.hpp"
#include "protocol_database.hpp"
#include "variable_store.hpp"

namespace imagegate {

class LoadedDriverImage;

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  EFI_GUID callerId;
  bool hasData;
};

struct FirmwareOptions {
  bool statusCodeProtocol = true;  // install EFI_STATUS_CODE_RUNTIME_PROTOCOL
  bool hobList = true;             // publish a HOB list (only the end HOB until SetHobList)
};

class Firmware {
 public:
  explicit Firmware(FirmwareOptions options = {});
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The environment whose tables the thunks serve. One exists at a time: the driver's module
  // state is one per process.
  static Firmware& Current();

  // Resets the driver, then calls its entry point with the driver's image handle.
  EFI_STATUS StartDriver(const DriverBinding& driver);

  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }

  EFI_HANDLE DriverImageHandle() const { return driverImageHandle_; }
  // Set DeviceHandle and FilePath here before StartDriver to say where the driver came from.
  EFI_LOADED_IMAGE_PROTOCOL& DriverLoadedImage() { return loadedImage_; }
  // A driver image loaded from a file belongs to the platform: its Unload runs and its pages are
  // released when the platform ends. One is held at a time.
  void AdoptDriverImage(std::unique_ptr<LoadedDriverImage> image);
  const LoadedDriverImage* DriverImage() const { return driverImage_.get(); }

  // Convenience for tests acting as the DXE core.
  EFI_STATUS InstallProtocols(EFI_HANDLE* handle, const std::vector<ProtocolInstance>& instances);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);
  // The table installed under the GUID, or null.
  void* ConfigurationTable(const EFI_GUID& guid) const;
  void SignalEventGroup(const EFI_GUID& group) { events_.SignalGroup(group); }
  void SetHobList(const HobListBuilder& builder);

  Pool& PoolServices() { return pool_; }
  const Pool& PoolServices() const { return pool_; }
  FaultInjector& Faults() { return faults_; }
  EventSystem& Events() { return events_; }
  ProtocolDatabase& Protocols() { return protocols_; }
  Console& Terminal() { return console_; }
  VariableStore& Variables() { return variables_; }

  // What GetTime answers: the clock's value, or a failure status that leaves the caller's time as it was.
  void SetClock(const EFI_TIME& time) { clock_ = time; }
  void FailGetTime(EFI_STATUS status) { clockStatus_ = status; }
  EFI_STATUS GetTime(EFI_TIME* time) const;
  const std::vector<StatusCodeReport>& StatusCodes() const { return statusCodes_; }

  // Platform-side thunk targets.
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID* callerId, EFI_STATUS_CODE_DATA* data);
  // Misuse of the platform by the driver (a free of an unknown pointer, a wait that could never
  // end): a test fails when this is not empty.
  std::vector<std::string> Misuse() const;
  void RecordMisuse(std::string what) { misuse_.push_back(std::move(what)); }

 private:
  void PublishConfigurationTables();

  FaultInjector faults_;
  Pool pool_;
  EventSystem events_;
  ProtocolDatabase protocols_;
  Console console_;
  VariableStore variables_;
  EFI_TIME clock_ = {2027, 1, 15, 12, 0, 0, 0, 0, 0, 0, 0};
  EFI_STATUS clockStatus_ = EFI_SUCCESS;
  EFI_SYSTEM_TABLE systemTable_;
  EFI_BOOT_SERVICES bootServices_;
  EFI_RUNTIME_SERVICES runtimeServices_;
  std::vector<EFI_CONFIGURATION_TABLE> configurationTables_;
  std::vector<uint64_t> hobList_;
  EFI_STATUS_CODE_PROTOCOL statusCodeProtocol_;
  std::vector<StatusCodeReport> statusCodes_;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_;
  EFI_HANDLE driverImageHandle_ = nullptr;
  std::vector<std::string> misuse_;
  std::u16string vendor_ = u"imagegate simulated platform";
  std::unique_ptr<LoadedDriverImage> driverImage_;
};

}  // namespace imagegate
