// SPDX-License-Identifier: MIT

#include "image_records.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "platform/crypto/authenticode_signed_data.hpp"
#include "certificate_table.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/text/device_path_text.hpp"
#include "driver/text/status_text.hpp"
#include "driver/verify/verification_failure.hpp"
#include "platform/dxe/firmware.hpp"
#include "tool/text/guid_names.hpp"
#include "platform/inputs/hex_text.hpp"
#include "image_judgement.hpp"
#include "machine_variables.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/status_names.hpp"
#include "tool/text/text_encoding.hpp"
#include "tool/text/report_text.hpp"
#include "rom_images.hpp"
#include "explanation.hpp"
#include "explanation_json.hpp"
#include "explanation_text.hpp"
#include "image_kind.hpp"
#include "recorded_reason.hpp"
#include "refusal_cause.hpp"
#include "tool/commands/verify_inputs.hpp"
#include "platform/loader/machine_types.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

std::string Utf8(const std::u16string& text) { return Utf8FromUtf16(text); }

// The subjects of the signers of the image's Authenticode signatures, for the report only; the
// verdict is the driver's. Signed data the crypto service parsed for the driver is not parsed again.
std::vector<std::string> SignerSubjects(std::span<const uint8_t> image, const Judgement& judgement) {
  std::vector<std::string> subjects;
  for (const SignatureLocation& location : ImageSignatureLocations(image)) {
    const AuthenticodeSignedData* signedData = nullptr;
    for (const Judgement::ParsedSignedData& parsed : judgement.parsedSignedData) {
      if (parsed.offset == location.dataOffset && parsed.size == location.dataSize) signedData = parsed.parsed.get();
    }
    std::unique_ptr<AuthenticodeSignedData> parsedHere;
    if (signedData == nullptr) {
      parsedHere = AuthenticodeSignedData::Parse(image.data() + location.dataOffset, static_cast<size_t>(location.dataSize));
      ERR_clear_error();
      signedData = parsedHere.get();
    }
    if (signedData == nullptr) continue;
    const std::vector<X509*> chain = signedData->SignerChain();
    if (!chain.empty()) subjects.push_back(CertificateNameText(X509_get_subject_name(chain.front())));
  }
  return subjects;
}

// "PE" or "TE" by the image's first bytes, or null for a file that is neither.
json ImageFormat(std::span<const uint8_t> image) {
  const std::optional<ImageFormatKind> format = ImageFormatOf(image);
  if (!format) return nullptr;
  return *format == ImageFormatKind::TE ? "TE" : "PE";
}

// What the image loader of an x86-64 firmware does with an image of this machine type, when it
// does not simply start it.
json X64FirmwareNote(std::optional<uint16_t> machine) {
  if (!machine) return nullptr;
  switch (LoadOnX64Firmware(*machine)) {
    case X64FirmwareLoad::Starts: return nullptr;
    case X64FirmwareLoad::OnlyWithEbcInterpreter: return "an x86-64 firmware starts it only through an EBC interpreter";
    case X64FirmwareLoad::OnlyWithCompatibilityLoader:
      return "an x86-64 firmware starts it only through a compatibility loader for IA32 images";
    case X64FirmwareLoad::Never: break;
  }
  return "an x86-64 firmware does not load it";
}

json SignatureRecord(const Bytes& list) {
  if (list.size() < sizeof(EFI_SIGNATURE_LIST)) return nullptr;
  const std::optional<RecordedSignature> signature = FirstRecordedSignature(list);
  if (!signature) {
    EFI_GUID type;
    std::memcpy(&type, list.data(), sizeof type);
    return {{"type", GuidName(type)}, {"owner", nullptr},
            {"data", HexBytes(list.data() + sizeof(EFI_SIGNATURE_LIST), list.size() - sizeof(EFI_SIGNATURE_LIST))}};
  }
  json record = {{"type", GuidName(signature->type)},
                 {"owner", GuidText(signature->owner)},
                 {"data", HexBytes(signature->data.data(), signature->data.size())}};
  if (CompareGuid(signature->type, EFI_CERT_X509_GUID)) {
    if (auto subject = CertificateSubject(signature->data.data(), signature->data.size())) record["subject"] = *subject;
  }
  return record;
}

