// SPDX-License-Identifier: MIT
// The platform is built as the verification scenarios build it: devices first, then the crypto
// service and the driver, end of DXE and ready-to-lock, the variables, and last the protocol that
// lets verification start; only then is the image offered.
#include "image_judgement.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/crypto/crypto_cache.hpp"
#include "platform/crypto/crypto_service.hpp"
#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/rom_layout_records.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/text/device_path.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver/verify/verify_handler.hpp"
#include "platform/dxe/execution_info_table.hpp"
#include "platform/dxe/fault_injector.hpp"
#include "platform/dxe/firmware.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/dxe/hob_list_builder.hpp"
#include "platform/doubles/rom_layout_builder.hpp"

namespace imagegate {
namespace {

using namespace paths;

// The trusted flash area that holds the firmware-volume origin's volume, and the file's name.
constexpr EFI_GUID TRUSTED_AREA = {0x5E1F0A11, 0x7A3D, 0x4B6E, {0x9C, 0x21, 0x4D, 0x8E, 0x0B, 0x5A, 0x17, 0x01}};
constexpr EFI_GUID IMAGE_FILE = {0x5E1F0A11, 0x7A3D, 0x4B6E, {0x9C, 0x21, 0x4D, 0x8E, 0x0B, 0x5A, 0x17, 0x02}};
constexpr UINT64 TRUSTED_AREA_BASE = 0xFF800000;
constexpr UINT32 TRUSTED_AREA_LENGTH = 0x800000;

constexpr const char* ORIGIN_WORDS[] = {"fixed", "removable", "option-rom", "firmware-volume", "network", "unknown"};

uint32_t U32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::vector<uint8_t> ImagePath(ImageOriginChoice origin, const std::u16string& fileName, size_t imageSize,
                               const std::optional<RomOffsetRange>& romRange) {
  const std::u16string file = u"\\EFI\\BOOT\\" + (fileName.empty() ? std::u16string(u"BOOTX64.EFI") : fileName);
  switch (origin) {
    case ImageOriginChoice::Fixed:
      return SataDiskFile(file);
    case ImageOriginChoice::Removable:
      return UsbDiskFile(file);
    case ImageOriginChoice::OptionRom: {
      const RomOffsetRange range = romRange.value_or(RomOffsetRange{0, imageSize == 0 ? 0 : imageSize - 1});
      return PciOptionRom(2, range.start, range.end);
    }
    case ImageOriginChoice::FirmwareVolume:
      return FirmwareVolumeFile(TRUSTED_AREA, IMAGE_FILE);
    case ImageOriginChoice::Network:
      return NetworkBoot();
    case ImageOriginChoice::Unknown:
      break;
  }
  return Join({PciRoot(), Pci(9, 0), End()});
}

// Each X.509 entry of a signature database value, as the driver walks its lists: "dbx" (forbidden)
// as a walk that a list of entries too small for their type ends, its certificates one by one;
// "db" and "dbt" as trust stores.
size_t KeepX509Entries(const std::optional<MachineVariable>& variable, bool forbidden) {
  size_t kept = 0;
  if (!variable) return kept;
  const std::vector<uint8_t>& bytes = variable->data;
  SignatureListWalk walk(bytes.data(), bytes.size(), forbidden);
  SignatureListView list;
  while (walk.Next(&list)) {
    if (!CompareGuid(list.SignatureType, EFI_CERT_X509_GUID) || list.SignatureSize == sizeof(EFI_SIGNATURE_DATA)) {
      continue;
    }
    for (uint64_t entry = 0; entry < list.Count; ++entry) {
      const uint8_t* data = bytes.data() + list.FirstEntryOffset + entry * list.SignatureSize + sizeof(EFI_SIGNATURE_DATA);
      const size_t size = list.SignatureSize - sizeof(EFI_SIGNATURE_DATA);
      if (forbidden) {
        X509_free(CachedCertificate(data, size));
      } else {
        X509_STORE_free(CachedAnchorStore(data, size));
      }
      ++kept;
    }
  }
  return kept;
}

// The devices every platform is given; their paths are built once.
struct DevicePaths {
  PathBytes fixedDisk = SataDiskPartition();
  PathBytes removableDisk = UsbDiskPartition();
  PathBytes pciCard = PciDevice(2);
  PathBytes network = NetworkAdapter();
};

const DevicePaths& Devices() {
  static const DevicePaths paths;
  return paths;
}

void SetVariable(Firmware& firmware, const char16_t* name, const EFI_GUID& vendor,
                 const std::optional<MachineVariable>& variable) {
  if (variable) firmware.Variables().Set(name, vendor, variable->attributes, variable->data);
}

}  // namespace

const char* OriginWord(ImageOriginChoice origin) { return ORIGIN_WORDS[static_cast<int>(origin)]; }

bool ParseOriginWord(const std::string& word, ImageOriginChoice* origin) {
  for (int i = 0; i < 6; ++i) {
    if (word == ORIGIN_WORDS[i]) {
      *origin = static_cast<ImageOriginChoice>(i);
      return true;
    }
  }
  return false;
}

size_t KeepDatabaseCertificates(const MachineVariables& variables) {
  return KeepX509Entries(variables.db, false) + KeepX509Entries(variables.dbt, false) +
         KeepX509Entries(variables.dbx, true);
}

std::optional<Judgement> JudgeImage(const MachineVariables& variables, std::span<uint8_t> image,
                                    ImageOriginChoice origin, const std::u16string& fileName,
                                    const DriverChoice& driver, const std::u16string& keys, std::string& error,
                                    bool recordCalls, std::optional<RomOffsetRange> romRange) {
  Firmware firmware;
  DeviceDoubles devices(firmware);
  FaultInjector cryptoCalls;  // never armed: it only counts
  HostCryptoService crypto(&cryptoCalls);
  std::unique_ptr<FirmwareVolumeDouble> volume;

  devices.AddBlockDevice(Devices().fixedDisk, false);
  devices.AddBlockDevice(Devices().removableDisk, true);
  // A plug-in card: its PCI I/O Attributes lack the embedded-ROM bit.
  devices.AddPciDevice(Devices().pciCard, 0);
  devices.AddPath(Devices().network);
  if (origin == ImageOriginChoice::FirmwareVolume) {
    const RomAreaSpec area = {TRUSTED_AREA, TRUSTED_AREA_BASE, TRUSTED_AREA_LENGTH, ROM_AREA_TRUSTED};
    firmware.SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, RomLayoutHobData({area})));
  }
  crypto.Install(firmware);
  const std::optional<StartedDriver> started = StartChosenDriver(firmware, driver, error);
  if (!started) return std::nullopt;
  if (EFI_ERROR(started->status)) {
    error = "the driver did not start";
    return std::nullopt;
  }
  if (origin == ImageOriginChoice::FirmwareVolume) {
    volume = std::make_unique<FirmwareVolumeDouble>(
        FirmwareVolumeSpec{.devicePath = Join({FirmwareVolume(TRUSTED_AREA), End()}),
                           .physicalAddress = TRUSTED_AREA_BASE});
    volume->Install(firmware);
  }
  void* interface = nullptr;
  firmware.BootServices()->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface);
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(interface);
  if (security2 == nullptr) {
    error = "the driver installed no EFI_SECURITY2_ARCH_PROTOCOL";
    return std::nullopt;
  }
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  devices.InstallReadyToLock();

  SetVariable(firmware, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, variables.db);
  SetVariable(firmware, u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, variables.dbx);
  SetVariable(firmware, u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, variables.dbt);
  SetVariable(firmware, u"SecureBoot", EFI_GLOBAL_VARIABLE, variables.secureBoot);
  SetVariable(firmware, u"AuditMode", EFI_GLOBAL_VARIABLE, variables.auditMode);
  SetVariable(firmware, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, variables.secureBootSetup);
  UINT64 readyInterface = 0;
  EFI_HANDLE readyHandle = nullptr;
  firmware.InstallProtocols(&readyHandle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface}});
  firmware.Terminal().ScriptKeys(keys);

  Judgement judgement;
  judgement.devicePath = ImagePath(origin, fileName, image.size(), romRange);
  // The DXE core offers a buffer even for an empty file, where an empty span may have none.
  uint8_t none = 0;
  uint8_t* const buffer = image.data() != nullptr ? image.data() : &none;
  const uint64_t callsBefore = cryptoCalls.Calls();
  crypto.RecordCalls(recordCalls);
  crypto.KeepParses(true);
  judgement.status =
      security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(judgement.devicePath.data()),
                                    buffer, image.size(), FALSE);
  judgement.cryptoCalls = cryptoCalls.Calls() - callsBefore;
  crypto.RecordCalls(false);
  judgement.cryptoRecords = crypto.Records();
  const auto base = reinterpret_cast<uintptr_t>(buffer);
  for (CryptoCallRecord& record : judgement.cryptoRecords) {
    const auto at = reinterpret_cast<uintptr_t>(record.signedData);
    const bool inImage = record.signedData != nullptr && at >= base && at - base < image.size();
    judgement.signedDataOffset.push_back(inImage ? std::optional<uint64_t>(at - base) : std::nullopt);
    record.signedData = nullptr;  // the caller may unmap the buffer before the record is read
  }
  for (KeptSignedData& kept : crypto.TakeParses()) {
    const auto at = reinterpret_cast<uintptr_t>(kept.signedData);
    if (at >= base && at - base < image.size() && kept.size <= image.size() - (at - base)) {
      judgement.parsedSignedData.push_back({at - base, kept.size, std::move(kept.parsed)});
    }
  }
  judgement.executionInfo = ExecutionInfoTableBytes(firmware);
  if (const auto* verified = static_cast<const VerifiedEntryTableRecord*>(firmware.ConfigurationTable(VERIFIED_ENTRY_TABLE_GUID))) {
    judgement.verifiedOffset = verified->Offset;
    judgement.verifiedSize = verified->Size;
  }
  const auto* forbidding = static_cast<const VerifiedEntryTableRecord*>(firmware.ConfigurationTable(FORBIDDING_ENTRY_TABLE_GUID));
  if (forbidding != nullptr && forbidding->Size != 0) judgement.forbiddingEntry = *forbidding;
  if (const auto* fault = static_cast<const ImageFaultTableRecord*>(firmware.ConfigurationTable(IMAGE_FAULT_TABLE_GUID))) {
    judgement.fault = *fault;
  }
  judgement.console = firmware.Terminal().Output();
  judgement.keyRead = firmware.Terminal().KeysLeft() < keys.size();
  return judgement;
}

