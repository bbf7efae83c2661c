// The boot engine: a scenario's platform built from the simulated platform's pieces, the driver
// started through its entry point, and each step acted out as the DXE core or the boot manager
// would, with what the step caused collected from the platform's side only.
#include "scenario_engine.hpp"

#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/crypto/crypto_service.hpp"
#include "platform/inputs/database_input.hpp"
#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/include/deferred_image_load.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/text/device_path_text.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/verification_failure.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver/verify/verify_handler.hpp"
#include "platform/dxe/execution_info_table.hpp"
#include "platform/dxe/firmware.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "tool/text/guid_names.hpp"
#include "platform/dxe/hob_list_builder.hpp"
#include "tool/judging/image_judgement.hpp"
#include "platform/inputs/input_file.hpp"
#include "platform/dxe/host_machine.hpp"
#include "platform/doubles/measurement_doubles.hpp"
#include "platform/doubles/rom_layout_builder.hpp"
#include "tool/text/text_encoding.hpp"
#include "tool/text/status_names.hpp"
#include "tool/text/report_text.hpp"
#include "scenario_checks.hpp"

namespace imagegate {

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// A scenario that cannot be run as written. Thrown only from the engine's own code, never
// across a call into the driver.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what) { throw ScenarioError(what); }

// Each further device of a type takes the next port or PCI device number, and those stop at 31.
constexpr UINT8 kMostDevicesOfAType = 24;

// ---- small readers of scenario values ----

uint64_t Number(const json& value, const std::string& what) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (!text.empty() && text[0] != '-' && end != nullptr && *end == '\0' && errno == 0) return number;
  }
  Fail(what + " must be a number (decimal or 0x hex), not " + value.dump());
}

// A number that must fit in a field of the given bits.
uint64_t SizedNumber(const json& value, const std::string& what, unsigned bits) {
  const uint64_t number = Number(value, what);
  if (bits < 64 && number >> bits != 0) Fail(what + " does not fit in " + std::to_string(bits) + " bits: " + value.dump());
  return number;
}

// Members outside the list are typing errors ("expected" for "expect"), refused rather than ignored.
void OnlyMembers(const json& object, std::initializer_list<const char*> known, const std::string& what) {
  if (!object.is_object()) Fail(what + " must be an object");
  for (const auto& item : object.items()) {
    bool found = false;
    for (const char* name : known) found = found || item.key() == name;
    if (!found) Fail(what + " has an unknown member \"" + item.key() + "\"");
  }
}

std::string Text(const json& object, const char* key, const std::string& what) {
  if (!object.contains(key) || !object[key].is_string()) Fail(what + " needs \"" + key + "\" as a string");
  return object[key].get<std::string>();
}

std::string OptionalText(const json& object, const char* key, const std::string& otherwise = "") {
  if (!object.is_object() || !object.contains(key)) return otherwise;
  if (!object[key].is_string()) Fail(std::string("\"") + key + "\" must be a string, not " + object[key].dump());
  return object[key].get<std::string>();
}

bool Flag(const json& object, const char* key, bool otherwise) {
  if (!object.is_object() || !object.contains(key)) return otherwise;
  if (!object[key].is_boolean()) Fail(std::string("\"") + key + "\" must be true or false");
  return object[key].get<bool>();
}


// The GUID a scenario gives, or a stable one made from the label so that files need no GUID.
EFI_GUID GuidOrMade(const std::string& text, UINT32 group, UINT32 index) {
  if (const std::optional<EFI_GUID> guid = ParseGuid(text)) return *guid;
  return EFI_GUID{group + index, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<UINT8>(index)}};
}

std::u16string Utf16FromUtf8(const std::string& text) {
  std::optional<std::u16string> converted = imagegate::Utf16FromUtf8(text);
  if (!converted) Fail("a text in the scenario is not valid UTF-8");
  return *converted;
}


std::string PathText(const uint8_t* path) {
  if (path == nullptr) return "(no path)";
  CHAR16* text = RenderDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path), true);
  if (text == nullptr) return "(no text)";
  size_t length = 0;
  while (text[length] != 0) ++length;
  std::string out = Utf8FromUtf16(std::u16string_view(text, length));
  FreePool(text);
  return out;
}

std::string PathText(const Bytes& path) { return PathText(path.data()); }

const char* ActionName(UINT32 action) {
  switch (action & ~EFI_IMAGE_EXECUTION_INITIALIZED) {
    case EFI_IMAGE_EXECUTION_AUTH_UNTESTED:
      return "EFI_IMAGE_EXECUTION_AUTH_UNTESTED";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND";
    case EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND:
      return "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND";
    default:
      return "unknown action";
  }
}

std::string ActionText(UINT32 action) {
  std::string text = ActionName(action);
  if ((action & EFI_IMAGE_EXECUTION_INITIALIZED) != 0) text += " | EFI_IMAGE_EXECUTION_INITIALIZED";
  return text;
}

// The reason in the driver's own words: the console message of the ask-user prompt for the
// recorded action, asked of the driver.
std::string ReasonText(UINT32 action) {
  if (const CHAR16* text = VerificationFailureText(action)) {
    return Utf8FromUtf16(text);
  }
  if ((action & EFI_IMAGE_EXECUTION_INITIALIZED) != 0) return "Image was not checked (no verification possible)";
  return "";
}

