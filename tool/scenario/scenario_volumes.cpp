// SPDX-License-Identifier: MIT
// The ROM layout and the firmware volumes of a scenario's platform.
#include <map>

#include "driver/include/guids.hpp"
#include "platform/doubles/device_paths.hpp"
#include "platform/doubles/rom_layout_builder.hpp"
#include "platform/dxe/hob_list_builder.hpp"
#include "scenario_platform.hpp"
#include "tool/text/guid_names.hpp"

namespace imagegate::scenario {

void BuildVolumes(ScenarioPlatform& platform, const json& spec, const ScenarioFileSource& files) {
  const json volumes = spec.value("volumes", json::array());
  const json layout = spec.value("rom_layout", json());
  std::vector<RomAreaSpec> areas;
  std::map<std::string, EFI_GUID> areaGuids;
  std::map<std::string, size_t> areaIndex;
  if (!layout.is_null()) {
    OnlyMembers(layout, {"source", "areas", "volume"}, "\"rom_layout\"");
    const json list = layout.value("areas", json::array());
    for (const json& area : list) {
      OnlyMembers(area, {"name", "guid", "base", "length", "trusted", "attributes"}, "a ROM area");
      const std::string name = Text(area, "name", "a ROM area");
      const EFI_GUID guid = GuidOrMade(OptionalText(area, "guid"), 0xA0000000, static_cast<UINT32>(areas.size() + 1));
      UINT32 attributes = Flag(area, "trusted", false) ? ROM_AREA_TRUSTED : 0;
      if (area.contains("attributes")) attributes = static_cast<UINT32>(SizedNumber(area["attributes"], "\"attributes\"", 32));
      areas.push_back({guid, Number(area.value("base", json("0")), "\"base\""),
                       static_cast<UINT32>(SizedNumber(area.value("length", json("0")), "\"length\"", 32)), attributes});
      areaGuids[name] = guid;
      areaIndex[name] = areas.size() - 1;
    }
  }
  for (const json& volumeSpec : volumes) {
    OnlyMembers(volumeSpec, {"name", "area", "guid", "files", "installed"}, "a volume");
    auto volume = std::make_unique<Volume>();
    volume->name = Text(volumeSpec, "name", "a volume");
    const std::string area = OptionalText(volumeSpec, "area");
    EFI_PHYSICAL_ADDRESS address = 0;
    if (!area.empty()) {
      if (areaGuids.count(area) == 0) Fail("volume \"" + volume->name + "\" lies in an unknown ROM area \"" + area + "\"");
      if (volumeSpec.contains("guid")) Fail("volume \"" + volume->name + "\" takes its GUID from its area, so it cannot also give \"guid\"");
      volume->guid = areaGuids[area];
      // An area holds one volume (its GUID is the area's), which lies at the area's base.
      address = areas[areaIndex[area]].base;
    } else {
      volume->guid = GuidOrMade(OptionalText(volumeSpec, "guid"), 0xB0000000, static_cast<UINT32>(platform.volumes.size() + 1));
    }
    // One device path per volume: two volumes of one name would be one volume to the driver.
    for (const auto& other : platform.volumes) {
      if (other->name == volume->name) Fail("two volumes are named \"" + volume->name + "\"");
      if (CompareGuid(other->guid, volume->guid)) {
        Fail("volumes \"" + other->name + "\" and \"" + volume->name + "\" have the same name GUID " + GuidText(volume->guid) +
             " (one volume per ROM area)");
      }
    }
    volume->path = paths::Join({paths::FirmwareVolume(volume->guid), paths::End()});
    volume->fv = std::make_unique<FirmwareVolumeDouble>(
        FirmwareVolumeSpec{.devicePath = volume->path, .physicalAddress = address});
    UINT32 fileIndex = 0;
    const json volumeFiles = volumeSpec.value("files", json::object());
    for (const auto& [file, image] : volumeFiles.items()) {
      if (!image.is_string()) Fail("volume \"" + volume->name + "\": a file's value names its image");
      volume->files[file] = {GuidOrMade(file, 0xF0000000, ++fileIndex + static_cast<UINT32>(platform.volumes.size()) * 64),
                             ReadScenarioFile(files, image.get<std::string>())};
    }
    platform.volumes.push_back(std::move(volume));
  }

  Firmware& firmware = platform.firmware;
  const std::string source = layout.is_null() ? "none" : OptionalText(layout, "source", "hob");
  if (source == "hob") {
    firmware.SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, RomLayoutHobData(areas)));
  } else if (source == "configuration-table") {
    platform.romTable = RomLayoutRecord(areas);
    firmware.InstallConfigurationTable(RomLayoutGuid, platform.romTable.data());
  } else if (source == "file") {
    Volume& own = platform.FindVolume(Text(layout, "volume", "a ROM layout read from the layout file"));
    own.fv->AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutFileSection(areas));
  } else if (source != "none") {
    Fail("\"rom_layout\" source must be hob, configuration-table or file, not " + source);
  }
  for (size_t i = 0; i < platform.volumes.size(); ++i) {
    if (Flag(volumes[i], "installed", true)) platform.volumes[i]->fv->Install(firmware);
  }
  if (source == "file") firmware.DriverLoadedImage().DeviceHandle = platform.FindVolume(layout["volume"].get<std::string>()).fv->Handle();
}

}  // namespace imagegate::scenario