// Splits the console text into its lines, dropping the empty ones the CR LF pairs leave.
std::vector<std::string> ConsoleLines(const std::string& console) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : console) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// --- the report ---

// Whether Secure Boot is off is asked of the variables only where the records cannot tell: an
// image let run unchecked leaves none, whether Secure Boot is off or the origin's policy lets it
// run. Under --driver the rule is still the built-in driver's.
bool LetRunByOriginPolicy(const MachineVariables& variables, ImageOriginChoice origin, const Judgement& judgement) {
  return !EFI_ERROR(judgement.status) && judgement.cryptoCalls == 0 && !AuditModeLetItRun(judgement) &&
         origin != ImageOriginChoice::FirmwareVolume && !DriverTakesSecureBootOff(variables);
}

std::u16string FileNameForPath(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  std::u16string out;
  for (unsigned char c : name) {
    out.push_back(c >= 0x20 && c < 0x7F && c != '\\' ? static_cast<char16_t>(c) : u'_');
  }
  return out;
}

json JudgementRecord(const Context& context, const std::string& path, std::span<const uint8_t> image,
                     const Judgement& judgement, bool explain, std::vector<Bytes>& paths, std::string& explanationText,
                     std::string& error) {
  const bool allowed = !EFI_ERROR(judgement.status);
  json record = {{"path", path},
                 {"origin", OriginWord(context.origin)},
                 {"status", StatusName(judgement.status)},
                 {"status_text", StatusText(judgement.status)},
                 {"allowed", allowed},
                 {"reason", nullptr}};
  PutName(record, "path", path);
  const std::optional<std::vector<ExecutionInfoEntry>> entries = DecodeExecutionInfo(judgement.executionInfo);
  if (!entries) {
    error = path + ": the driver's execution-information table is malformed";
    return record;
  }
  const std::optional<std::string> recorded = RecordedReason(*entries);
  const std::optional<uint16_t> machine = ImageMachine(image);
  // The cause of a refusal (and, in audit mode, of the refusal enforcing would give) is read from
  // the explanation of what the driver asked; an image simply allowed needs it only for --explain.
  const bool audit = AuditModeLetItRun(judgement);
  const bool causeShown = !allowed || audit;
  std::optional<Explanation> explanation;
  if (causeShown || explain) explanation = Explain(context.variables, image, judgement);
  const std::optional<std::string> cause = causeShown ? RefusalCause(*explanation) : std::nullopt;
  record["cause"] = !allowed && cause ? json(*cause) : json(nullptr);
  if (!allowed) {
    record["reason"] = recorded ? *recorded : "the driver recorded no reason";
  } else if (audit) {
    // The records of audit mode name every certificate, the verifying ones too: the cause is
    // read from what the driver asked instead.
    record["cause"] = cause ? json(*cause) : json(nullptr);
    record["reason"] = "audit mode lets every image run; " +
                       (cause                     ? "enforcing, the image is refused: " + *cause
                        : judgement.verifiedOffset ? std::string("a signature is verified by a db certificate")
                        : judgement.cryptoCalls != 0 ? std::string("the image's digest is listed in db")
                                                     : std::string("nothing was checked"));
  } else if (judgement.keyRead && recorded) {
    record["reason"] = "launched anyway: yes was answered to the console's question; recorded: " + *recorded;
  } else if (LetRunByOriginPolicy(context.variables, context.origin, judgement)) {
    record["reason"] = "not checked: the policy for this origin lets images run unchecked";
  } else if (judgement.cryptoCalls == 0) {
    record["reason"] = context.origin == ImageOriginChoice::FirmwareVolume ? "not checked: images from trusted firmware volumes run unchecked"
                                                                         : "not checked: Secure Boot is off";
  } else if (judgement.verifiedOffset) {
    record["reason"] = "a signature is verified by a db certificate";
  } else {
    record["reason"] = "the image's digest is listed in db";
  }

  json info = json::array();
  for (const ExecutionInfoEntry& entry : *entries) {
    paths.push_back(entry.devicePath);
    info.push_back({{"action", ActionName(entry.action)},
                    {"action_value", entry.action},
                    {"name", Utf8(entry.name)},
                    {"device_path", {{"text", nullptr}, {"hex", HexBytes(entry.devicePath.data(), entry.devicePath.size())}}},
                    {"signature", SignatureRecord(entry.signatureList)}});
  }
  record["execution_info"] = std::move(info);

  json verifying = nullptr;
  if (judgement.verifiedOffset) {
    verifying = {{"offset", *judgement.verifiedOffset}, {"size", judgement.verifiedSize}, {"subject", nullptr}};
    static const Bytes noDatabase;
    const Bytes& db = context.variables.db ? context.variables.db->data : noDatabase;
    const uint64_t offset = *judgement.verifiedOffset;
    const uint64_t size = judgement.verifiedSize;
    if (size > sizeof(EFI_GUID) && offset <= db.size() && size <= db.size() - offset) {
      if (auto subject = CertificateSubject(db.data() + offset + sizeof(EFI_GUID), size - sizeof(EFI_GUID))) {
        verifying["subject"] = *subject;
      }
    }
  }
  record["verifying_db_entry"] = std::move(verifying);
  record["image_format"] = ImageFormat(image);
  record["machine"] = machine ? json(MachineName(*machine)) : json(nullptr);
  record["x64_firmware"] = X64FirmwareNote(machine);
  record["size"] = image.size();
  json signers = json::array();
  for (const std::string& subject : SignerSubjects(image, judgement)) signers.push_back(subject);
  record["signers"] = std::move(signers);
  record["console"] = Utf8(judgement.console);
  if (explain) {
    record["signatures"] = SignaturesJson(*explanation);
    record["digests"] = DigestsJson(*explanation);
    std::ostringstream text;
    PrintExplanation(*explanation, text);
    explanationText = text.str();
  }
  return record;
}

