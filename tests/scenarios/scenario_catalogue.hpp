// SPDX-License-Identifier: MIT
// The end-to-end scenarios, each written once: a function that builds its platform on the
// Firmware it is given, starts the driver, acts as the DXE core and returns the verdict of every
// image request in order. The scenario tests run each and compare with its verdicts; the
// hardening runner runs each again under every injected failure. Test-side look-ups go to the
// protocol database directly, so that only the driver's own platform calls are counted.
#pragma once

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/deferred_image_load.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/platform_services.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver_fixture.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/dxe/hob_list_builder.hpp"
#include "platform/doubles/measurement_doubles.hpp"
#include "platform/doubles/rom_layout_builder.hpp"
#include "platform/inputs/signature_list_builder.hpp"

namespace imagegate::testing::catalogue {

using namespace paths;
using Bytes = std::vector<uint8_t>;
using Verdicts = std::vector<EFI_STATUS>;

struct Scenario {
  const char* name;
  Verdicts verdicts;  // what the scenario gives with no failure injected
  std::function<Verdicts(Firmware&)> run;
  // Requests refused only by a handler that does nothing on a platform without its optional
  // service: a failed look-up of the service cannot be told from its absence, so under failures
  // these may pass, as they do on such a platform.
  std::vector<size_t> refusedOnlyWithOptionalService = {};
};

inline Bytes ReadFixture(const std::string& relative) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

inline Bytes Certificate(const char* name) {
  return BuildCertificateListBytes(ReadFixture(std::string("pki/") + name));
}

inline Bytes DigestList(const EFI_GUID& type, const Bytes& digest) {
  return BuildSignatureListBytes(type, {digest}, static_cast<uint32_t>(digest.size()));
}

// The Authenticode digest osslsigncode signed into a fixture.
inline Bytes SignedDigestOf(const std::string& image) {
  const Bytes file = ReadFixture("signed/" + image);
  uint32_t pe, table, length;
  std::memcpy(&pe, file.data() + 0x3C, 4);
  std::memcpy(&table, file.data() + pe + 0xA8, 4);
  std::memcpy(&length, file.data() + table, 4);
  auto parsed = AuthenticodeSignedData::Parse(file.data() + table + 8, length - 8);
  return parsed ? parsed->SignedDigest() : Bytes{};
}

// The image with bytes (16 zeros unless given) added at the end of its certificate table.
inline Bytes WithTrailingTableBytes(Bytes image, const Bytes& bytes = Bytes(16, 0)) {
  uint32_t pe, size;
  std::memcpy(&pe, image.data() + 0x3C, 4);
  std::memcpy(&size, image.data() + pe + 0xAC, 4);
  size += static_cast<uint32_t>(bytes.size());
  std::memcpy(image.data() + pe + 0xAC, &size, 4);
  image.insert(image.end(), bytes.begin(), bytes.end());
  return image;
}

inline constexpr UINT32 DB_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                        EFI_VARIABLE_RUNTIME_ACCESS |
                                        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 SECURE_BOOT_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

inline uint32_t U32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// Why the execution-information table is not well formed, or empty when it is. Every entry must
// hold its name, a device path and, when bytes are left, one signature list filling them.
inline std::string ExecutionInfoFault(Firmware& firmware) {
  const auto* table = static_cast<const uint8_t*>(firmware.ConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  if (table == nullptr) return "";
  if (!firmware.PoolServices().Owns(table)) return "the table is no live pool block";
  uint64_t count;
  std::memcpy(&count, table, 8);
  if (count == 0 || count > 1000) return "NumberOfImages is " + std::to_string(count);
  const uint8_t* entry = table + 8;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string which = "entry " + std::to_string(i) + ": ";
    const uint32_t action = U32(entry);
    const uint32_t infoSize = U32(entry + 4);
    if ((action & ~EFI_IMAGE_EXECUTION_INITIALIZED) > EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) {
      return which + "action " + std::to_string(action);
    }
    if (infoSize < 8 + 2 + 4) return which + "InfoSize " + std::to_string(infoSize);
    uint32_t at = 8;
    while (at + 2 <= infoSize && (entry[at] != 0 || entry[at + 1] != 0)) at += 2;
    if (at + 2 > infoSize) return which + "the name runs past InfoSize";
    at += 2;
    for (;;) {
      if (at + 4 > infoSize) return which + "the device path runs past InfoSize";
      const uint32_t length = entry[at + 2] | (entry[at + 3] << 8);
      if (length < 4 || at + length > infoSize) return which + "a device path node of length " + std::to_string(length);
      const bool end = entry[at] == END_DEVICE_PATH_TYPE && entry[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      at += length;
      if (end) break;
    }
    if (at != infoSize) {
      const uint32_t rest = infoSize - at;
      if (rest < 28) return which + std::to_string(rest) + " bytes left, too few for a signature list";
      const uint32_t listSize = U32(entry + at + 16);
      const uint32_t headerSize = U32(entry + at + 20);
      const uint32_t signatureSize = U32(entry + at + 24);
      if (listSize != rest)
        return which + "SignatureListSize " + std::to_string(listSize) + " in " + std::to_string(rest);
      if (signatureSize < 16 || headerSize > rest - 28 || (rest - 28 - headerSize) % signatureSize != 0) {
        return which + "signature sizes that do not fill the list";
      }
    }
    entry += infoSize;
  }
  return "";
}

// The DXE core's side of a scenario.
class Dxe {
 public:
  explicit Dxe(Firmware& firmware) : firmware_(firmware) {}

  template <typename Protocol>
  Protocol* Find(const EFI_GUID& guid) {
    void* interface = nullptr;
    if (EFI_ERROR(firmware_.Protocols().LocateProtocol(&guid, nullptr, &interface))) return nullptr;
    return static_cast<Protocol*>(interface);
  }

  // One FileAuthentication request with the image in a buffer of its exact size. Without the
  // protocol the DXE core would run the image unchecked, so that counts as allowed.
  EFI_STATUS Load(const Bytes& image, const PathBytes& path, bool bootPolicy = false) {
    auto* security2 = Find<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    if (security2 == nullptr) return EFI_SUCCESS;
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[image.size() == 0 ? 1 : image.size()]);
    if (!image.empty()) std::memcpy(buffer.get(), image.data(), image.size());
    return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                         buffer.get(), image.size(), bootPolicy ? TRUE : FALSE);
  }

