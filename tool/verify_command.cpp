// Reads the databases and variables first, so that a bad one stops the command before anything
// is printed; then judges each image in its own platform, here or in worker processes, decodes
// what the driver left into one JSON record per image, and writes the text form of each record
// as soon as it and every record before it are known. An image that cannot be read is named on
// standard error in its place, and the others are still judged.
#include "verify_command.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "authenticode_signed_data.hpp"
#include "certificate_table.hpp"
#include "crypto_cache.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/text/device_path_text.hpp"
#include "driver/text/status_text.hpp"
#include "driver/verify/verification_failure.hpp"
#include "firmware.hpp"
#include "guid_names.hpp"
#include "hex_text.hpp"
#include "image_judgement.hpp"
#include "image_search.hpp"
#include "input_file.hpp"
#include "mapped_file.hpp"
#include "output_text.hpp"
#include "status_names.hpp"
#include "text_encoding.hpp"
#include "report_text.hpp"
#include "rom_images.hpp"
#include "verdict_cause.hpp"
#include "verify_explain.hpp"
#include "verify_inputs.hpp"
#include "worker_pool.hpp"
#include "machine_types.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;


std::string Utf8(const std::u16string& text) { return Utf8FromUtf16(text); }

// The device path's file node carries the image's name, in printable ASCII: other bytes and the
// path separator become "_", so the name cannot add path components.
std::u16string FileNameForPath(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  std::u16string out;
  for (unsigned char c : name) {
    out.push_back(c >= 0x20 && c < 0x7F && c != '\\' ? static_cast<char16_t>(c) : u'_');
  }
  return out;
}


uint32_t U32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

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
  if (image.size() >= 2 && image[0] == 'V' && image[1] == 'Z') return "TE";
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return nullptr;
  const uint64_t pe = U32(image.data() + 0x3C);
  if (pe > image.size() || image.size() - pe < 4 || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) return nullptr;
  return "PE";
}

