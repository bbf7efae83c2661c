// SPDX-License-Identifier: MIT

#include "scenario_platform.hpp"

namespace imagegate::scenario {

namespace {

FirmwareOptions OptionsOf(const json& scenario) {
  FirmwareOptions options;
  const json services = scenario.value("platform", json::object()).value("services", json::object());
  options.statusCodeProtocol = Flag(services, "status_code", true);
  return options;
}

}  // namespace

ScenarioPlatform::ScenarioPlatform(const json& scenario) : firmware(OptionsOf(scenario)), devices(firmware) {}

Volume& ScenarioPlatform::FindVolume(const std::string& name) {
  for (auto& volume : volumes) {
    if (volume->name == name) return *volume;
  }
  Fail("no volume named \"" + name + "\"");
}

Device& ScenarioPlatform::FindDevice(const std::string& name) {
  for (auto& device : devicesByName) {
    if (device->name == name) return *device;
  }
  Fail("no device named \"" + name + "\"");
}

void BuildPlatform(ScenarioPlatform& platform, const json& spec, const ScenarioFileSource& files) {
  OnlyMembers(spec, {"rom_layout", "volumes", "devices", "variables", "keys", "services"}, "\"platform\"");
  BuildVolumes(platform, spec, files);
  BuildDevices(platform, spec.value("devices", json::array()), files);
  SetVariables(platform, spec.value("variables", json::object()), true, files);
  const std::string keys = OptionalText(spec, "keys");
  if (!keys.empty()) platform.firmware.Terminal().ScriptKeys(Utf16Text(keys));
  InstallServices(platform, spec.value("services", json::object()));
}

}  // namespace imagegate::scenario