void RenderPaths(json& image, const std::vector<Bytes>& paths) {
  if (paths.empty()) return;
  Firmware firmware;
  if (EFI_ERROR(firmware.StartDriver(LinkedDriver()))) return;
  // A ROM file's record holds one record per ROM image; its paths follow in the same order.
  std::vector<json*> tables;
  if (image.contains("rom_images")) {
    for (json& romImage : image["rom_images"]) {
      if (romImage.contains("execution_info")) tables.push_back(&romImage["execution_info"]);
    }
  } else {
    tables.push_back(&image["execution_info"]);
  }
  size_t next = 0;
  for (json* entries : tables) {
    for (json& entry : *entries) {
      // DecodeExecutionInfo measured the path within its entry; an entry may have none.
      const Bytes& path = paths[next++];
      if (path.empty()) continue;
      CHAR16* text = RenderDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), true);
      if (text == nullptr) continue;
      entry["device_path"]["text"] = Utf8(text);
      FreePool(text);
    }
  }
}

void PrintText(const json& image, const std::vector<std::string>& explanations, size_t& next, std::ostream& out) {
  if (image.contains("rom_images")) {
    for (const json& romImage : image["rom_images"]) {
      const std::string name = image["path"].get<std::string>() + " (" + romImage["label"].get<std::string>() + ")";
      if (romImage["allowed"].is_null()) {
        out << TerminalText(name) << ": " << romImage["reason"].get<std::string>() << "\n";
        continue;
      }
      json shown = romImage;
      shown["path"] = name;
      PrintText(shown, explanations, next, out);
    }
    return;
  }
  out << TerminalText(image["path"].get<std::string>()) << ": ";
  if (image["allowed"].get<bool>()) {
    out << "allowed";
    if (image["x64_firmware"].is_string()) out << ", but " << image["x64_firmware"].get<std::string>();
  } else {
    out << "refused (" << image["status_text"].get<std::string>() << ")";
  }
  if (!image["allowed"].get<bool>() && image["cause"].is_string()) {
    out << ": " << image["cause"].get<std::string>() << " (\"" << image["reason"].get<std::string>() << "\")";
  } else {
    out << ": " << image["reason"].get<std::string>();
  }
  const json& verifying = image["verifying_db_entry"];
  if (image["allowed"].get<bool>() && !verifying.is_null()) {
    out << " (db entry at offset " << HexText(verifying["offset"].get<uint32_t>()) << ", "
        << verifying["size"].get<uint32_t>() << " bytes";
    if (verifying["subject"].is_string()) out << ", " << verifying["subject"].get<std::string>();
    out << ")";
  }
  const json& signers = image["signers"];
  if (image["image_format"].is_null()) {
    out << "; not a PE or TE image (" << image["size"].get<uint64_t>() << " bytes)";
  } else if (signers.empty()) {
    out << "; unsigned";
  } else {
    out << "; signer" << (signers.size() == 1 ? " " : "s ");
    for (size_t i = 0; i < signers.size(); ++i) out << (i == 0 ? "" : " | ") << signers[i].get<std::string>();
  }
  if (image["machine"].is_string()) out << "; " << image["machine"].get<std::string>();
  if (image.contains("machine_mismatch")) out << "; " << image["machine_mismatch"].get<std::string>();
  out << "\n";
  for (const std::string& line : ConsoleLines(image["console"].get<std::string>())) {
    out << "  console: " << TerminalText(line) << "\n";
  }
  if (image.contains("signatures") && next < explanations.size()) out << explanations[next++];
}