  // One enumeration of the deferred images, as a boot manager makes it; the paths' sizes.
  size_t DeferredCount() {
    auto* deferred = Find<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
    if (deferred == nullptr) return 0;
    size_t count = 0;
    for (UINTN index = 0; index < 64; ++index, ++count) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      VOID* image = nullptr;
      UINTN size = 0;
      BOOLEAN boot = FALSE;
      if (deferred->GetImageInfo(deferred, index, &path, &image, &size, &boot) != EFI_SUCCESS) break;
    }
    return count;
  }

  void ArmVerification() {
    EFI_HANDLE handle = nullptr;
    firmware_.InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface_}});
  }

 private:
  Firmware& firmware_;
  UINT64 readyInterface_ = 0;
};

// A boot after end of DXE with a USB and a SATA disk, a PCI device, the crypto service (counting
// through the platform's injector) and Secure Boot on.
struct VerificationBoot {
  Bytes db = {};
  Bytes dbx = {};
  Bytes dbt = {};
  Bytes setup = {};  // "SecureBootSetup", none when empty
  Bytes secureBoot = {1};
  Bytes auditMode = {};  // none when empty
  bool crypto = true;
  bool unreadableDbx = false;
  bool unreadableSetup = false;  // "SecureBootSetup" exists but reads fail
};