// The machine type of the image's COFF or TE header, when the file holds one.
std::optional<uint16_t> ImageMachine(std::span<const uint8_t> image) {
  if (image.size() >= 4 && image[0] == 'V' && image[1] == 'Z') return static_cast<uint16_t>(image[2] | (image[3] << 8));
  if (ImageFormat(image) != "PE") return std::nullopt;
  const uint64_t pe = U32(image.data() + 0x3C);
  if (image.size() - pe < 6) return std::nullopt;
  return static_cast<uint16_t>(image[pe + 4] | (image[pe + 5] << 8));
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

std::string ActionName(uint32_t action) {
  std::string name;
  if ((action & EFI_IMAGE_EXECUTION_INITIALIZED) != 0) name = "EFI_IMAGE_EXECUTION_INITIALIZED";
  const uint32_t code = action & ~EFI_IMAGE_EXECUTION_INITIALIZED;
  const char* names[] = {"EFI_IMAGE_EXECUTION_AUTH_UNTESTED", "EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED",
                         "EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED", "EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND",
                         "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND"};
  std::string part;
  if (code < 5) {
    part = names[code];
  } else {
    part = HexText(code);
  }
  // INITIALIZED alone is the whole action; with a code beside it both are named.
  if (name.empty()) return part;
  return code == 0 && action == EFI_IMAGE_EXECUTION_INITIALIZED ? name : name + " | " + part;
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

// --- the report ---

struct Context {
  const MachineVariables& variables;
  ImageOriginChoice origin;
};

bool SecureBootOff(const MachineVariables& variables) {
  return variables.secureBoot && variables.secureBoot->attributes == FIRMWARE_STATE_VARIABLE_ATTRIBUTES &&
         !variables.secureBoot->data.empty() && variables.secureBoot->data[0] == 0;
}

// The driver's words for the last failure it recorded, or a description when it has none.
std::optional<std::string> RecordedReason(const std::vector<ExecutionInfoEntry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const uint32_t code = entry->action & ~EFI_IMAGE_EXECUTION_INITIALIZED;
    if (code == EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED) continue;
    if (entry->action == EFI_IMAGE_EXECUTION_INITIALIZED) {
      return std::string("not checked: the origin's policy refuses images unchecked, or there is no crypto service");
    }
    if (const CHAR16* text = VerificationFailureText(code)) return Utf8(text);
    return "recorded " + ActionName(entry->action);
  }
  return std::nullopt;
}

// One image's record; the device paths of its entries are left in paths, for RenderPaths. With
// explain, what the driver asked about each signature and digest is kept in it.
json JudgementRecord(const Context& context, const std::string& path, std::span<const uint8_t> image,
                     const Judgement& judgement, bool explain, std::vector<Bytes>& paths, std::string& error) {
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
  const bool causeShown = !allowed || AuditModeOn(context.variables);
  json signatures, digests;
  if (causeShown || explain) {
    signatures = SignatureExplanations(context.variables, image, judgement);
    digests = DigestExplanations(context.variables, judgement);
  }
  const std::optional<std::string> cause =
      causeShown ? RefusalCause(signatures, digests, judgement.fault, machine, UnreadableDbxListOffset(context.variables))
                 : std::nullopt;
  record["cause"] = !allowed && cause ? json(*cause) : json(nullptr);
  if (!allowed) {
    record["reason"] = recorded ? *recorded : "the driver recorded no reason";
  } else if (AuditModeOn(context.variables)) {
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
  } else if (judgement.cryptoCalls == 0) {
    record["reason"] = context.origin == ImageOriginChoice::FirmwareVolume ? "not checked: images from trusted firmware volumes run unchecked"
                       : SecureBootOff(context.variables) ? "not checked: Secure Boot is off"
                                                          : "not checked: the policy for this origin lets images run unchecked";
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
    record["signatures"] = std::move(signatures);
    record["digests"] = std::move(digests);
  }
  return record;
}

// The device paths of one record as text, by the driver's renderer, in a platform of its own.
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

void PrintText(const json& image, std::ostream& out) {
  if (image.contains("rom_images")) {
    for (const json& romImage : image["rom_images"]) {
      const std::string name = image["path"].get<std::string>() + " (" + romImage["label"].get<std::string>() + ")";
      if (romImage["allowed"].is_null()) {
        out << TerminalText(name) << ": " << romImage["reason"].get<std::string>() << "\n";
        continue;
      }
      json shown = romImage;
      shown["path"] = name;
      PrintText(shown, out);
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
  out << "\n";
  for (const std::string& line : ConsoleLines(image["console"].get<std::string>())) {
    out << "  console: " << TerminalText(line) << "\n";
  }
  if (image.contains("signatures")) PrintExplanation(image, out);
}


// One image judged: its record and the device paths of its entries, for RenderPaths; whether
// the driver read a key, with the console text it asked on. error: the driver's table was
// malformed, which is an input error once the image's answer is final. unreadable: why the file
// could not be judged at all; the other images still are.
struct ImageOutcome {
  std::string unreadable;
  json record;
  std::vector<Bytes> entryPaths;
  bool keyRead = false;
  std::string console;
  std::string error;
};

struct Judging {
  const Context& context;
  const DriverChoice& driver;
  const VerifyOptions& options;
};

// A PCI expansion ROM file: each EFI image judged as an option ROM (or from the origin --origin
// names), the other images listed as not run. One record for the file, with one per ROM image;
// the file is refused when any of its images is. The console question is not put again for a
// ROM's images: --answer gives the answer.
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
      record = JudgementRecord(context, path, entry.efiBytes, *judgement, judging.options.explain, outcome.entryPaths,
                               outcome.error);
      if (!outcome.error.empty()) return outcome;
      allowed = allowed && record["allowed"].get<bool>();
    }
    record["label"] = RomImageLabel(index, entry.image);
    record["rom_image"] = RomImageDescription(entry.image);
    records.push_back(std::move(record));
  }
  outcome.record = {{"path", path}, {"origin", OriginWord(context.origin)}, {"allowed", allowed},
                    {"rom_images", std::move(records)}};
  return outcome;
}

