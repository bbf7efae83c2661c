// SPDX-License-Identifier: MIT

#include "scenario_steps.hpp"

#include "driver/include/guids.hpp"
#include "driver/verify/verification_settings.hpp"
#include "tool/scenario/scenario_records.hpp"
#include "tool/scenario/scenario_verdict.hpp"
#include "tool/text/status_names.hpp"

namespace imagegate::scenario {

namespace {

// FileAuthentication (Security2) or FileAuthenticationState (Security) for what the step names.
void RunLoad(ScenarioRun& run, const json& step, bool state) {
  Firmware& firmware = run.platform.firmware;
  const Target target = TargetOf(run.platform, step);
  json& entry = BeginStep(run, step, (state ? "FileAuthenticationState for " : "FileAuthentication for ") + target.what);
  entry["device_path"] = PathText(target.path);
  if (VerifiedEntryTableRecord* record = VerifiedRecord(firmware)) *record = {0, 0};
  EFI_STATUS status = EFI_NOT_FOUND;
  run.loaded.push_back(target.image);
  Bytes& path = run.paths.emplace_back(target.path);
  const auto* devicePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  if (state) {
    auto* security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(firmware, EFI_SECURITY_ARCH_PROTOCOL_GUID);
    const UINT32 authentication = static_cast<UINT32>(SizedNumber(step.value("authentication_status", json(0)), "\"authentication_status\"", 32));
    if (security != nullptr) status = security->FileAuthenticationState(security, authentication, devicePath);
  } else {
    auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(firmware, EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    Bytes& image = run.loaded.back();
    // The DXE core offers a buffer even for an empty file, where an empty vector may have none.
    uint8_t none = 0;
    uint8_t* const buffer = image.empty() ? &none : image.data();
    if (security2 != nullptr) {
      status = security2->FileAuthentication(security2, devicePath, buffer, image.size(),
                                             Flag(step, "boot_option", false) ? TRUE : FALSE);
    }
    entry["image_size"] = image.size();
  }
  entry["status"] = StatusName(status);
  entry["allowed"] = !EFI_ERROR(status);
  DescribeVerdict(run, entry, status);
  FinishStep(run, entry, step, status);
}

}  // namespace

void RunStep(ScenarioRun& run, const json& step) {
  Firmware& firmware = run.platform.firmware;
  const std::string kind = step["do"].get<std::string>();
  if (kind == "load" || kind == "authenticate-state") {
    RunLoad(run, step, kind == "authenticate-state");
    return;
  }
  if (kind == "verification-ready") {
    json& entry = BeginStep(run, step, "install the platform's verification-ready protocol");
    EFI_HANDLE handle = nullptr;
    const EFI_STATUS status = firmware.InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &run.readyInterface}});
    entry["status"] = StatusName(status);
    FinishStep(run, entry, step, status);
    return;
  }
  if (kind == "end-of-dxe" || kind == "ready-to-boot") {
    const bool end = kind == "end-of-dxe";
    json& entry = BeginStep(run, step, end ? "signal the end-of-DXE event group" : "signal the ready-to-boot event group");
    firmware.SignalEventGroup(end ? EFI_END_OF_DXE_EVENT_GROUP_GUID : EFI_EVENT_GROUP_READY_TO_BOOT);
    FinishStep(run, entry, step, EFI_SUCCESS);
    return;
  }
  if (kind == "ready-to-lock") {
    json& entry = BeginStep(run, step, "install the DXE/SMM ready-to-lock protocol");
    run.platform.devices.InstallReadyToLock();
    FinishStep(run, entry, step, EFI_SUCCESS);
    return;
  }
  if (kind == "install-volume") {
    Volume& volume = run.platform.FindVolume(Text(step, "volume", "an install-volume step"));
    json& entry = BeginStep(run, step, "install firmware volume " + volume.name);
    entry["device_path"] = PathText(volume.path);
    if (volume.fv->Handle() != nullptr) Fail("volume \"" + volume.name + "\" is installed already");
    volume.fv->Install(firmware);
    FinishStep(run, entry, step, EFI_SUCCESS);
    return;
  }
  if (kind == "deferred-images") {
    json& entry = BeginStep(run, step, "enumerate the deferred images with GetImageInfo, as a boot manager does");
    entry["deferred"] = DeferredImages(firmware);
    FinishStep(run, entry, step, EFI_SUCCESS);
    return;
  }
  if (kind == "set-variables") {
    const json variables = step.value("variables", json::object());
    std::string names;
    json changed = json::array();
    if (variables.is_object()) {
      for (const auto& item : variables.items()) {
        names += (names.empty() ? "" : ", ") + item.key();
        changed.push_back(item.key());
      }
    }
    json& entry = BeginStep(run, step, "set variables: " + names);
    SetVariables(run.platform, variables, false, run.files);
    entry["variables"] = changed;
    FinishStep(run, entry, step, EFI_SUCCESS);
    return;
  }
  if (kind == "keys") {
    json& entry = BeginStep(run, step, "script key strokes on the console");
    firmware.Terminal().ScriptKeys(Utf16Text(Text(step, "keys", "a keys step")));
    FinishStep(run, entry, step, EFI_SUCCESS);
    return;
  }
  Fail("unknown step \"" + kind + "\"");
}

}  // namespace imagegate::scenario