struct Request {
  std::string image = {};  // a fixture file; when empty, bytes is the image
  PathBytes path = {};
  std::u16string keys = {};  // console keys scripted before the request
  Bytes bytes = {};
};

inline Verdicts RunVerificationBoot(Firmware& firmware, const VerificationBoot& boot,
                                    const std::vector<Request>& requests,
                                    const std::function<void(Firmware&, size_t)>& between = {}) {
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(UsbDiskPartition(), true);
  devices.AddBlockDevice(SataDiskPartition(), false);
  devices.AddPciDevice(PciDevice(), 0);
  HostCryptoService crypto(&firmware.Faults());
  if (boot.crypto) crypto.Install(firmware);
  StartDriverUnderTest(firmware);
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  devices.InstallReadyToLock();
  VariableStore& variables = firmware.Variables();
  variables.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, boot.db);
  variables.Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, boot.dbx);
  variables.Set(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, boot.dbt);
  if (boot.unreadableDbx) variables.FailReads(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR);
  if (!boot.setup.empty()) variables.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 7, boot.setup);
  if (boot.unreadableSetup) variables.FailReads(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, EFI_DEVICE_ERROR);
  variables.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, boot.secureBoot);
  if (!boot.auditMode.empty()) variables.Set(u"AuditMode", EFI_GLOBAL_VARIABLE, SECURE_BOOT_ATTRIBUTES, boot.auditMode);
  Dxe dxe(firmware);
  dxe.ArmVerification();
  Verdicts verdicts;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (between) between(firmware, i);
    if (!requests[i].keys.empty()) firmware.Terminal().ScriptKeys(requests[i].keys);
    const Request& request = requests[i];
    verdicts.push_back(dxe.Load(request.image.empty() ? request.bytes : ReadFixture(request.image), request.path));
  }
  return verdicts;
}

inline Scenario VerificationScenario(const char* name, VerificationBoot boot, std::vector<Request> requests,
                                     Verdicts verdicts) {
  return {name, std::move(verdicts), [boot = std::move(boot), requests = std::move(requests)](Firmware& firmware) {
            return RunVerificationBoot(firmware, boot, requests);
          }};
}

inline constexpr EFI_GUID kMainArea = {0xB0000001, 0x1111, 0x4111, {0x91, 0x11, 0, 0, 0, 0, 0, 1}};
inline constexpr EFI_GUID kRecoveryArea = {0xB0000002, 0x2222, 0x4222, {0x92, 0x22, 0, 0, 0, 0, 0, 2}};
inline constexpr EFI_GUID kVendorArea = {0xB0000003, 0x3333, 0x4333, {0x93, 0x33, 0, 0, 0, 0, 0, 3}};
inline constexpr EFI_GUID kExtractedVolume = {0xB0000004, 0x4444, 0x4444, {0x94, 0x44, 0, 0, 0, 0, 0, 4}};
inline constexpr EFI_GUID kLateVolume = {0xB0000006, 0x6666, 0x4666, {0x96, 0x66, 0, 0, 0, 0, 0, 6}};
inline constexpr EFI_GUID kDriverFile = {0xC0000001, 0x7777, 0x4777, {0x97, 0x77, 0, 0, 0, 0, 0, 7}};
inline constexpr UINT64 kMainBase = 0xFF800000;
inline constexpr UINT64 kRecoveryBase = 0xFFC00000;
inline constexpr UINT64 kVendorBase = 0xFF000000;

inline std::vector<RomAreaSpec> Areas() {
  return {{kMainArea, kMainBase, 0x400000, ROM_AREA_TRUSTED},
          {kRecoveryArea, kRecoveryBase, 0x200000, ROM_AREA_TRUSTED | 0x3},
          {kVendorArea, kVendorBase, 0x400000, 0x3}};
}

inline PathBytes FileIn(const PathBytes& volume) { return Join({Prefix(volume), FirmwareFile(kDriverFile), End()}); }