// Reads or maps the image (from the file the directory search left open, when it did), judges
// it with the keys typed at the console, and builds its record; the buffer ends with the call.
ImageOutcome JudgeFile(const Judging& judging, const std::string& path, const std::optional<InputFile>& opened,
                       const std::u16string& keys) {
  ImageOutcome outcome;
  std::optional<MappedFile> file =
      opened ? MappedFile::FromFile(*opened, &outcome.unreadable) : MappedFile::Open(path, &outcome.unreadable);
  if (!file) return outcome;
  const TruncatedFileGuard guard("imagegate verify", path, *file);
  std::string error;
  if (LooksLikeRomFile(file->Bytes())) {
    std::vector<RomEntry> entries;
    if (!ReadRomEntries(file->Bytes(), &entries, &error)) throw InputError{path + ": " + error};
    return JudgeRomFile(judging, path, entries, keys);
  }
  const std::optional<Judgement> judgement = JudgeImage(judging.context.variables, file->Bytes(), judging.context.origin,
                                                        FileNameForPath(path), judging.driver, keys, error, true);
  if (!judgement) throw InputError{error};
  outcome.keyRead = judgement->keyRead;
  outcome.console = Utf8(judgement->console);
  outcome.record = JudgementRecord(judging.context, path, file->Bytes(), *judgement, judging.options.explain,
                                   outcome.entryPaths, outcome.error);
  return outcome;
}

// The answer to the ask-user question is the user's when there is a terminal to ask on: a yes
// judges the image again with it.
ImageOutcome Settle(const Judging& judging, const std::string& path, const std::optional<InputFile>& opened,
                    ImageOutcome outcome, std::ostream& err) {
  const VerifyOptions& options = judging.options;
  if (!outcome.unreadable.empty()) return outcome;
  if (outcome.keyRead && !options.answer && options.ask) {
    if (options.progress) err << "\r\033[K" << std::flush;
    if (options.ask(path, outcome.console)) outcome = JudgeFile(judging, path, opened, u"y");
  }
  if (!outcome.error.empty()) throw InputError{outcome.error};
  return outcome;
}

// A worker's answer for one image: the outcome, or the input error that stopped it.
Bytes EncodeOutcome(const ImageOutcome& outcome) {
  json paths = json::array();
  for (const Bytes& path : outcome.entryPaths) paths.push_back(json::binary(path));
  return json::to_cbor(json{{"unreadable", outcome.unreadable},
                            {"record", outcome.record},
                            {"entry_paths", std::move(paths)},
                            {"key_read", outcome.keyRead},
                            {"console", outcome.console},
                            {"error", outcome.error}});
}

Bytes EncodeInputError(const std::string& message) { return json::to_cbor(json{{"input_error", message}}); }

ImageOutcome DecodeOutcome(const Bytes* answer, const std::string& path) {
  const InputError noAnswer{path + ": the worker judging it ended without an answer"};
  if (answer == nullptr) throw noAnswer;
  const json message = json::from_cbor(*answer, true, false);
  if (message.is_discarded() || !message.is_object()) throw noAnswer;
  try {
    if (message.contains("input_error")) throw InputError{message["input_error"].get<std::string>()};
    ImageOutcome outcome;
    outcome.unreadable = message.at("unreadable").get<std::string>();
    outcome.record = message.at("record");
    for (const json& entryPath : message.at("entry_paths")) outcome.entryPaths.push_back(entryPath.get_binary());
    outcome.keyRead = message.at("key_read").get<bool>();
    outcome.console = message.at("console").get<std::string>();
    outcome.error = message.at("error").get<std::string>();
    return outcome;
  } catch (const json::exception&) {
    throw noAnswer;
  }
}