std::optional<std::vector<ExecutionInfoEntry>> DecodeExecutionInfo(const std::vector<uint8_t>& table) {
  std::vector<ExecutionInfoEntry> entries;
  if (table.empty()) return entries;
  if (table.size() < EXECUTION_INFO_TABLE_HEADER_SIZE) return std::nullopt;
  uint64_t count;
  std::memcpy(&count, table.data(), sizeof count);
  size_t at = EXECUTION_INFO_TABLE_HEADER_SIZE;
  for (uint64_t i = 0; i < count; ++i) {
    if (table.size() - at < EXECUTION_INFO_NAME_OFFSET) return std::nullopt;
    const uint8_t* entry = table.data() + at;
    const uint32_t infoSize = U32(entry + EXECUTION_INFO_INFO_SIZE_OFFSET);
    if (infoSize < EXECUTION_INFO_NAME_OFFSET || infoSize > table.size() - at) return std::nullopt;
    ExecutionInfoEntry decoded;
    decoded.action = U32(entry + EXECUTION_INFO_ACTION_OFFSET);
    size_t offset = EXECUTION_INFO_NAME_OFFSET;
    for (;;) {
      if (infoSize - offset < 2) return std::nullopt;
      const char16_t unit = static_cast<char16_t>(entry[offset] | (entry[offset + 1] << 8));
      offset += 2;
      if (unit == 0) break;
      decoded.name.push_back(unit);
    }
    // Measured as the driver measures the path it records: a path it cannot measure, it records
    // as no bytes at all.
    const size_t pathSize = DevicePathByteSizeWithin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(entry + offset),
                                                     infoSize - offset);
    decoded.devicePath.assign(entry + offset, entry + offset + pathSize);
    offset += pathSize;
    decoded.signatureList.assign(entry + offset, entry + infoSize);
    entries.push_back(std::move(decoded));
    at += infoSize;
  }
  return entries;
}