// Volumes judged from a ROM layout in a GUID HOB, one extracted from a trusted volume, one seen
// after ready-to-boot; images from them before end of DXE, then the deferred list.
inline Verdicts TrustedVolumesFromTheHob(Firmware& firmware) {
  const PathBytes mainPath = Join({FirmwareVolume(kMainArea), End()});
  const PathBytes recoveryPath = Join({MemoryMapped(kRecoveryBase + 0x10000, kRecoveryBase + 0x8FFFF), End()});
  const PathBytes vendorPath = Join({FirmwareVolume(kVendorArea), End()});
  const PathBytes extractedPath = Join({FirmwareVolume(kExtractedVolume), End()});
  const PathBytes latePath = Join({FirmwareVolume(kLateVolume), FirmwareVolume(kMainArea), End()});
  FirmwareVolumeDouble main({.devicePath = mainPath, .physicalAddress = kMainBase});
  FirmwareVolumeDouble recovery({.devicePath = recoveryPath, .physicalAddress = kRecoveryBase + 0x10000});
  FirmwareVolumeDouble vendor({.devicePath = vendorPath, .physicalAddress = kVendorBase});
  FirmwareVolumeDouble extracted({.devicePath = extractedPath, .fvLength = 0x20000});
  FirmwareVolumeDouble late({.devicePath = latePath, .physicalAddress = kMainBase + 0x10000});
  firmware.SetHobList(
      HobListBuilder()
          .AddGuidHob(RomLayoutGuid, RomLayoutHobData(Areas()))
          .AddFirmwareVolume3(extracted.Address(), extracted.Length(), 0, true, kMainArea, kDriverFile));
  main.Install(firmware);
  recovery.Install(firmware);
  vendor.Install(firmware);
  StartDriverUnderTest(firmware);
  extracted.Install(firmware);
  firmware.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  late.Install(firmware);
  Dxe dxe(firmware);
  const Bytes image = {'M', 'Z'};
  Verdicts verdicts;
  for (const PathBytes* volume : {&mainPath, &recoveryPath, &extractedPath, &vendorPath, &latePath}) {
    verdicts.push_back(dxe.Load(image, FileIn(*volume)));
  }
  dxe.DeferredCount();
  return verdicts;
}

// The layout file read by ReadSection from the driver's own volume, whose area is trusted; the
// other volume lies in an untrusted area.
inline Verdicts TrustedVolumesFromTheLayoutFile(Firmware& firmware) {
  const PathBytes ownPath = Join({FirmwareVolume(kMainArea), End()});
  const PathBytes otherPath = Join({FirmwareVolume(kVendorArea), End()});
  FirmwareVolumeDouble own({.devicePath = ownPath, .physicalAddress = kMainBase});
  FirmwareVolumeDouble other({.devicePath = otherPath, .physicalAddress = kVendorBase});
  own.AddSection(RomLayoutFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutFileSection(Areas()));
  other.Install(firmware);
  own.Install(firmware);
  firmware.DriverLoadedImage().DeviceHandle = own.Handle();
  StartDriverUnderTest(firmware);
  Dxe dxe(firmware);
  const Bytes image = {'M', 'Z'};
  return {dxe.Load(image, FileIn(ownPath)), dxe.Load(image, FileIn(otherPath))};
}

// External images refused and queued before end of DXE, let through after it.
inline Verdicts DeferredThenLetThrough(Firmware& firmware) {
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(UsbDiskPartition(), true);
  devices.AddBlockDevice(SataDiskPartition(), false);
  StartDriverUnderTest(firmware);
  Dxe dxe(firmware);
  const Bytes image = {'M', 'Z'};
  const PathBytes loader = UsbDiskFile(u"\\EFI\\BOOT\\BOOTX64.EFI");
  const PathBytes shell = SataDiskFile(u"\\EFI\\tools\\shell.efi");
  Verdicts verdicts = {dxe.Load(image, loader, true), dxe.Load(image, shell), dxe.Load(image, loader, true)};
  dxe.DeferredCount();
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  verdicts.push_back(dxe.Load(image, loader, true));
  dxe.DeferredCount();
  verdicts.push_back(dxe.Load(image, UsbDiskFile(u"\\late.efi")));
  return verdicts;
}