// Sizes in the unit that suits the whole list, as "1.2/8.0 GiB".
std::string ByteProgress(uint64_t done, uint64_t total) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  double scale = 1;
  while (unit + 1 < std::size(units) && static_cast<double>(total) >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  char text[96];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu/%llu bytes", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
  } else {
    std::snprintf(text, sizeof text, "%.1f/%.1f %s", static_cast<double>(done) / scale, static_cast<double>(total) / scale,
                  units[unit]);
  }
  return text;
}

class Progress {
 public:
  Progress(bool shown, const std::vector<std::string>& images, std::ostream& err) : shown_(shown), err_(err) {
    if (!shown_) return;
    files_ = images.size();
    for (const std::string& path : images) {
      std::error_code code;
      const uintmax_t size = std::filesystem::file_size(path, code);
      sizes_.push_back(code ? 0 : static_cast<uint64_t>(size));
      totalBytes_ += sizes_.back();
    }
  }

  // Shows the count of the images judged so far, image index included when done.
  void Show(size_t index, bool done) {
    if (!shown_) return;
    if (done) {
      ++doneFiles_;
      doneBytes_ += sizes_[index];
    }
    err_ << "\r\033[Kimagegate verify: " << doneFiles_ << "/" << files_ << " files, "
         << ByteProgress(doneBytes_, totalBytes_) << std::flush;
  }

  void Clear() {
    if (shown_) err_ << "\r\033[K" << std::flush;
  }

 private:
  bool shown_;
  std::ostream& err_;
  size_t files_ = 0, doneFiles_ = 0;
  std::vector<uint64_t> sizes_;
  uint64_t totalBytes_ = 0, doneBytes_ = 0;
};

size_t JobCount(const VerifyOptions& options) {
  if (options.jobs != 0) return options.jobs;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

}  // namespace

