// SPDX-License-Identifier: MIT
// Reads every device first (sysfs is read once, each ROM enabled only while it is read), then
// judges the ROMs as verify judges ROM files, through the same judging, so the verdicts and their
// words are verify's; the text form is written from the JSON records.
#include "roms_command.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tool/judging/rom_verdicts.hpp"
#include "tool/text/output_text.hpp"
#include "platform/inputs/pci_rom_devices.hpp"
#include "tool/judging/rom_images.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

// The machine's variables, when --efivars names none: those of the sysfs tree being read.
std::string DefaultEfivars(const std::string& sysfs) {
  const std::string efivars = sysfs + "/firmware/efi/efivars";
  std::error_code code;
  return std::filesystem::is_directory(efivars, code) ? efivars : std::string();
}

json DeviceRecord(const PciRomDevice& device) {
  return {{"address", device.address},
          {"vendor_id", PciIdText(device.vendorId)},
          {"device_id", PciIdText(device.deviceId)},
          {"class_code", PciClassText(device.classCode)},
          {"rom_size", device.problem.empty() ? json(device.rom.size()) : json(nullptr)},
          {"allowed", nullptr}};
}

void PrintDevice(const json& record, const std::string& verdictText, std::ostream& out) {
  out << TerminalText(record["address"].get<std::string>()) << ": " << record["vendor_id"].get<std::string>() << ":"
      << record["device_id"].get<std::string>() << ", class " << record["class_code"].get<std::string>();
  if (record.contains("error")) {
    out << ": " << TerminalText(record["error"].get<std::string>()) << "\n";
    return;
  }
  out << ", ROM of " << record["rom_size"].get<uint64_t>() << " bytes\n";
  size_t start = 0;
  while (start < verdictText.size()) {
    const size_t end = verdictText.find('\n', start);
    out << "  " << verdictText.substr(start, end - start) << "\n";
    start = end == std::string::npos ? verdictText.size() : end + 1;
  }
}

}  // namespace

int RunRoms(const RomsOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err) {
  VerifyOptions verify = options.verify;
  if (verify.efivars.empty()) verify.efivars = DefaultEfivars(options.sysfs);
  std::vector<PciRomDevice> devices;
  std::string error;
  if (!ReadPciRomDevices(options.sysfs, &devices, &error)) {
    err << "imagegate roms: " << TerminalText(error) << "\n";
    return 2;
  }
  RunRecord run;
  run.Folder("sysfs", options.sysfs);
  std::vector<NamedRom> roms;
  for (const PciRomDevice& device : devices) {
    if (device.problem.empty()) roms.push_back({device.address, device.rom});
  }
  std::vector<RomVerdicts> verdicts;
  if (!VerifyRoms(verify, driver, roms, &verdicts, &run, &error)) {
    err << "imagegate roms: " << TerminalText(error) << "\n";
    return 2;
  }

  json records = json::array();
  std::vector<std::string> texts;
  size_t allowed = 0, refused = 0, notRun = 0, unjudged = 0;
  json notes = json::array();
  auto verdict = verdicts.begin();
  for (const PciRomDevice& device : devices) {
    json record = DeviceRecord(device);
    std::string text;
    if (!device.problem.empty()) {
      record["error"] = device.problem;
    } else if (!verdict->error.empty()) {
      record["error"] = device.address + "/rom: " + verdict->error;
    } else {
      record["allowed"] = verdict->record["allowed"];
      record["rom_images"] = verdict->record["rom_images"];
      text = verdict->text;
      if (verdict->policyUnchecked && notes.empty()) notes.push_back(ROM_POLICY_UNCHECKED_NOTE);
    }
    if (device.problem.empty()) ++verdict;
    if (record.contains("error")) {
      ++unjudged;
    } else if (record["allowed"].is_null()) {
      ++notRun;
    } else {
      ++(record["allowed"].get<bool>() ? allowed : refused);
    }
    records.push_back(std::move(record));
    texts.push_back(std::move(text));
  }
  const int status = unjudged != 0 ? 2 : refused != 0 ? 1 : 0;

  if (options.verify.json) {
    json document = {{"sysfs", options.sysfs},
                     {"efivars", verify.efivars.empty() ? json(nullptr) : json(verify.efivars)},
                     {"devices", std::move(records)},
                     {"notes", std::move(notes)},
                     {"summary",
                      {{"devices", devices.size()},
                       {"allowed", allowed},
                       {"refused", refused},
                       {"not_run", notRun},
                       {"not_judged", unjudged}}}};
    run.Driver(ChosenDriverIdentity(driver));
    out << JsonDocumentText(run, document) << "\n";
    return status;
  }
  if (verify.efivars.empty()) {
    out << "Judged without the machine's variables: no " << TerminalText(options.sysfs + "/firmware/efi/efivars")
        << "\n";
  } else {
    out << "Judged under the variables in " << TerminalText(verify.efivars) << "\n";
  }
  for (const json& note : notes) err << "imagegate roms: " << note.get<std::string>() << "\n";
  for (size_t index = 0; index < records.size(); ++index) PrintDevice(records[index], texts[index], out);
  out << devices.size() << (devices.size() == 1 ? " device" : " devices") << " with a ROM: " << allowed
      << " allowed, " << refused << " refused, ";
  if (notRun != 0) out << notRun << " not run, ";
  out << unjudged << " not read or judged\n";
  return status;
}

}  // namespace imagegate