inline Verdicts ReadyToLockBeforeEndOfDxe(Firmware& firmware) {
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(UsbDiskPartition(), true);
  StartDriverUnderTest(firmware);
  devices.InstallReadyToLock();
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  Dxe dxe(firmware);
  return {dxe.Load({'M', 'Z'}, UsbDiskFile())};
}

inline const PathBytes kPartition1 = HardDrive(1, 2048, 0x100000, 0x31);
inline PathBytes OnSata(std::initializer_list<PathBytes> nodes) {
  PathBytes path = Prefix(SataDisk());
  for (const PathBytes& node : nodes) path.insert(path.end(), node.begin(), node.end());
  const PathBytes end = End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// Connect policy, verification and measured boot together: each refusal stops the handlers
// after it, and an image is measured (partition table first, with TCG) only when it is allowed.
// With signedFirst, only a signed image that the policy refuses.
inline Verdicts HandlersInOrder(Firmware& firmware, bool signedFirst) {
  firmware.SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, RomLayoutHobData(Areas())));
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(SataDisk(), false);
  devices.AddBlockDevice(OnSata({kPartition1}), false);
  HostCryptoService crypto(&firmware.Faults());
  crypto.Install(firmware);
  MeasurementServiceDouble measurement;
  measurement.Install(firmware);
  ConnectPolicyDouble policy;
  policy.Install(firmware);
  InstallTcgPresence(firmware);
  PcdDouble pcd;
  pcd.SetBool(PCD_MEASURE_PARTITION_TABLES_TOKEN, true);
  pcd.Install(firmware);
  StartDriverUnderTest(firmware);
  const PathBytes volumePath = Join({FirmwareVolume(kMainArea), End()});
  FirmwareVolumeDouble volume({.devicePath = volumePath, .physicalAddress = kMainBase});
  volume.Install(firmware);
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  devices.InstallReadyToLock();
  firmware.Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, DB_ATTRIBUTES, Certificate("root.der"));
  Dxe dxe(firmware);
  dxe.ArmVerification();
  const Bytes unsigned_ = ReadFixture("images/tiny-x64.efi");
  const Bytes signed_ = ReadFixture("signed/leaf-sha256.efi");
  const PathBytes onDisk = OnSata({kPartition1, FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  policy.Answer(EFI_SUCCESS, CONNECT_POLICY_REFUSE);
  if (signedFirst) return {dxe.Load(signed_, onDisk)};
  Verdicts verdicts = {dxe.Load(unsigned_, onDisk), dxe.Load(signed_, onDisk)};
  policy.Answer(EFI_SUCCESS, 0);
  verdicts.push_back(dxe.Load(unsigned_, onDisk));
  verdicts.push_back(dxe.Load(signed_, onDisk));
  verdicts.push_back(dxe.Load(unsigned_, FileIn(volumePath)));
  return verdicts;
}

// Measured boot alone, verification not armed: an application from a trusted volume, one from a
// disk (its partition table first), and a file on the disk that is no PE image.
inline Verdicts MeasuredBoot(Firmware& firmware) {
  firmware.SetHobList(HobListBuilder().AddGuidHob(RomLayoutGuid, RomLayoutHobData(Areas())));
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(SataDisk(), false);
  devices.AddBlockDevice(OnSata({kPartition1}), false);
  MeasurementServiceDouble measurement;
  measurement.Install(firmware);
  InstallTcgPresence(firmware);
  StartDriverUnderTest(firmware);
  const PathBytes volumePath = Join({FirmwareVolume(kMainArea), End()});
  FirmwareVolumeDouble volume({.devicePath = volumePath, .physicalAddress = kMainBase});
  volume.Install(firmware);
  firmware.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  devices.InstallReadyToLock();
  Dxe dxe(firmware);
  const Bytes application = ReadFixture("images/tiny-x64.efi");
  const PathBytes onDisk = OnSata({kPartition1, FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  return {dxe.Load(application, FileIn(volumePath)), dxe.Load(application, onDisk), dxe.Load(Bytes(512, 'x'), onDisk)};
}

inline std::vector<Scenario> Catalogue() {
  const Bytes root = Certificate("root.der");
  const PathBytes usb = UsbDiskFile();
  const PathBytes sata = SataDiskFile();
  const Bytes sha256 = SignedDigestOf("leaf-sha256.efi");
  const Bytes sha384 = SignedDigestOf("leaf-sha384.efi");
  return {
      VerificationScenario("signed, root in db", {.db = root}, {{"signed/leaf-sha256.efi", usb}}, {EFI_SUCCESS}),
      VerificationScenario("signed by another, root in db", {.db = root}, {{"signed/other-sha256.efi", usb}},
                           {EFI_ACCESS_DENIED}),
      VerificationScenario("second signature verified", {.db = root}, {{"signed/other-then-leaf.efi", usb}},
                           {EFI_SUCCESS}),
      VerificationScenario("signer in dbx", {.db = root, .dbx = Certificate("leaf.der")},
                           {{"signed/leaf-sha256.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario("image digest in dbx", {.db = root, .dbx = DigestList(EFI_CERT_SHA256_GUID, sha256)},
                           {{"signed/leaf-sha256.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario("unsigned, SHA-384 digest in db", {.db = DigestList(EFI_CERT_SHA384_GUID, sha384)},
                           {{"images/tiny-x64.efi", usb}}, {EFI_SUCCESS}),
      VerificationScenario("ECDSA signer, root in db", {.db = root}, {{"signed/ec-leaf-sha256.efi", usb}},
                           {EFI_SUCCESS}),
      VerificationScenario(
          "timestamped, signer revoked after the timestamp",
          {.db = root, .dbx = ReadFixture("pki/leaf-revoked-after-timestamp.esl"), .dbt = Certificate("tsa.der")},
          {{"signed/leaf-timestamped.efi", usb}}, {EFI_SUCCESS}),
      VerificationScenario(
          "timestamped, dbt of another authority",
          {.db = root, .dbx = ReadFixture("pki/leaf-revoked-after-timestamp.esl"), .dbt = Certificate("other.der")},
          {{"signed/leaf-timestamped.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario("root in dbx, not carried by the signature", {.db = Certificate("inter.der"), .dbx = root},
                           {{"signed/leaf-sha256.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario(
          "unsigned, SHA-256 digest in db and dbx",
          {.db = DigestList(EFI_CERT_SHA256_GUID, sha256), .dbx = DigestList(EFI_CERT_SHA256_GUID, sha256)},
          {{"images/tiny-x64.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario("a certificate table that ends in bytes that are no entry", {.db = root},
                           {{.path = usb, .bytes = WithTrailingTableBytes(ReadFixture("signed/leaf-sha256.efi"))}},
                           {EFI_ACCESS_DENIED}),
      VerificationScenario("an AuditMode of 2 is no audit mode",
                           {.db = root, .dbx = Certificate("other.der"), .auditMode = {2}},
                           {{"signed/other-then-leaf.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario(
          "timestamped, signer revoked before the timestamp",
          {.db = root, .dbx = ReadFixture("pki/leaf-revoked-before-timestamp.esl"), .dbt = Certificate("tsa.der")},
          {{"signed/leaf-timestamped.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario("option ROM policy 3 and the default policy", {.db = root, .setup = {1, 1, 1, 1, 3, 4, 4}},
                           {{"images/tiny-x64.efi", PciOptionRom()}, {"signed/leaf-sha256.efi", sata}},
                           {EFI_SECURITY_VIOLATION, EFI_SUCCESS}),
      VerificationScenario("option ROM under the default policy", {.db = root},
                           {{"images/tiny-x64.efi", PciOptionRom()}}, {EFI_SUCCESS}),
      // Unreadable, the variable gives no policy that lets an image run unchecked.
      VerificationScenario("an unreadable SecureBootSetup",
                           {.db = root, .setup = {1, 1, 1, 1, 0, 4, 4}, .unreadableSetup = true},
                           {{"images/tiny-x64.efi", PciOptionRom()}, {"signed/leaf-sha256.efi", PciOptionRom()}},
                           {EFI_ACCESS_DENIED, EFI_SUCCESS}),
      VerificationScenario("Secure Boot off", {.db = root, .secureBoot = {0}}, {{"images/tiny-x64.efi", usb}},
                           {EFI_SUCCESS}),
      // One question per scenario: a key left over by a request that was not asked would answer
      // the next.
      VerificationScenario("ask policy, answered yes", {.db = root, .setup = {1, 1, 1, 1, 0, 5, 4}},
                           {{"images/tiny-x64.efi", usb, u"xy"}}, {EFI_SUCCESS}),
      VerificationScenario("ask policy, answered no", {.db = root, .setup = {1, 1, 1, 1, 0, 5, 4}},
                           {{"signed/other-sha256.efi", usb, u"N"}}, {EFI_ACCESS_DENIED}),
      VerificationScenario(
          "audit mode records, enrols and lets every image run",
          {.db = root, .dbx = Certificate("leaf.der"), .auditMode = {1}},
          {{"signed/leaf-sha256.efi", usb}, {"signed/other-sha256.efi", usb}, {"images/tiny-x64.efi", sata}},
          {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}),
      VerificationScenario("no crypto service", {.db = root, .crypto = false}, {{"signed/leaf-sha256.efi", usb}},
                           {EFI_ACCESS_DENIED}),
      VerificationScenario("an unreadable dbx", {.db = root, .dbx = Certificate("other.der"), .unreadableDbx = true},
                           {{"signed/leaf-sha256.efi", usb}}, {EFI_ACCESS_DENIED}),
      VerificationScenario("several images in one boot", {.db = root},
                           {{"signed/leaf-sha256.efi", usb},
                            {"signed/other-sha256.efi", usb},
                            {"images/tiny-x64.efi", sata},
                            {"signed/ec-leaf-sha256.efi", sata},
                            {"signed/other-then-leaf.efi", usb},
                            {"signed/leaf-sha256.efi", usb}},
                           {EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}),
      {"trusted volumes from the ROM layout HOB",
       {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
       TrustedVolumesFromTheHob},
      {"trusted volumes from the layout file", {EFI_SUCCESS, EFI_ACCESS_DENIED}, TrustedVolumesFromTheLayoutFile},
      {"deferred before end of DXE, let through after it",
       {EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_SUCCESS, EFI_SUCCESS},
       DeferredThenLetThrough},
      {"ready-to-lock before end of DXE", {EFI_SUCCESS}, ReadyToLockBeforeEndOfDxe},
      // The file that is no PE image is refused by the measured-boot handler alone, which lets
      // every request through when no measurement service is found.
      {"measured boot", {EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED}, MeasuredBoot, {2}},
      {"connect policy, verification and measurement in order",
       {EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED, EFI_SUCCESS, EFI_SUCCESS},
       [](Firmware& firmware) { return HandlersInOrder(firmware, false); }},
      // Refused by the connect policy alone, which lets every path through when no policy
      // service is found.
      {"connect policy refuses a signed image",
       {EFI_SECURITY_VIOLATION},
       [](Firmware& firmware) { return HandlersInOrder(firmware, true); },
       {0}},
  };
}

}  // namespace imagegate::testing::catalogue