ImageOutcome JudgeRomFile(const Judging& judging, const std::string& path, std::vector<RomEntry>& entries,
                          const std::u16string& keys) {
  std::string error;
  const Context context{judging.context.variables,
                        judging.options.origin.empty() ? ImageOriginChoice::OptionRom : judging.context.origin};
  ImageOutcome outcome;
  json records = json::array();
  bool allowed = true;
  for (size_t index = 0; index < entries.size(); ++index) {
    RomEntry& entry = entries[index];
    json record;
    if (!entry.notRun.empty()) {
      record = {{"path", path}, {"allowed", nullptr}, {"reason", entry.notRun}};
    } else {
      const std::optional<Judgement> judgement = JudgeImage(context.variables, entry.efiBytes, context.origin,
                                                            FileNameForPath(path), judging.driver, keys, error, true,
                                                            RomImageRange(entry.image));
      if (!judgement) throw InputError{error};
      std::string explanation;
      record = JudgementRecord(context, path, entry.efiBytes, *judgement, judging.options.explain, outcome.entryPaths,
                               explanation, outcome.error);
      if (judging.options.explain) outcome.explanations.push_back(std::move(explanation));
      if (!outcome.error.empty()) return outcome;
      allowed = allowed && record["allowed"].get<bool>();
      // Of the origins --origin names, only option ROMs can have a policy that runs them unchecked.
      outcome.romPolicyUnchecked =
          outcome.romPolicyUnchecked || LetRunByOriginPolicy(context.variables, context.origin, *judgement);
    }
    record["label"] = RomImageLabel(index, entry.image);
    record["rom_image"] = RomImageDescription(entry.image);
    if (!entry.machineMismatch.empty()) record["machine_mismatch"] = entry.machineMismatch;
    records.push_back(std::move(record));
  }
  // A ROM none of whose images runs here is neither allowed nor refused.
  outcome.record = {{"path", path}, {"origin", OriginWord(context.origin)},
                    {"allowed", AnyRomImageRun(entries) ? json(allowed) : json(nullptr)},
                    {"rom_images", std::move(records)}};
  return outcome;
}

}  // namespace imagegate
