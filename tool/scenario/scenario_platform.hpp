// SPDX-License-Identifier: MIT
// The simulated platform a scenario describes, and the builders of each of its parts: the ROM
// layout and firmware volumes, the devices, the variables, the console's keys and the services.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/doubles/measurement_doubles.hpp"
#include "platform/dxe/firmware.hpp"
#include "tool/scenario/scenario_values.hpp"

namespace imagegate::scenario {

struct Volume {
  std::string name;
  EFI_GUID guid{};
  Bytes path;
  std::map<std::string, std::pair<EFI_GUID, Bytes>> files;
  std::unique_ptr<FirmwareVolumeDouble> fv;
};

struct Device {
  std::string name;
  std::string type;
  Bytes handlePath;
  std::map<std::string, Bytes> files;  // disks: file name to image
  Bytes image;                         // option ROMs and network boot: the one image
  UINT8 pciDevice = 0;
  UINT8 unit = 0;                      // among the devices of its type, for a path of its own
};

// What a step loads.
struct Target {
  Bytes path;
  Bytes image;
  bool hasImage = false;
  std::string what;
};

struct ScenarioPlatform {
  explicit ScenarioPlatform(const json& scenario);

  Volume& FindVolume(const std::string& name);
  Device& FindDevice(const std::string& name);

  Firmware firmware;  // before everything that installs into it
  DeviceDoubles devices;
  std::unique_ptr<HostCryptoService> crypto;
  std::unique_ptr<MeasurementServiceDouble> measurement;
  std::unique_ptr<ConnectPolicyDouble> policy;
  std::unique_ptr<PcdDouble> pcd;
  std::vector<std::unique_ptr<Volume>> volumes;
  std::vector<std::unique_ptr<Device>> devicesByName;
  Bytes romTable;
};

// Builds every part of "platform", in the order the driver would find them at its start.
void BuildPlatform(ScenarioPlatform& platform, const json& spec, const ScenarioFileSource& files);

// The ROM layout (from a HOB, a configuration table or a file of the driver's own volume) and
// the firmware volumes, installed unless a volume says otherwise.
void BuildVolumes(ScenarioPlatform& platform, const json& spec, const ScenarioFileSource& files);

// Disks, option ROMs and network adapters, each with the paths and protocols its driver publishes.
void BuildDevices(ScenarioPlatform& platform, const json& devices, const ScenarioFileSource& files);

// Sets "db", "dbx", "dbt", SecureBoot, AuditMode and SecureBootSetup; initially Secure Boot is on
// unless the variables say otherwise.
void SetVariables(ScenarioPlatform& platform, const json& variables, bool initial, const ScenarioFileSource& files);

// The crypto, measurement, connect-policy, TCG and PCD services the scenario asks for.
void InstallServices(ScenarioPlatform& platform, const json& services);

// The path and bytes of what a step loads: a file on a disk, an option ROM, a network boot
// image, or a file in a firmware volume.
Target TargetOf(ScenarioPlatform& platform, const json& step);

// Straight from the protocol database: the DXE core's own look-ups are no driver calls that an
// injected failure may hit.
template <typename Protocol>
Protocol* Locate(Firmware& firmware, const EFI_GUID& guid) {
  void* interface = nullptr;
  if (EFI_ERROR(firmware.Protocols().LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return static_cast<Protocol*>(interface);
}

}  // namespace imagegate::scenario
