// SPDX-License-Identifier: MIT
// One image judged as firmware would judge it: a fresh simulated platform with the machine's
// variables, a device for the image's origin, the OpenSSL crypto service and the chosen driver,
// then FileAuthentication through the driver's protocol, and what the driver left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "driver/include/uefi_tables.hpp"
#include "driver/include/uefi_types.hpp"
#include "driver/verify/image_fault.hpp"
#include "driver/verify/variable_attributes.hpp"
#include "driver/verify/verify_handler.hpp"
#include "tool/commands/driver_choice.hpp"

namespace imagegate {

// The attributes a machine's "SecureBootSetup" carries; the driver reads it whatever they are.
inline constexpr uint32_t SECURE_BOOT_SETUP_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                         EFI_VARIABLE_RUNTIME_ACCESS;

enum class ImageOriginChoice { Fixed, Removable, OptionRom, FirmwareVolume, Network, Unknown };

// The command-line word for an origin, and back; false for a word that names none.
const char* OriginWord(ImageOriginChoice origin);
bool ParseOriginWord(const std::string& word, ImageOriginChoice* origin);

// Where an option ROM's image lies in its card's ROM: the media Relative Offset Range node of the
// UEFI device path, after the PCI device in the image's device path.
struct RomOffsetRange {
  uint64_t start = 0;
  uint64_t end = 0;  // the image's last byte
};

struct MachineVariable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// The variables of the machine being predicted; an empty member means no such variable.
struct MachineVariables {
  std::optional<MachineVariable> db, dbx, dbt;
  std::optional<MachineVariable> secureBoot, auditMode, secureBootSetup;
};

struct Judgement {
  EFI_STATUS status = EFI_SUCCESS;        // what FileAuthentication answered
  std::vector<uint8_t> devicePath;        // the path the image was given
  std::vector<uint8_t> executionInfo;     // the execution-information table, empty when none
  std::optional<uint32_t> verifiedOffset;  // the verifying "db" entry, when one was published
  uint32_t verifiedSize = 0;
  // The "dbx" entry that decided the refusal, when the driver published one: the first that matched.
  std::optional<VerifiedEntryTableRecord> forbiddingEntry;
  // What stopped the driver reading the image's headers or certificate table, when it published it.
  std::optional<ImageFaultTableRecord> fault;
  std::u16string console;   // the text the driver wrote on the console
  uint64_t cryptoCalls = 0;  // calls the driver made to the crypto service for this image
  bool keyRead = false;      // the driver read a key: it put the ask-user question
  // With recordCalls: every call the driver made to the crypto service during the request, in
  // order; signedDataOffset is where each request's signed data lies in the image, when it does.
  std::vector<CryptoCallRecord> cryptoRecords;
  std::vector<std::optional<uint64_t>> signedDataOffset;
  // The signed data the crypto service parsed from within the image, for a report that reads the
  // same bytes: the parse of the same bytes is the same.
  struct ParsedSignedData {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::unique_ptr<AuthenticodeSignedData> parsed;
  };
  std::vector<ParsedSignedData> parsedSignedData;
};

// Parses every certificate of the machine's "db", "dbx" and "dbt" into the crypto service's
// caches, with the trust stores of "db" and "dbt": called once before workers are started, each
// of them begins with them instead of parsing its own. Gives the number of X.509 entries read.
size_t KeepDatabaseCertificates(const MachineVariables& variables);

// Judges one image. keys are typed at the console before the request (an empty script is a
// keyboard that fails). The image's bytes are the buffer FileAuthentication is given, as the DXE
// core gives its own; the driver only reads them. An option ROM's path ends in romRange, or, for
// an image that comes from no ROM, in the range of the image itself from 0. Nothing, with the
// reason in error, when the chosen driver cannot be started.
std::optional<Judgement> JudgeImage(const MachineVariables& variables, std::span<uint8_t> image,
                                    ImageOriginChoice origin, const std::u16string& fileName,
                                    const DriverChoice& driver, const std::u16string& keys, std::string& error,
                                    bool recordCalls = false, std::optional<RomOffsetRange> romRange = std::nullopt);

// The entries of an execution-information table as the UEFI Specification lays them out.
struct ExecutionInfoEntry {
  uint32_t action = 0;
  std::u16string name;
  std::vector<uint8_t> devicePath;     // empty when the driver recorded none
  std::vector<uint8_t> signatureList;  // the EFI_SIGNATURE_LIST after the path, empty when none
};

// Nothing when an entry does not fit the table or its own InfoSize, or its name has no end.
std::optional<std::vector<ExecutionInfoEntry>> DecodeExecutionInfo(const std::vector<uint8_t>& table);

// Whether the driver let the image run because it examined it in audit mode, from what it
// recorded: outside audit mode it records nothing for an image it lets run unless yes was
// answered to its question, and nothing it records then carries EFI_IMAGE_EXECUTION_INITIALIZED
// on an outcome.
bool AuditModeLetItRun(const Judgement& judgement);

// The first entry of a recorded signature list, walked as the driver walks lists; nothing when
// the list has none.
struct RecordedSignature {
  EFI_GUID type{};
  EFI_GUID owner{};
  std::vector<uint8_t> data;  // the SignatureData
};
std::optional<RecordedSignature> FirstRecordedSignature(const std::vector<uint8_t>& list);

}  // namespace imagegate