std::optional<RecordedSignature> FirstRecordedSignature(const std::vector<uint8_t>& list) {
  SignatureListWalk walk(list.data(), list.size());
  SignatureListView view;
  if (!walk.Next(&view) || view.Count == 0) return std::nullopt;
  RecordedSignature signature;
  signature.type = view.SignatureType;
  std::memcpy(&signature.owner, list.data() + view.FirstEntryOffset, sizeof signature.owner);
  const uint8_t* data = list.data() + view.FirstEntryOffset + sizeof(EFI_GUID);
  signature.data.assign(data, data + view.SignatureSize - sizeof(EFI_GUID));
  return signature;
}

bool AuditModeLetItRun(const Judgement& judgement) {
  if (EFI_ERROR(judgement.status)) return false;
  const std::optional<std::vector<ExecutionInfoEntry>> entries = DecodeExecutionInfo(judgement.executionInfo);
  if (!entries || entries->empty()) return false;
  if (!judgement.keyRead) return true;
  // An entry of 8 alone, "not checked", is also what a refusal unchecked records outside audit mode.
  return std::any_of(entries->begin(), entries->end(), [](const ExecutionInfoEntry& entry) {
    return (entry.action & EFI_IMAGE_EXECUTION_INITIALIZED) != 0 && entry.action != EFI_IMAGE_EXECUTION_INITIALIZED;
  });
}

}  // namespace imagegate