std::string NameOf(X509_NAME* name) {
  char text[512];
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

std::string CertificateSubject(const uint8_t* der, size_t size) {
  const unsigned char* at = der;
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
  if (certificate == nullptr) return "";
  std::string subject = NameOf(X509_get_subject_name(certificate));
  X509_free(certificate);
  return subject;
}

// The execution-information table as the platform holds it, each entry decoded.
json ExecutionInfoJson(const Firmware& firmware) {
  const std::optional<std::vector<ExecutionInfoEntry>> entries = DecodeExecutionInfo(ExecutionInfoTableBytes(firmware));
  if (!entries) Fail("the driver's execution-information table is malformed");
  json decoded = json::array();
  for (const ExecutionInfoEntry& entry : *entries) {
    json one = {{"action", ActionText(entry.action)}, {"action_value", entry.action}, {"name", Utf8FromUtf16(entry.name)}};
    one["device_path"] = entry.devicePath.empty()
                             ? json(nullptr)
                             : json{{"text", PathText(entry.devicePath)},
                                    {"hex", HexBytes(entry.devicePath.data(), entry.devicePath.size())}};
    one["signature"] = nullptr;
    if (entry.signatureList.size() >= sizeof(EFI_SIGNATURE_LIST)) {
      EFI_GUID type;
      std::memcpy(&type, entry.signatureList.data(), sizeof type);
      json signature = {{"type", GuidName(type)}};
      if (const std::optional<RecordedSignature> first = FirstRecordedSignature(entry.signatureList)) {
        signature["owner"] = GuidText(first->owner);
        signature["data"] = HexBytes(first->data.data(), first->data.size());
        if (CompareGuid(type, EFI_CERT_X509_GUID)) signature["subject"] = CertificateSubject(first->data.data(), first->data.size());
      }
      one["signature"] = signature;
    }
    decoded.push_back(one);
  }
  return decoded;
}

// ---- the platform a scenario describes ----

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

struct Target {
  Bytes path;
  Bytes image;
  bool hasImage = false;
  std::string what;
};

class BootRun;
BootRun* ActiveRun = nullptr;

FirmwareOptions OptionsOf(const json& scenario) {
  FirmwareOptions options;
  const json services = scenario.value("platform", json::object()).value("services", json::object());
  options.statusCodeProtocol = Flag(services, "status_code", true);
  return options;
}

class BootRun {
 public:
  BootRun(const json& scenario, const ScenarioFileSource& files, const ScenarioReportSink& sink,
          const ScenarioPlatformHooks& hooks)
      : scenario_(scenario), files_(files), sink_(sink), hooks_(hooks), firmware_(OptionsOf(scenario)),
        devices_(firmware_) {}

  ~BootRun() {
    if (ActiveRun == this) {
      ActiveRun = nullptr;
      SetSpinHook(nullptr);
    }
  }

  int Run(const DriverChoice& driver, std::string& error) {
    report_ = {{"name", scenario_.value("name", "")},
               {"description", scenario_.value("description", "")},
               {"steps", json::array()}};
    if (!scenario_.is_object()) Fail("a scenario is a JSON object");
    OnlyMembers(scenario_, {"name", "description", "platform", "steps"}, "the scenario");
    const json platform = scenario_.value("platform", json::object());
    if (!platform.is_object()) Fail("\"platform\" must be an object");
    const json services = platform.value("services", json::object());
    const std::string stepProblem = CheckScenarioSteps(
        scenario_.value("steps", json::array()),
        {.measurement = Flag(services, "measurement", true), .connectPolicy = services.contains("connect_policy")});
    if (!stepProblem.empty()) Fail(stepProblem);
    BuildPlatform(platform);

    json& start = BeginStep(json{{"do", "start-driver"}}, "start the imagegate driver through its entry point");
    std::string loadError;
    if (hooks_.beforeDriver) hooks_.beforeDriver(firmware_);
    const std::optional<StartedDriver> started = StartChosenDriver(firmware_, driver, loadError);
    if (!started) {
      error = loadError;
      return 2;
    }
    report_["driver"] = started->identity;
    // Device paths are shown by the built-in text code, which allocates through its own copy of
    // the tables; a loaded driver file keeps its copy inside the loaded image.
    if (!driver.file.empty()) KeepSystemTables(firmware_.DriverImageHandle(), firmware_.SystemTable());
    start["status"] = StatusName(started->status);
    FinishStep(start, json::object(), started->status);

    ActiveRun = this;
    SetSpinHook(OnHalt);
    for (const json& step : scenario_.value("steps", json::array())) RunStep(step);
    ActiveRun = nullptr;
    SetSpinHook(nullptr);
    if (hooks_.afterSteps) hooks_.afterSteps(firmware_);
    return Finish();
  }

 private:
  // ---- platform ----

  Bytes ReadFile(const std::string& name) {
    Bytes bytes;
    std::string error;
    if (!files_(name, bytes, error)) Fail(error);
    return bytes;
  }

  void BuildPlatform(const json& platform) {
    OnlyMembers(platform, {"rom_layout", "volumes", "devices", "variables", "keys", "services"}, "\"platform\"");
    const json volumes = platform.value("volumes", json::array());
    const json layout = platform.value("rom_layout", json());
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
    for (const json& spec : volumes) {
      OnlyMembers(spec, {"name", "area", "guid", "files", "installed"}, "a volume");
      auto volume = std::make_unique<Volume>();
      volume->name = Text(spec, "name", "a volume");
      const std::string area = OptionalText(spec, "area");
      EFI_PHYSICAL_ADDRESS address = 0;
      if (!area.empty()) {
        if (areaGuids.count(area) == 0) Fail("volume \"" + volume->name + "\" lies in an unknown ROM area \"" + area + "\"");
        if (spec.contains("guid")) Fail("volume \"" + volume->name + "\" takes its GUID from its area, so it cannot also give \"guid\"");
        volume->guid = areaGuids[area];
        // An area holds one volume (its GUID is the area's), which lies at the area's base.
        address = areas[areaIndex[area]].base;
      } else {
        volume->guid = GuidOrMade(OptionalText(spec, "guid"), 0xB0000000, static_cast<UINT32>(volumes_.size() + 1));
      }
      // One device path per volume: two volumes of one name would be one volume to the driver.
      for (const auto& other : volumes_) {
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
      const json files = spec.value("files", json::object());
      for (const auto& [file, image] : files.items()) {
        if (!image.is_string()) Fail("volume \"" + volume->name + "\": a file's value names its image");
        volume->files[file] = {GuidOrMade(file, 0xF0000000, ++fileIndex + static_cast<UINT32>(volumes_.size()) * 64),
                               ReadFile(image.get<std::string>())};
      }
      volumes_.push_back(std::move(volume));
    }

    const std::string source = layout.is_null() ? "none" : OptionalText(layout, "source", "hob");
    if (source == "hob") {
      firmware_.SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, RomLayoutHobData(areas)));
    } else if (source == "configuration-table") {
      romTable_ = RomLayoutRecord(areas);
      firmware_.InstallConfigurationTable(RomLayoutGuid, romTable_.data());
    } else if (source == "file") {
      Volume& own = FindVolume(Text(layout, "volume", "a ROM layout read from the layout file"));
      own.fv->AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutFileSection(areas));
    } else if (source != "none") {
      Fail("\"rom_layout\" source must be hob, configuration-table or file, not " + source);
    }
    for (size_t i = 0; i < volumes_.size(); ++i) {
      if (Flag(volumes[i], "installed", true)) volumes_[i]->fv->Install(firmware_);
    }
    if (source == "file") firmware_.DriverLoadedImage().DeviceHandle = FindVolume(layout["volume"].get<std::string>()).fv->Handle();

    UINT8 pciNumber = 2;
    std::map<std::string, UINT8> units;
    for (const json& spec : platform.value("devices", json::array())) {
      OnlyMembers(spec, {"name", "type", "files", "removable", "image", "embedded"}, "a device");
      auto device = std::make_unique<Device>();
      device->name = Text(spec, "name", "a device");
      device->type = Text(spec, "type", "device \"" + device->name + "\"");
      for (const auto& other : devicesByName_) {
        if (other->name == device->name) Fail("two devices are named \"" + device->name + "\"");
      }
      if (units[device->type] == kMostDevicesOfAType) Fail("more than " + std::to_string(kMostDevicesOfAType) + " devices of type " + device->type);
      device->unit = units[device->type]++;
      if (device->type == "usb-disk" || device->type == "sata-disk") {
        const bool usb = device->type == "usb-disk";
        // The whole disk and its partition, each with Block I/O, as a disk driver publishes them.
        device->handlePath = usb ? paths::UsbDiskPartition(device->unit) : paths::SataDiskPartition(device->unit);
        const bool removable = Flag(spec, "removable", usb);
        devices_.AddBlockDevice(usb ? paths::UsbDisk(device->unit) : paths::SataDisk(device->unit), removable);
        devices_.AddBlockDevice(device->handlePath, removable);
        const json files = spec.value("files", json::object());
        for (const auto& [file, image] : files.items()) {
          if (!image.is_string()) Fail("device \"" + device->name + "\": a file's value names its image");
          device->files[file] = ReadFile(image.get<std::string>());
        }
      } else if (device->type == "option-rom") {
        device->pciDevice = pciNumber++;
        device->handlePath = paths::PciDevice(device->pciDevice);
        devices_.AddPciDevice(device->handlePath, Flag(spec, "embedded", false) ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | 1 : 1);
        device->image = ReadFile(Text(spec, "image", "option ROM \"" + device->name + "\""));
      } else if (device->type == "network") {
        device->handlePath = paths::NetworkAdapter(device->unit);
        devices_.AddPath(device->handlePath);
        device->image = ReadFile(Text(spec, "image", "network device \"" + device->name + "\""));
      } else {
        Fail("device \"" + device->name + "\" has an unknown type \"" + device->type +
             "\" (usb-disk, sata-disk, option-rom or network)");
      }
      devicesByName_.push_back(std::move(device));
    }

    SetVariables(platform.value("variables", json::object()), true);
    const std::string keys = OptionalText(platform, "keys");
    if (!keys.empty()) firmware_.Terminal().ScriptKeys(Utf16FromUtf8(keys));

    const json services = platform.value("services", json::object());
    OnlyMembers(services, {"crypto", "measurement", "connect_policy", "tcg", "pcd_measure_partition_tables", "status_code"},
                "\"services\"");
    if (Flag(services, "crypto", true)) {
      // Counted by the platform's injector, so that its calls can be made to fail too.
      crypto_ = std::make_unique<HostCryptoService>(&firmware_.Faults());
      crypto_->Install(firmware_);
    }
    if (Flag(services, "measurement", true)) {
      measurement_ = std::make_unique<MeasurementServiceDouble>();
      measurement_->Install(firmware_);
    }
    if (services.contains("connect_policy")) {
      const json& answer = services["connect_policy"];
      OnlyMembers(answer, {"verdict"}, "\"connect_policy\"");
      const std::string verdict = Text(answer, "verdict", "\"connect_policy\"");
      if (verdict != "allow" && verdict != "refuse") Fail("\"connect_policy\" verdict must be allow or refuse, not " + verdict);
      policy_ = std::make_unique<ConnectPolicyDouble>();
      policy_->Answer(EFI_SUCCESS, verdict == "refuse" ? CONNECT_POLICY_REFUSE : 0);
      policy_->Install(firmware_);
    }
    if (Flag(services, "tcg", false)) InstallTcgPresence(firmware_);
    if (services.contains("pcd_measure_partition_tables")) {
      pcd_ = std::make_unique<PcdDouble>();
      pcd_->SetBool(PCD_MEASURE_PARTITION_TABLES_TOKEN, Flag(services, "pcd_measure_partition_tables", false));
      pcd_->Install(firmware_);
    }
  }

  // A database value: inputs in any format `--db` reads, concatenated; an object entry gives a
  // revocation time to certificate-hash lists.
  Bytes DatabaseValue(const json& inputs, const std::string& name) {
    if (!inputs.is_array()) Fail("variable \"" + name + "\" takes an array of inputs");
    Bytes value;
    for (const json& input : inputs) {
      std::string argument;
      std::string revoked;
      if (input.is_string()) {
        argument = input.get<std::string>();
      } else if (input.is_object()) {
        argument = Text(input, "file", "a \"" + name + "\" input");
        revoked = OptionalText(input, "revoked_at");
      } else {
        Fail("a \"" + name + "\" input is a file name, a digest literal or an object with \"file\"");
      }
      DatabaseInput parsed;
      std::string error;
      const bool literal = argument.rfind("sha256:", 0) == 0 || argument.rfind("sha384:", 0) == 0 ||
                           argument.rfind("sha512:", 0) == 0;
      const bool ok = literal ? ReadDatabaseInput(argument, &parsed, &error)
                              : ParseDatabaseInput(argument, ReadFile(argument), &parsed, &error);
      if (!ok) Fail("\"" + name + "\": " + error);
      if (!revoked.empty()) parsed.value = WithRevocationTime(parsed.value, revoked, argument);
      value.insert(value.end(), parsed.value.begin(), parsed.value.end());
    }
    return value;
  }

  // Sets the time of revocation in every entry of the certificate-hash lists (the lists are
  // rebuilt with entries of digest plus EFI_TIME).
  static Bytes WithRevocationTime(const Bytes& lists, const std::string& when, const std::string& name) {
    EFI_TIME time{};
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(when.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u", &year, &month, &day, &hour, &minute, &second) < 3 &&
        std::sscanf(when.c_str(), "%4u-%2u-%2u", &year, &month, &day) != 3) {
      Fail("\"revoked_at\" must be a date such as 2026-01-01 or 2026-01-01T00:00:00, not " + when);
    }
    time.Year = static_cast<UINT16>(year);
    time.Month = static_cast<UINT8>(month);
    time.Day = static_cast<UINT8>(day);
    time.Hour = static_cast<UINT8>(hour);
    time.Minute = static_cast<UINT8>(minute);
    time.Second = static_cast<UINT8>(second);
    struct Kind {
      const EFI_GUID* type;
      uint32_t digest;
    };
    const Kind kinds[] = {{&EFI_CERT_X509_SHA256_GUID, 32}, {&EFI_CERT_X509_SHA384_GUID, 48}, {&EFI_CERT_X509_SHA512_GUID, 64}};
    Bytes out;
    SignatureListWalk walk(lists.data(), lists.size());
    SignatureListView list;
    while (walk.Next(&list)) {
      const Kind* kind = nullptr;
      for (const Kind& k : kinds) kind = CompareGuid(*k.type, list.SignatureType) ? &k : kind;
      if (kind == nullptr || list.SignatureSize < sizeof(EFI_GUID) + kind->digest) {
        Fail("\"revoked_at\" applies to certificate-hash lists only, and " + name + " holds another list");
      }
      const uint32_t entrySize = sizeof(EFI_GUID) + kind->digest + sizeof(EFI_TIME);
      EFI_SIGNATURE_LIST rebuilt = {list.SignatureType, static_cast<UINT32>(sizeof rebuilt + list.Count * entrySize), 0,
                                    entrySize};
      const auto* header = reinterpret_cast<const uint8_t*>(&rebuilt);
      out.insert(out.end(), header, header + sizeof rebuilt);
      for (uint64_t i = 0; i < list.Count; ++i) {
        const uint8_t* entry = lists.data() + list.FirstEntryOffset + i * list.SignatureSize;
        out.insert(out.end(), entry, entry + sizeof(EFI_GUID) + kind->digest);
        const auto* stamp = reinterpret_cast<const uint8_t*>(&time);
        out.insert(out.end(), stamp, stamp + sizeof time);
      }
    }
    return out;
  }

  void SetVariables(const json& variables, bool initial) {
    if (!variables.is_object()) Fail("\"variables\" must be an object");
    VariableStore& store = firmware_.Variables();
    for (const auto& [name, value] : variables.items()) {
      if (name == "db" || name == "dbx" || name == "dbt") {
        store.Set(Utf16FromUtf8(name), EFI_IMAGE_SECURITY_DATABASE_GUID, SIGNATURE_DATABASE_ATTRIBUTES, DatabaseValue(value, name));
      } else if (name == "SecureBoot" || name == "AuditMode") {
        store.Set(Utf16FromUtf8(name), EFI_GLOBAL_VARIABLE, FIRMWARE_STATE_VARIABLE_ATTRIBUTES,
                  {static_cast<UINT8>(SizedNumber(value, "\"" + name + "\"", 8))});
      } else if (name == "SecureBootSetup") {
        OnlyMembers(value, {"option_rom", "removable", "fixed", "setup_control"}, "\"SecureBootSetup\"");
        SecureBootSetupData setup = INITIAL_SECURE_BOOT_SETUP;
        const json& members = value;  // a lambda may not capture a structured binding
        const auto byte = [&members](const char* member, UINT8 initial) {
          return static_cast<UINT8>(SizedNumber(members.value(member, json(initial)), "\"" + std::string(member) + "\"", 8));
        };
        setup.SetupControl = byte("setup_control", INITIAL_SECURE_BOOT_SETUP.SetupControl);
        setup.OptionRomPolicy = byte("option_rom", INITIAL_SECURE_BOOT_SETUP.OptionRomPolicy);
        setup.RemovableMediaPolicy = byte("removable", INITIAL_SECURE_BOOT_SETUP.RemovableMediaPolicy);
        setup.FixedMediaPolicy = byte("fixed", INITIAL_SECURE_BOOT_SETUP.FixedMediaPolicy);
        const auto* bytes = reinterpret_cast<const UINT8*>(&setup);
        store.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, SECURE_BOOT_SETUP_ATTRIBUTES, Bytes(bytes, bytes + sizeof setup));
      } else {
        Fail("unknown variable \"" + name + "\" (db, dbx, dbt, SecureBoot, AuditMode, SecureBootSetup)");
      }
    }
    // Secure Boot is on unless the scenario says otherwise.
    if (initial && !variables.contains("SecureBoot")) store.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {1});
  }

  Volume& FindVolume(const std::string& name) {
    for (auto& volume : volumes_) {
      if (volume->name == name) return *volume;
    }
    Fail("no volume named \"" + name + "\"");
  }

  Device& FindDevice(const std::string& name) {
    for (auto& device : devicesByName_) {
      if (device->name == name) return *device;
    }
    Fail("no device named \"" + name + "\"");
  }

  // The path and bytes of what a step loads: a file on a disk, an option ROM, a network boot
  // image, or a file in a firmware volume.
  Target TargetOf(const json& step) {
    Target target;
    if (step.contains("volume")) {
      Volume& volume = FindVolume(Text(step, "volume", "the step"));
      const std::string file = Text(step, "file", "a load from a volume");
      const auto found = volume.files.find(file);
      if (found == volume.files.end()) Fail("volume \"" + volume.name + "\" has no file \"" + file + "\"");
      target.path = paths::Join({paths::Prefix(volume.path), paths::FirmwareFile(found->second.first), paths::End()});
      target.image = found->second.second;
      target.what = file + " from volume " + volume.name;
    } else {
      Device& device = FindDevice(Text(step, "device", "a load (it names a \"device\" or a \"volume\")"));
      if (device.type == "option-rom") {
        target.path = paths::PciOptionRom(device.pciDevice);
        target.image = device.image;
        target.what = "the option ROM of " + device.name;
      } else if (device.type == "network") {
        target.path = paths::NetworkBoot(device.unit);
        target.image = device.image;
        target.what = "the network boot image of " + device.name;
      } else {
        const std::string file = Text(step, "file", "a load from a disk");
        target.path = paths::Join({paths::Prefix(device.handlePath), paths::FilePath(Utf16FromUtf8(file)), paths::End()});
        const auto found = device.files.find(file);
        if (found != device.files.end()) target.image = found->second;
        target.hasImage = found != device.files.end();
        target.what = file + " from " + device.name;
        if (!target.hasImage && step.value("do", "") == "load") Fail("device \"" + device.name + "\" has no file \"" + file + "\"");
        return target;
      }
    }
    target.hasImage = true;
    return target;
  }

  // ---- steps ----

  json& BeginStep(const json& step, const std::string& what) {
    Snapshot();
    json entry = {{"step", report_["steps"].size()}, {"do", step.value("do", "")}, {"what", what}};
    if (step.contains("say")) entry["say"] = step["say"];
    report_["steps"].push_back(entry);
    current_ = report_["steps"].size() - 1;
    return report_["steps"][current_];
  }

  void Snapshot() {
    executionSeen_ = ExecutionInfoJson(firmware_).size();
    measuredSeen_ = measurement_ ? measurement_->Calls().size() : 0;
    queriesSeen_ = policy_ ? policy_->Queries().size() : 0;
    statusSeen_ = firmware_.StatusCodes().size();
    consoleSeen_ = firmware_.Terminal().Output().size();
    dbSeen_ = firmware_.Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).value_or(Bytes{});
  }

  // What happened on the platform's side since the step began.
  void CollectEffects(json& entry) {
    const json table = ExecutionInfoJson(firmware_);
    json added = json::array();
    for (size_t i = executionSeen_; i < table.size(); ++i) added.push_back(table[i]);
    if (!added.empty()) entry["execution_info"] = added;
    if (measurement_) {
      json calls = json::array();
      for (size_t i = measuredSeen_; i < measurement_->Calls().size(); ++i) {
        const MeasurementServiceDouble::Call& call = measurement_->Calls()[i];
        json one = {{"kind", call.kind == MeasurementServiceDouble::Call::Image ? "image" : "partition-table"}};
        if (call.kind == MeasurementServiceDouble::Call::Image) {
          one["size"] = call.size;
          one["image_type"] = call.imageType;
        }
        one["device_path"] = call.hasPath || call.kind == MeasurementServiceDouble::Call::PartitionTable
                                 ? json(PathText(call.path))
                                 : json(nullptr);
        calls.push_back(one);
      }
      if (!calls.empty()) entry["measurements"] = calls;
    }
    if (policy_) {
      json queries = json::array();
      for (size_t i = queriesSeen_; i < policy_->Queries().size(); ++i) queries.push_back(PathText(policy_->Queries()[i]));
      if (!queries.empty()) entry["connect_policy_queries"] = queries;
    }
    json codes = json::array();
    for (size_t i = statusSeen_; i < firmware_.StatusCodes().size(); ++i) codes.push_back(StatusCodeJson(firmware_.StatusCodes()[i]));
    if (!codes.empty()) entry["status_codes"] = codes;
    // What the driver appended to "db" (audit mode enrols failed signers): the lists past the old end.
    const Bytes db = firmware_.Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).value_or(Bytes{});
    if (entry.value("do", "") != "set-variables" && db.size() > dbSeen_.size() &&
        std::equal(dbSeen_.begin(), dbSeen_.end(), db.begin())) {
      json enrolled = json::array();
      const uint8_t* appended = db.data() + dbSeen_.size();
      SignatureListWalk walk(appended, db.size() - dbSeen_.size());
      SignatureListView list;
      uint64_t listStart = 0;
      while (walk.Next(&list)) {
        json one = {{"type", GuidName(list.SignatureType)}, {"size", walk.ListOffset() - listStart}};
        if (CompareGuid(list.SignatureType, EFI_CERT_X509_GUID) && list.Count != 0 && list.SignatureSize > sizeof(EFI_GUID)) {
          one["subject"] = CertificateSubject(appended + list.FirstEntryOffset + sizeof(EFI_GUID),
                                              list.SignatureSize - sizeof(EFI_GUID));
        }
        enrolled.push_back(one);
        listStart = walk.ListOffset();
      }
      entry["db_appended"] = enrolled;
    }
    const std::u16string& console = firmware_.Terminal().Output();
    if (console.size() > consoleSeen_) entry["console"] = Utf8FromUtf16(std::u16string_view(console).substr(consoleSeen_));
  }

  static json StatusCodeJson(const StatusCodeReport& report) {
    char type[16], value[16];
    std::snprintf(type, sizeof type, "0x%08X", report.type);
    std::snprintf(value, sizeof value, "0x%08X", report.value);
    return {{"type", type}, {"value", value}, {"instance", report.instance}, {"caller", GuidText(report.callerId)},
            {"has_data", report.hasData}};
  }

  void FinishStep(json& entry, const json& step, EFI_STATUS status) {
    CollectEffects(entry);
    CheckExpectations(entry, step.value("expect", json::object()), status);
  }

  void Expect(json& entry, const std::string& what, const json& expected, const json& got) {
    entry["expectations"].push_back({{"what", what}, {"expected", expected}, {"got", got}, {"met", expected == got}});
  }

  void CheckExpectations(json& entry, const json& expect, EFI_STATUS status) {
    if (!expect.is_object()) Fail("\"expect\" must be an object");
    entry["expectations"] = json::array();
    for (const auto& [key, value] : expect.items()) {
      if (key == "status") {
        Expect(entry, "status", value, StatusName(status));
      } else if (key == "allowed") {
        Expect(entry, "allowed", value, !EFI_ERROR(status));
      } else if (key == "actions") {
        json got = json::array();
        for (const json& info : entry.value("execution_info", json::array())) got.push_back(info["action"]);
        Expect(entry, "actions", value, got);
      } else if (key == "measurements") {
        json got = json::array();
        for (const json& call : entry.value("measurements", json::array())) got.push_back(call["kind"]);
        Expect(entry, "measurements", value, got);
      } else if (key == "deferred") {
        Expect(entry, "deferred", value, entry.value("deferred", json::array()));
      } else if (key == "verifying_db_entry") {
        Expect(entry, "verifying_db_entry", value, entry.value("verifying_db_entry", json()));
      } else if (key == "console") {
        Expect(entry, "console", value, entry.value("console", ""));
      } else if (key == "halt") {
        Expect(entry, "halt", value, entry.value("halt", false));
      } else if (key == "db_appended") {
        json got = json::array();
        for (const json& list : entry.value("db_appended", json::array())) got.push_back(list.value("subject", list["type"].get<std::string>()));
        Expect(entry, "db_appended", value, got);
      } else if (key == "status_codes") {
        Expect(entry, "status_codes", value, entry.value("status_codes", json::array()).size());
      } else if (key == "connect_policy_queries") {
        Expect(entry, "connect_policy_queries", value, entry.value("connect_policy_queries", json::array()).size());
      } else {
        Fail("unknown expectation \"" + key + "\"");
      }
    }
  }

  // Straight from the protocol database: the DXE core's own look-ups are no driver calls that an
  // injected failure may hit.
  template <typename Protocol>
  Protocol* Locate(const EFI_GUID& guid) {
    void* interface = nullptr;
    if (EFI_ERROR(firmware_.Protocols().LocateProtocol(&guid, nullptr, &interface))) return nullptr;
    return static_cast<Protocol*>(interface);
  }

  // The steps' shape was checked before the driver started.
  void RunStep(const json& step) {
    const std::string kind = step["do"].get<std::string>();
    if (kind == "load" || kind == "authenticate-state") {
      const Target target = TargetOf(step);
      const bool state = kind == "authenticate-state";
      json& entry = BeginStep(step, (state ? "FileAuthenticationState for " : "FileAuthentication for ") + target.what);
      entry["device_path"] = PathText(target.path);
      if (VerifiedEntryTableRecord* record = VerifiedRecord()) *record = {0, 0};
      EFI_STATUS status = EFI_NOT_FOUND;
      loaded_.push_back(target.image);
      Bytes& path = paths_.emplace_back(target.path);
      const auto* devicePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
      if (state) {
        auto* security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
        const UINT32 authentication = static_cast<UINT32>(SizedNumber(step.value("authentication_status", json(0)), "\"authentication_status\"", 32));
        if (security != nullptr) status = security->FileAuthenticationState(security, authentication, devicePath);
      } else {
        auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
        Bytes& image = loaded_.back();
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
      DescribeVerdict(entry, status);
      FinishStep(entry, step, status);
      return;
    }
    if (kind == "verification-ready") {
      json& entry = BeginStep(step, "install the platform's verification-ready protocol");
      EFI_HANDLE handle = nullptr;
      const EFI_STATUS status = firmware_.InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface_}});
      entry["status"] = StatusName(status);
      FinishStep(entry, step, status);
      return;
    }
    if (kind == "end-of-dxe" || kind == "ready-to-boot") {
      const bool end = kind == "end-of-dxe";
      json& entry = BeginStep(step, end ? "signal the end-of-DXE event group" : "signal the ready-to-boot event group");
      firmware_.SignalEventGroup(end ? EFI_END_OF_DXE_EVENT_GROUP_GUID : EFI_EVENT_GROUP_READY_TO_BOOT);
      FinishStep(entry, step, EFI_SUCCESS);
      return;
    }
    if (kind == "ready-to-lock") {
      json& entry = BeginStep(step, "install the DXE/SMM ready-to-lock protocol");
      devices_.InstallReadyToLock();
      FinishStep(entry, step, EFI_SUCCESS);
      return;
    }
    if (kind == "install-volume") {
      Volume& volume = FindVolume(Text(step, "volume", "an install-volume step"));
      json& entry = BeginStep(step, "install firmware volume " + volume.name);
      entry["device_path"] = PathText(volume.path);
      if (volume.fv->Handle() != nullptr) Fail("volume \"" + volume.name + "\" is installed already");
      volume.fv->Install(firmware_);
      FinishStep(entry, step, EFI_SUCCESS);
      return;
    }
    if (kind == "deferred-images") {
      json& entry = BeginStep(step, "enumerate the deferred images with GetImageInfo, as a boot manager does");
      entry["deferred"] = DeferredImages();
      FinishStep(entry, step, EFI_SUCCESS);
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
      json& entry = BeginStep(step, "set variables: " + names);
      SetVariables(variables, false);
      entry["variables"] = changed;
      FinishStep(entry, step, EFI_SUCCESS);
      return;
    }
    if (kind == "keys") {
      json& entry = BeginStep(step, "script key strokes on the console");
      firmware_.Terminal().ScriptKeys(Utf16FromUtf8(Text(step, "keys", "a keys step")));
      FinishStep(entry, step, EFI_SUCCESS);
      return;
    }
    Fail("unknown step \"" + kind + "\"");
  }

  VerifiedEntryTableRecord* VerifiedRecord() {
    return static_cast<VerifiedEntryTableRecord*>(firmware_.ConfigurationTable(VERIFIED_ENTRY_TABLE_GUID));
  }

  void DescribeVerdict(json& entry, EFI_STATUS status) {
    const json table = ExecutionInfoJson(firmware_);
    entry["verifying_db_entry"] = nullptr;
    if (!EFI_ERROR(status)) {
      // The record is cleared before each request, so a value in it now belongs to this one.
      const VerifiedEntryTableRecord* record = VerifiedRecord();
      if (record != nullptr && record->Offset != 0 && record->Size != 0) {
        json verifying = {{"offset", record->Offset}, {"size", record->Size}};
        const auto db = firmware_.Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
        if (db && record->Size > sizeof(EFI_GUID) && record->Offset <= db->size() && record->Size <= db->size() - record->Offset) {
          const std::string subject = CertificateSubject(db->data() + record->Offset + sizeof(EFI_GUID), record->Size - sizeof(EFI_GUID));
          if (!subject.empty()) verifying["subject"] = subject;
        }
        entry["verifying_db_entry"] = verifying;
      }
      return;
    }
    // The entry this request added that decided the refusal: the last one.
    if (table.size() > executionSeen_) {
      const UINT32 action = table.back()["action_value"].get<UINT32>();
      entry["reason"] = ReasonText(action);
      return;
    }
    // Nothing recorded: a deferral shows in the queue the boot manager reads.
    for (const json& listed : DeferredImages()) {
      if (entry.contains("device_path") && listed["device_path"] == entry["device_path"]) {
        entry["reason"] = "deferred: held on the deferred-image queue, as it is no trusted firmware before end of DXE";
      }
    }
  }

  // A step the halt kept from running: shown, and each of its expectations unmet.
  void ReportNotRun(const json& step) {
    json entry = {{"step", report_["steps"].size()},
                  {"do", step["do"]},
                  {"what", "not run: the driver halted the boot at step " + std::to_string(current_)},
                  {"not_run", true},
                  {"expectations", json::array()}};
    if (step.contains("say")) entry["say"] = step["say"];
    const json expect = step.value("expect", json::object());
    for (const auto& [key, value] : expect.items()) {
      entry["expectations"].push_back({{"what", key}, {"expected", value}, {"got", nullptr}, {"met", false}});
    }
    report_["steps"].push_back(entry);
  }

  json DeferredImages() {
    json listed = json::array();
    auto* deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
    if (deferred == nullptr) return listed;
    for (UINTN index = 0; index < 10000; ++index) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      VOID* image = nullptr;
      UINTN size = 0;
      BOOLEAN boot = FALSE;
      if (deferred->GetImageInfo(deferred, index, &path, &image, &size, &boot) != EFI_SUCCESS) break;
      listed.push_back({{"device_path", PathText(reinterpret_cast<const uint8_t*>(path))}, {"boot_option", boot == TRUE}});
    }
    return listed;
  }

  // ---- the end ----

  void FinishReport() {
    report_["execution_info"] = ExecutionInfoJson(firmware_);
    report_["console"] = Utf8FromUtf16(firmware_.Terminal().Output());
    json codes = json::array();
    for (const StatusCodeReport& code : firmware_.StatusCodes()) codes.push_back(StatusCodeJson(code));
    report_["status_codes"] = codes;
    size_t expectations = 0, failed = 0, notRun = 0;
    for (const json& step : report_["steps"]) {
      notRun += step.value("not_run", false) ? 1 : 0;
      for (const json& expectation : step.value("expectations", json::array())) {
        ++expectations;
        failed += expectation["met"].get<bool>() ? 0 : 1;
      }
    }
    // A driver that misuses the platform (frees what it never got, waits for ever) fails the run.
    json misuse = json::array();
    for (const std::string& what : firmware_.Misuse()) misuse.push_back(what);
    report_["summary"] = {{"steps", report_["steps"].size()}, {"expectations", expectations}, {"unmet", failed},
                          {"halted", report_.value("halted", false)}, {"not_run", notRun}, {"platform_misuse", misuse}};
  }

  int Finish() {
    FinishReport();
    return sink_(report_);
  }

  // The driver halts the boot and never returns: the report ends at the halting step, and the
  // process ends with the sink's status.
  static void OnHalt() {
    BootRun* run = ActiveRun;
    if (run == nullptr) std::_Exit(3);
    ActiveRun = nullptr;
    SetSpinHook(nullptr);
    json& entry = run->report_["steps"][run->current_];
    entry["halt"] = true;
    run->report_["halted"] = true;
    run->CollectEffects(entry);
    // The step's own expectations, with the halt now known.
    const json steps = run->scenario_.value("steps", json::array());
    const size_t index = run->current_ - 1;  // step 0 is the start
    if (index < steps.size()) {
      try {
        run->CheckExpectations(entry, steps[index].value("expect", json::object()), EFI_SUCCESS);
      } catch (const ScenarioError&) {
      }
    }
    for (size_t later = index + 1; later < steps.size(); ++later) run->ReportNotRun(steps[later]);
    const int status = run->Finish();
    std::fflush(nullptr);
    std::_Exit(status);
  }

  const json& scenario_;
  const ScenarioFileSource& files_;
  const ScenarioReportSink& sink_;
  const ScenarioPlatformHooks& hooks_;
  Firmware firmware_;  // before everything that installs into it
  DeviceDoubles devices_;
  std::unique_ptr<HostCryptoService> crypto_;
  std::unique_ptr<MeasurementServiceDouble> measurement_;
  std::unique_ptr<ConnectPolicyDouble> policy_;
  std::unique_ptr<PcdDouble> pcd_;
  std::vector<std::unique_ptr<Volume>> volumes_;
  std::vector<std::unique_ptr<Device>> devicesByName_;
  Bytes romTable_;
  std::deque<Bytes> loaded_;
  std::deque<Bytes> paths_;
  UINT64 readyInterface_ = 0;
  json report_;
  size_t current_ = 0;
  size_t executionSeen_ = 0, measuredSeen_ = 0, queriesSeen_ = 0, statusSeen_ = 0, consoleSeen_ = 0;
  Bytes dbSeen_;
};

}  // namespace

ScenarioFileSource DirectoryFileSource(const std::string& directory) {
  return [directory](const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
    const std::string path = !name.empty() && name[0] == '/' ? name : directory + "/" + name;
    std::string reason;
    if (ReadInputFile(path, InputKind::ScenarioFile, &bytes, &reason)) return true;
    error = path + ": " + reason;
    return false;
  };
}

int RunScenario(const nlohmann::json& scenario, const ScenarioFileSource& files, const DriverChoice& driver,
                const ScenarioReportSink& sink, std::string& error, const ScenarioPlatformHooks& hooks) {
  try {
    if (!scenario.is_object()) Fail("a scenario is a JSON object");
    BootRun run(scenario, files, sink, hooks);
    return run.Run(driver, error);
  } catch (const ScenarioError& problem) {
    error = problem.what();
  } catch (const nlohmann::json::exception& problem) {
    error = std::string("the scenario has a value of the wrong kind: ") + problem.what();
  }
  return 2;
}

bool ScenarioExpectationsMet(const nlohmann::json& report) {
  return report.contains("summary") && report["summary"]["unmet"].get<size_t>() == 0 &&
         report["summary"].value("platform_misuse", nlohmann::json::array()).empty();
}

}  // namespace imagegate