int RunVerify(const VerifyOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err) {
  ImageOriginChoice origin = ImageOriginChoice::Fixed;
  MachineVariables variables;
  FoundImages found;
  try {
    origin = ReadOrigin(options);
    variables = ReadVariables(options);
  } catch (const InputError& failure) {
    err << "imagegate verify: " << TerminalText(failure.message) << "\n";
    return 2;
  }
  if (options.db.empty() && options.efivars.empty()) {
    err << "imagegate verify: no --db or --efivars: judging under an empty \"db\", where no signature verifies\n";
  }
  found.keepFilesOpen = true;
  for (const std::string& path : options.paths) AddImageArgument(path, &found);
  const std::vector<std::string>& images = found.images;
  json unreadable = json::array();
  auto reportUnreadable = [&](const std::string& path, const std::string& reason) {
    err << "imagegate verify: " << TerminalText(path) << ": " << TerminalText(reason) << "\n";
    json record;
    PutName(record, "path", path);
    record["reason"] = reason;
    unreadable.push_back(std::move(record));
  };
  for (const UnreadablePath& path : found.unreadable) reportUnreadable(path.path, path.reason);

  const Context context{variables, origin};
  const Judging judging{context, driver, options};
  const std::u16string keys = options.answer ? std::u16string(1, static_cast<char16_t>(*options.answer)) : u"n";
  // Text verdicts are written as they come; only a JSON document needs the records kept.
  json records = json::array();
  size_t judged = 0, refused = 0;
  Progress progress(options.progress, images, err);
  // Each verdict is written as soon as it and every one before it are known.
  auto accept = [&](size_t index, ImageOutcome outcome) {
    if (!outcome.unreadable.empty()) {
      progress.Clear();
      reportUnreadable(images[index], outcome.unreadable);
      return;
    }
    RenderPaths(outcome.record, outcome.entryPaths);
    if (!outcome.record["allowed"].get<bool>()) ++refused;
    if (!options.json) {
      std::ostringstream text;
      PrintText(outcome.record, text);
      progress.Clear();
      out << text.str() << std::flush;
    }
    ++judged;
    if (options.json) records.push_back(std::move(outcome.record));
  };
  // An error that is not the image's own (the driver cannot be started, its answer is malformed)
  // stops the command at the first image, in input order, that meets it.
  std::optional<std::string> failure;

  const size_t workers = std::min(JobCount(options), images.size());
  WorkerRun run = WorkerRun::NotStarted;
  progress.Show(0, false);
  if (workers > 1) {
    KeepDatabaseCertificates(variables);
    out.flush();
    err.flush();
    std::fflush(nullptr);
    run = RunInWorkers(
        images.size(), workers, 4 * workers,
        [&](size_t index) {
          try {
            return EncodeOutcome(JudgeFile(judging, images[index], found.files[index], keys));
          } catch (const InputError& error) {
            return EncodeInputError(error.message);
          }
        },
        [&](size_t index, const Bytes* answer) {
          try {
            accept(index, Settle(judging, images[index], found.files[index], DecodeOutcome(answer, images[index]), err));
            found.files[index].reset();
          } catch (const InputError& error) {
            failure = error.message;
            return false;
          }
          progress.Show(index, true);
          return true;
        });
  }
  // One job, one image, or no worker that could be started: every image is judged here.
  if (run == WorkerRun::NotStarted) {
    for (size_t index = 0; index < images.size() && !failure; ++index) {
      try {
        const std::optional<InputFile>& opened = found.files[index];
        accept(index, Settle(judging, images[index], opened, JudgeFile(judging, images[index], opened, keys), err));
        found.files[index].reset();
        progress.Show(index, true);
      } catch (const InputError& error) {
        failure = error.message;
      }
    }
  }
  progress.Clear();
  if (failure) {
    err << "imagegate verify: " << TerminalText(*failure) << "\n";
    return 2;
  }

  const size_t allowed = judged - refused;
  if (options.json) {
    json document = {{"driver", driver.file.empty() ? json("built-in") : json(driver.file)},
                     {"images", records},
                     {"unreadable", unreadable},
                     {"summary",
                      {{"images", judged}, {"allowed", allowed}, {"refused", refused}, {"unreadable", unreadable.size()}}}};
    out << JsonDocumentText(document) << "\n";
  } else {
    out << judged << (judged == 1 ? " image: " : " images: ") << allowed << " allowed, " << refused
        << " refused";
    if (!unreadable.empty()) out << ", " << unreadable.size() << (unreadable.size() == 1 ? " path" : " paths") << " not read";
    out << "\n";
  }
  if (!unreadable.empty()) return 2;
  return refused == 0 ? 0 : 1;
}

bool VerifyRoms(const VerifyOptions& options, const DriverChoice& driver, const std::vector<NamedRom>& roms,
                std::vector<RomVerdicts>* verdicts, std::string* error) {
  try {
    const ImageOriginChoice origin = ReadOrigin(options);
    const MachineVariables variables = ReadVariables(options);
    const Context context{variables, origin};
    const Judging judging{context, driver, options};
    const std::u16string keys = options.answer ? std::u16string(1, static_cast<char16_t>(*options.answer)) : u"n";
    verdicts->clear();
    for (const NamedRom& rom : roms) {
      RomVerdicts verdict;
      std::vector<RomEntry> entries;
      // A malformed ROM is the ROM's own fault: its message, naming the offset, stands for it.
      if (ReadRomEntries(rom.bytes, &entries, &verdict.error)) {
        ImageOutcome outcome = JudgeRomFile(judging, rom.name, entries, keys);
        if (!outcome.error.empty()) throw InputError{outcome.error};
        RenderPaths(outcome.record, outcome.entryPaths);
        std::ostringstream text;
        PrintText(outcome.record, text);
        verdict.record = std::move(outcome.record);
        verdict.text = text.str();
      }
      verdicts->push_back(std::move(verdict));
    }
  } catch (const InputError& failure) {
    *error = failure.message;
    return false;
  }
  return true;
}

}  // namespace imagegate
