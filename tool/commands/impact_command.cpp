// SPDX-License-Identifier: MIT
// Reads every input first (the update, the machine's variables and boot entries, the images), so
// a bad input stops the command before anything is printed. The update is applied as an append
// write to give the "after" databases; each image is judged by the driver twice, before and
// after; the text form is written from the JSON records, so the two cannot disagree.
#include "impact_command.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/crypto/authenticode_signed_data.hpp"
#include "tool/judging/certificate_table.hpp"
#include "tool/judging/machine_variables.hpp"
#include "platform/inputs/authenticated_write.hpp"
#include "platform/inputs/database_input.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/include/bytes.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/text/device_path.hpp"
#include "driver/text/device_path_text.hpp"
#include "driver/text/status_text.hpp"
#include "driver/verify/fixed_size_entries.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/verification_failure.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/dxe/firmware.hpp"
#include "tool/text/added_entries.hpp"
#include "tool/text/guid_names.hpp"
#include "tool/judging/image_judgement.hpp"
#include "tool/judging/image_records.hpp"
#include "tool/io/image_search.hpp"
#include "database_file_among_images.hpp"
#include "impact_boot_entries.hpp"
#include "tool/judging/explanation.hpp"
#include "tool/judging/recorded_reason.hpp"
#include "tool/judging/refusal_cause.hpp"
#include "platform/inputs/input_file.hpp"
#include "tool/io/mapped_file.hpp"
#include "tool/text/output_text.hpp"
#include "platform/inputs/signature_list_append.hpp"
#include "tool/text/status_names.hpp"
#include "tool/text/text_encoding.hpp"
#include "tool/text/report_text.hpp"
#include "platform/inputs/pci_rom_devices.hpp"
#include "tool/judging/rom_images.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

constexpr size_t EFI_TIME_SIZE = 16;
constexpr size_t WIN_CERTIFICATE_UEFI_GUID_HEADER = 24;  // dwLength, wRevision, wCertificateType, CertType

struct InputError {
  std::string message;
};



X509* ParseCertificate(const uint8_t* der, size_t size) {
  const unsigned char* at = der;
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
  if (certificate == nullptr) ERR_clear_error();
  return certificate;
}

// --- the update ---

struct Update {
  DatabaseInput input;
  AuthenticatedUpdate authenticated;  // for an .auth update its authentication, and its payload
};

Update ReadUpdate(const std::string& path, RunRecord* run) {
  Update update;
  Bytes bytes;
  std::string error;
  if (!ReadInputFile(path, InputKind::Database, &bytes, &error)) throw InputError{"--update: " + path + ": " + error};
  if (!ParseDatabaseInput(path, bytes, &update.input, &error)) throw InputError{"--update: " + error};
  run->File("update", path, bytes);
  switch (update.input.format) {
    case DatabaseInputFormat::SignatureLists:
    case DatabaseInputFormat::Authenticated:
    case DatabaseInputFormat::EfivarfsFile:
      break;
    default:
      throw InputError{"--update: " + path + " is " + DatabaseInputFormatName(update.input.format) +
                       ", not a signed update, signature lists or an efivarfs file"};
  }
  if (update.input.format != DatabaseInputFormat::Authenticated) return update;
  // The reader has accepted the layout; the lengths are checked again where they are used.
  if (bytes.size() < EFI_TIME_SIZE + WIN_CERTIFICATE_UEFI_GUID_HEADER) throw InputError{"--update: " + path + ": truncated"};
  const uint32_t length = ReadU32(bytes.data() + EFI_TIME_SIZE);
  if (length < WIN_CERTIFICATE_UEFI_GUID_HEADER || length > bytes.size() - EFI_TIME_SIZE) {
    throw InputError{"--update: " + path + ": the certificate's dwLength reaches beyond the file"};
  }
  update.authenticated.authentication.assign(bytes.begin(), bytes.begin() + EFI_TIME_SIZE + length);
  update.authenticated.payload = update.input.value;
  return update;
}

// --- what hits an image ---

// The digests the driver recorded for the image in its execution-information table.
std::vector<Bytes> RecordedHashes(const Judgement& judgement) {
  std::vector<Bytes> hashes;
  const auto entries = DecodeExecutionInfo(judgement.executionInfo);
  if (!entries) return hashes;
  for (const ExecutionInfoEntry& entry : *entries) {
    SignatureListWalk walk(entry.signatureList.data(), entry.signatureList.size());
    SignatureListView view;
    while (walk.Next(&view)) {
      for (UINT64 index = 0; index < view.Count; ++index) {
        const UINT64 at = view.FirstEntryOffset + index * view.SignatureSize + sizeof(EFI_SIGNATURE_DATA);
        hashes.emplace_back(entry.signatureList.data() + at,
                            entry.signatureList.data() + at + view.SignatureSize - sizeof(EFI_SIGNATURE_DATA));
      }
    }
  }
  return hashes;
}

// Every entry of "dbx" lists that names the image: its digest, or a certificate entry that names
// one of the certificates its signatures carry or reach (as the crypto service matches it); an
// entry of a fixed-size type by the leading bytes the driver matches.
json FindHits(const Bytes& lists, const std::vector<ImageSignature>& signatures, const Judgement& judgement) {
  json hits = json::array();
  const std::vector<Bytes> recorded = RecordedHashes(judgement);
  SignatureListWalk walk(lists.data(), lists.size());
  SignatureListView view;
  while (walk.Next(&view)) {
    for (UINT64 index = 0; index < view.Count; ++index) {
      const uint8_t* data = lists.data() + view.FirstEntryOffset + index * view.SignatureSize + sizeof(EFI_SIGNATURE_DATA);
      const size_t size = view.SignatureSize - sizeof(EFI_SIGNATURE_DATA);
      json hit = {{"list_type", GuidName(view.SignatureType)}};
      if (CompareGuid(view.SignatureType, EFI_CERT_X509_GUID)) {
        for (const ImageSignature& signature : signatures) {
          if (!signature.signedData->IsNamedBy(data, size)) continue;
          X509* certificate = ParseCertificate(data, size);
          hit["kind"] = "certificate";
          hit["subject"] = certificate != nullptr ? json(CertificateNameText(X509_get_subject_name(certificate))) : json(nullptr);
          X509_free(certificate);
          hits.push_back(hit);
          break;
        }
      } else if (const size_t tbsSize = ToBeSignedHashSize(view.SignatureType); tbsSize != 0) {
        // The driver hands the crypto service the hash and the time, whatever follows them.
        const size_t matched = FixedSignatureDataSize(view.SignatureType);
        if (size < matched) continue;
        for (const ImageSignature& signature : signatures) {
          const auto named = signature.signedData->NamedBy(data, matched);
          if (!named) continue;
          hit["kind"] = "tbs_hash";
          hit["hash"] = HexBytes(data, tbsSize);
          hit["certificate"] = CertificateNameText(X509_get_subject_name(named->certificate));
          hits.push_back(hit);
          break;
        }
      } else if (const size_t hashSize = FixedSignatureDataSize(view.SignatureType); hashSize != 0 && size >= hashSize) {
        std::vector<Bytes> candidates = recorded;
        for (const ImageSignature& signature : signatures) candidates.push_back(signature.signedData->SignedDigest());
        for (const Bytes& candidate : candidates) {
          if (candidate.size() != hashSize || std::memcmp(candidate.data(), data, hashSize) != 0) continue;
          hit["kind"] = "digest";
          hit["hash"] = HexBytes(data, hashSize);
          hits.push_back(hit);
          break;
        }
      }
    }
  }
  return hits;
}

// --- judging ---

std::string Utf8(const std::u16string& text) { return Utf8FromUtf16(text); }

std::string StatusText(EFI_STATUS status) {
  const CHAR8* text = FindStatusText(status);
  return text != nullptr ? reinterpret_cast<const char*>(text) : StatusName(status);
}

std::string Reason(const Judgement& judgement) {
  if (!EFI_ERROR(judgement.status)) {
    if (judgement.cryptoCalls == 0) return "not checked";
    return judgement.verifiedOffset ? "a signature is verified by a db certificate" : "the image's digest is listed in db";
  }
  const auto entries = DecodeExecutionInfo(judgement.executionInfo);
  const std::optional<std::string> recorded = entries ? RecordedReason(*entries) : std::nullopt;
  return recorded.value_or("the driver recorded no reason");
}

// The verdict, and for a refusal its cause, from the same explanation as verify's.
json Verdict(const MachineVariables& variables, std::span<const uint8_t> image, const Judgement& judgement) {
  const bool allowed = !EFI_ERROR(judgement.status);
  const std::optional<std::string> cause = allowed ? std::nullopt : RefusalCause(Explain(variables, image, judgement));
  return {{"allowed", allowed},
          {"status", StatusName(judgement.status)},
          {"status_text", StatusText(judgement.status)},
          {"reason", Reason(judgement)},
          {"cause", cause ? json(*cause) : json(nullptr)}};
}

std::u16string FileNameFor(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  std::u16string out;
  for (unsigned char c : name) out.push_back(c >= 0x20 && c < 0x7F && c != '\\' ? static_cast<char16_t>(c) : u'_');
  return out;
}

// An image judged before and after the update: how that changes its verdict, both verdicts, and
// the entries that hit it. A next-stage binary (an ESP file no boot entry names: a boot loader loads it)
// refused before by no dbx entry and after by one the update adds is revoked by the update: the
// loader checks the firmware's dbx too. Nothing, with error, when the driver cannot be started.
// letRunByPolicy, when given: whether the policy of its origin let it run unchecked before the update.
std::optional<json> JudgeBeforeAfter(const MachineVariables& before, const MachineVariables& after,
                                     std::span<uint8_t> image, ImageOriginChoice origin, const std::u16string& name,
                                     std::optional<RomOffsetRange> romRange, const DriverChoice& driver,
                                     const std::string& variable, const Bytes& added, bool nextStage,
                                     std::string& error, bool* letRunByPolicy = nullptr) {
  const auto judgedBefore = JudgeImage(before, image, origin, name, driver, u"n", error, true, romRange);
  const auto judgedAfter =
      judgedBefore ? JudgeImage(after, image, origin, name, driver, u"n", error, true, romRange) : std::nullopt;
  if (!judgedAfter) return std::nullopt;
  if (letRunByPolicy != nullptr) *letRunByPolicy = LetRunByOriginPolicy(before, origin, *judgedBefore);
  const bool allowedBefore = !EFI_ERROR(judgedBefore->status);
  const bool allowedAfter = !EFI_ERROR(judgedAfter->status);
  // The entries the machine had are judged the same before and after: a dbx entry that decides the
  // refusal after the update, where none decided it before, is one the update adds.
  const bool nextStageRevoked = nextStage && !allowedBefore && !allowedAfter && !judgedBefore->forbiddingEntry &&
                                judgedAfter->forbiddingEntry;
  const char* change = allowedBefore && !allowedAfter   ? "refused_after_update"
                       : nextStageRevoked                ? "next_stage_revoked"
                       : !allowedBefore && !allowedAfter ? "already_refused"
                       : !allowedBefore                  ? "allowed_after_update"
                                                         : "unaffected";
  json hits = json::array();
  if (!allowedAfter) {
    const std::vector<ImageSignature> signatures = ReadImageSignatures(image);
    // A newly refused or revoked image is hit by what the update added; one refused already by
    // anything in the dbx it would have.
    if (allowedBefore || nextStageRevoked) {
      if (variable == "dbx") hits = FindHits(added, signatures, *judgedAfter);
    } else if (after.dbx) {
      hits = FindHits(after.dbx->data, signatures, *judgedAfter);
    }
  }
  return json{{"change", change},
              {"before", Verdict(before, image, *judgedBefore)},
              {"after", Verdict(after, image, *judgedAfter)},
              {"hits", hits}};
}

// An image's name in the text: its path, and for a ROM image which one of the ROM.
std::string ImageName(const json& image) {
  std::string name = TerminalText(image["path"].get<std::string>());
  if (image.contains("rom_image")) name += " (" + image["rom_image"]["label"].get<std::string>() + ")";
  return name;
}

// An --esp must be a folder; what cannot be read under it is reported, not skipped.
void AddEsp(const std::string& esp, FoundImages* found) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(esp, code);
  if (code) throw InputError{"--esp " + esp + ": " + code.message()};
  if (!std::filesystem::is_directory(status)) throw InputError{"--esp " + esp + ": Not a directory"};
  SearchDirectory(esp, found);
}

std::string KeyFor(const std::string& path) {
  std::error_code code;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, code);
  return code ? path : canonical.string();
}

std::optional<MachineVariable>& Target(MachineVariables& variables, const std::string& name) {
  return name == "db" ? variables.db : name == "dbt" ? variables.dbt : variables.dbx;
}

std::string EntryLabel(const json& entry) {
  return entry["name"].get<std::string>() + " \"" + TerminalText(entry["description"].get<std::string>()) + "\"";
}

void PrintHits(const json& hits, std::ostream& out) {
  for (const json& hit : hits) {
    out << "    hit by: " << hit["list_type"].get<std::string>();
    const std::string kind = hit["kind"];
    if (kind == "certificate") {
      out << " certificate " << (hit["subject"].is_string() ? hit["subject"].get<std::string>() : "(unreadable)");
    } else if (kind == "tbs_hash") {
      out << " TBS hash " << hit["hash"].get<std::string>() << " of the signature's certificate "
          << hit["certificate"].get<std::string>();
    } else {
      out << " digest " << hit["hash"].get<std::string>();
    }
    out << "\n";
  }
}

// As verify writes it: a refusal by its cause, with the driver's words after it.
void PrintVerdict(const char* when, const json& verdict, std::ostream& out) {
  out << "    " << when << (verdict["allowed"].get<bool>() ? "allowed" : "refused (" + verdict["status_text"].get<std::string>() + ")")
      << ": ";
  if (verdict["cause"].is_string()) {
    out << verdict["cause"].get<std::string>() << " (\"" << verdict["reason"].get<std::string>() << "\")\n";
  } else {
    out << verdict["reason"].get<std::string>() << "\n";
  }
}

void PrintImage(const json& image, bool detail, std::ostream& out) {
  out << "  " << ImageName(image) << "\n";
  for (const json& entry : image["boot_entries"]) {
    out << "    boot entry " << EntryLabel(entry) << (entry["current"].get<bool>() ? " (booted now)" : "") << ": "
        << TerminalText(entry["file_path"].get<std::string>()) << "\n";
  }
  if (!detail) {
    PrintVerdict("before and after: ", image["after"], out);
    return;
  }
  PrintVerdict("before: ", image["before"], out);
  PrintVerdict("after:  ", image["after"], out);
  PrintHits(image["hits"], out);
}

// Everything the command reads, read before anything is printed.
struct ImpactInputs {
  Update update;
  EfivarsContents machine;
  std::optional<Bytes> kek;  // the machine's KEK, when its variables hold one
  BootEntries boot;
  FoundImages found;
  std::set<std::string> espImages;  // the images found on an --esp directory, by KeyFor
  std::vector<PciRomDevice> devices;  // with --roms
  RunRecord run;
};

// The machine's databases, boot entries and KEK, when --efivars names its variables.
void ReadMachine(const std::string& efivars, ImpactInputs* inputs) {
  if (efivars.empty()) return;
  std::string error;
  if (!ReadEfivarsDirectory(efivars, &inputs->machine, &error)) throw InputError{"--efivars: " + error};
  inputs->run.Folder("efivars", efivars);
  if (!ReadBootEntries(efivars, &inputs->boot, &error)) throw InputError{"--efivars: " + error};
  const auto kekValue = ReadGlobalVariable(efivars, "KEK", &error);
  if (!error.empty()) throw InputError{"--efivars: " + error};
  if (!kekValue) return;
  const std::string problem = SignatureListsProblem(kekValue->data(), kekValue->size(), 4);
  if (!problem.empty()) throw InputError{"--efivars: KEK: " + problem};
  inputs->kek = *kekValue;
}

// The ESPs' and the paths' images, and with --roms the PCI devices and their ROMs.
void FindImages(const ImpactOptions& options, ImpactInputs* inputs) {
  for (const std::string& esp : options.esp) {
    AddEsp(esp, &inputs->found);
    inputs->run.Folder("esp", esp);
  }
  for (const std::string& image : inputs->found.images) inputs->espImages.insert(KeyFor(image));
  for (const std::string& path : options.paths) AddImageArgument(path, &inputs->found);
  if (!options.roms) return;
  std::string error;
  if (!ReadPciRomDevices(options.sysfs, &inputs->devices, &error)) throw InputError{"--roms: " + error};
  inputs->run.Folder("sysfs", options.sysfs);
}

ImpactInputs ReadInputs(const ImpactOptions& options) {
  if (options.variable != "dbx" && options.variable != "db" && options.variable != "dbt") {
    throw InputError{"--var: \"" + options.variable + "\" is not dbx, db or dbt"};
  }
  // "--update a.auth b.auth": the second update, judged as an image, would only be refused.
  if (const std::optional<DatabaseFileAmongImages> file =
          FindDatabaseFileAmongImages(options.paths, options.optionBeforePath)) {
    throw InputError{file->path + " is " + file->what + ", not an EFI image: " +
                     (file->optionBefore == "--update" ? "impact takes one --update"
                                                       : "the update is given with --update, and impact takes one")};
  }
  ImpactInputs inputs;
  inputs.update = ReadUpdate(options.update, &inputs.run);
  ReadMachine(options.efivars, &inputs);
  FindImages(options, &inputs);
  return inputs;
}

// Whether a KEK certificate signed the update as a write to the variable name, appending or not.
bool SignedByKekFor(const Bytes& kek, const Update& update, const std::string& name) {
  return SignedFor(kek, update.authenticated, *KeyDatabaseNamed(name));
}

// The update's signature, as firmware checks an authenticated write to the variable. An update
// signed for another database is a wrong --var, not a rejected update.
json CheckSignerAgainstKek(const ImpactOptions& options, const Update& update, const std::optional<Bytes>& kek) {
  json record = {{"checked", false}, {"accepted", nullptr}, {"message", nullptr}};
  if (!options.kekCheck) {
    record["message"] = "not checked (--no-kek-check)";
    return record;
  }
  if (!kek) {
    record["message"] = "not checked: the machine's variables hold no KEK";
    return record;
  }
  record["checked"] = true;
  if (update.input.format != DatabaseInputFormat::Authenticated) {
    record["accepted"] = false;
    record["message"] = std::string("the firmware would reject this update: it is ") +
                        DatabaseInputFormatName(update.input.format) +
                        ", not signed, and only a write signed by a KEK is let through";
    return record;
  }
  if (SignedByKekFor(*kek, update, options.variable)) {
    record["accepted"] = true;
    record["message"] = "the update's signature verifies under the machine's KEK";
    return record;
  }
  for (const char* other : {"dbx", "db", "dbt"}) {
    if (other != options.variable && SignedByKekFor(*kek, update, other)) {
      throw InputError{"--update: " + options.update + " is signed for \"" + other + "\", not for \"" + options.variable +
                       "\": give --var " + other};
    }
  }
  record["accepted"] = false;
  record["message"] = "the firmware would reject this update: its signature does not verify under any KEK certificate for \"" +
                      options.variable + "\"";
  return record;
}

// The update applied to the target as an append write; the entries it adds, as signature lists.
Bytes ApplyUpdate(const ImpactOptions& options, const Update& update, std::optional<MachineVariable>& target) {
  if (!target) target = MachineVariable{SIGNATURE_DATABASE_ATTRIBUTES, {}};
  const size_t oldSize = target->data.size();
  if (!AppendNewSignatures(target->data, update.input.value)) {
    throw InputError{"--update: " + options.update + ": its signature lists do not add up"};
  }
  return Bytes(target->data.begin() + static_cast<std::ptrdiff_t>(oldSize), target->data.end());
}

json UpdateRecord(const ImpactOptions& options, const Update& update, const Bytes& added) {
  const uint64_t updateEntries = SignatureEntryCount(update.input.value);
  const uint64_t newEntries = SignatureEntryCount(added);
  json record;
  PutName(record, "path", options.update);
  record["format"] = DatabaseInputFormatName(update.input.format);
  record["variable"] = options.variable;
  record["entries"] = updateEntries;
  record["new_entries"] = newEntries;
  record["already_present"] = updateEntries - newEntries;
  record["adds"] = AddedSummary(added);
  return record;
}

// What the command found: the lists it prints, and the boot entries found on an ESP by image.
struct ImpactRecords {
  json images = json::array();  // each judged before and after
  json notRun = json::array();  // ROM images UEFI firmware does not run
  bool romPolicyUnchecked = false;  // a ROM's EFI image ran unchecked by the option-ROM policy before
  // Not judged: what could not be read and a booted entry that could not be judged make the
  // answer "may break"; an entry that points elsewhere does not.
  json notJudged = json::array();
  json broken = json::array();  // entries whose file is not there: they boot neither before nor after
  bool mayBreak = false;
  std::map<std::string, json> entriesByImage;  // boot entries found on an ESP, by image
};

// A file, folder or device's ROM that cannot be read is not judged, which leaves the answer open.
json& NotJudgedInput(const std::string& path, const std::string& reason, ImpactRecords& records) {
  json record;
  PutName(record, "path", path);
  record["reason"] = reason;
  records.notJudged.push_back(std::move(record));
  records.mayBreak = true;
  return records.notJudged.back();
}

// A boot entry's device path as the driver writes it; null when it does not hold together.
json DevicePathText(const Bytes& devicePath) {
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(devicePath.data());
  if (devicePath.empty() || !CheckDevicePathWithin(path, devicePath.size())) return nullptr;
  Firmware firmware;
  if (EFI_ERROR(firmware.StartDriver(LinkedDriver()))) return nullptr;
  CHAR16* text = RenderDevicePath(path, true);
  if (text == nullptr) return nullptr;
  json rendered = Utf8(text);
  FreePool(text);
  return rendered;
}

// Why an entry's image is not judged, and whether that makes the entry broken: a broken entry
// boots neither before nor after, so it leaves the answer as it is.
std::pair<std::string, bool> EntryProblem(const BootEntry& entry, const std::string& unreadable, bool noEsp) {
  if (!entry.problem.empty()) return {entry.problem, true};
  if (entry.filePath.empty()) {
    return {"it points elsewhere: its device path names no file (a network boot or another device)", false};
  }
  if (!unreadable.empty()) return {unreadable, false};
  if (noEsp) return {"no --esp directory to find its file in", false};
  return {"its file is on none of the --esp directories", true};
}

// Each boot entry goes with its image when an ESP directory holds its file (the image is added to
// those judged), or else is listed as not judged or broken; the booted entry is never written off
// as broken.
void PlaceBootEntries(const BootEntries& boot, const std::vector<std::string>& esps, ImpactRecords& records,
                      std::vector<std::string>& images) {
  for (const BootEntry& entry : boot.entries) {
    const bool current = boot.current && *boot.current == entry.number;
    json record = {{"name", BootVariableName(entry.number)},
                   {"number", entry.number},
                   {"description", entry.description},
                   {"file_path", entry.filePath},
                   {"device_path", DevicePathText(entry.devicePath)},
                   {"current", current}};
    std::optional<std::string> file;
    std::string unreadable;
    if (entry.problem.empty() && !entry.filePath.empty()) {
      for (const std::string& esp : esps) {
        EspLookup lookup = ResolveOnEsp(esp, entry.filePath);
        if ((file = lookup.file)) break;
        if (unreadable.empty()) unreadable = lookup.unreadable;
      }
    }
    if (file) {
      const std::string key = KeyFor(*file);
      if (!records.entriesByImage.count(key)) {
        records.entriesByImage[key] = json::array();
        images.push_back(*file);
      }
      records.entriesByImage[key].push_back(std::move(record));
      continue;
    }
    const auto [problem, brokenEntry] = EntryProblem(entry, unreadable, esps.empty());
    record["problem"] = problem;
    if (brokenEntry && !current) {
      records.broken.push_back(std::move(record));
      continue;
    }
    records.mayBreak = records.mayBreak || current || !unreadable.empty();
    records.notJudged.push_back(std::move(record));
  }
  if (boot.current && std::none_of(boot.entries.begin(), boot.entries.end(),
                                   [&](const BootEntry& entry) { return entry.number == *boot.current; })) {
    records.notJudged.push_back({{"name", BootVariableName(*boot.current)},
                                 {"number", *boot.current},
                                 {"description", ""},
                                 {"current", true},
                                 {"problem", "BootCurrent names it, but BootOrder does not list it"}});
    records.mayBreak = true;
  }
}

// What each image is judged against, and where its records go. Each judging step returns false,
// with driverError, when the driver cannot be started.
struct ImpactJudging {
  const MachineVariables& before;
  const MachineVariables& after;
  const DriverChoice& driver;
  const std::string& variable;
  const Bytes& added;
  std::ostream& err;
  ImpactRecords& records;
  const std::set<std::string>& espImages;
  std::string driverError;
};

// A ROM's EFI images, each judged as an option ROM; the ones UEFI firmware does not run are listed
// as such.
bool JudgeRom(ImpactJudging& judging, const std::string& path, std::span<const uint8_t> bytes, const json& device) {
  std::vector<RomEntry> entries;
  std::string error;
  if (!ReadRomEntries(bytes, &entries, &error)) {
    judging.err << "imagegate impact: " << TerminalText(path) << ": " << TerminalText(error) << "\n";
    NotJudgedInput(path, error, judging.records);
    return true;
  }
  for (size_t index = 0; index < entries.size(); ++index) {
    RomEntry& entry = entries[index];
    json record;
    PutName(record, "path", path);
    if (!device.is_null()) record["device"] = device;
    record["rom_image"] = {{"label", RomImageLabel(index, entry.image)}, {"fields", RomImageDescription(entry.image)}};
    if (!entry.machineMismatch.empty()) record["machine_mismatch"] = entry.machineMismatch;
    if (!entry.notRun.empty()) {
      record["reason"] = entry.notRun;
      judging.records.notRun.push_back(std::move(record));
      continue;
    }
    bool letRunByPolicy = false;
    std::optional<json> judged =
        JudgeBeforeAfter(judging.before, judging.after, entry.efiBytes, ImageOriginChoice::OptionRom, u"",
                         RomImageRange(entry.image), judging.driver, judging.variable, judging.added, false,
                         judging.driverError, &letRunByPolicy);
    if (!judged) return false;
    judging.records.romPolicyUnchecked = judging.records.romPolicyUnchecked || letRunByPolicy;
    record["boot_entries"] = json::array();
    record.update(*judged);
    judging.records.images.push_back(std::move(record));
  }
  return true;
}

bool JudgeDeviceRoms(ImpactJudging& judging, const std::vector<PciRomDevice>& devices, const std::string& sysfs) {
  for (const PciRomDevice& device : devices) {
    const std::string path = sysfs + "/bus/pci/devices/" + device.address + "/rom";
    if (!device.problem.empty()) {
      judging.err << "imagegate impact: " << TerminalText(device.problem) << "\n";
      NotJudgedInput(path, device.problem, judging.records);
    } else if (!JudgeRom(judging, path, device.rom, json(device.address))) {
      return false;
    }
  }
  return true;
}

// Each image file once, in the order found, with the boot entries that lead to it; a ROM file's
// EFI images each as an option ROM.
bool JudgeImageFiles(ImpactJudging& judging, const std::vector<std::string>& images) {
  std::map<std::string, json>& entriesByImage = judging.records.entriesByImage;
  std::map<std::string, bool> seen;
  for (const std::string& path : images) {
    const std::string key = KeyFor(path);
    if (seen[key]) continue;
    seen[key] = true;
    std::string error;
    std::optional<MappedFile> image = MappedFile::Open(path, &error);
    if (!image) {
      judging.err << "imagegate impact: " << TerminalText(path) << ": " << TerminalText(error) << "\n";
      json& record = NotJudgedInput(path, error, judging.records);
      for (const json& entry : entriesByImage[key]) record["boot_entries"].push_back(entry);
      continue;
    }
    const TruncatedFileGuard guard("imagegate impact", path, *image);
    if (LooksLikeRomFile(image->Bytes())) {
      if (!JudgeRom(judging, path, image->Bytes(), nullptr)) return false;
      continue;
    }
    const bool named = entriesByImage.count(key) != 0;
    // A binary on the ESP that no boot entry names is one a boot loader may load.
    const bool nextStage = !named && judging.espImages.count(key) != 0;
    std::optional<json> judged =
        JudgeBeforeAfter(judging.before, judging.after, image->Bytes(), ImageOriginChoice::Fixed, FileNameFor(path),
                         std::nullopt, judging.driver, judging.variable, judging.added, nextStage, judging.driverError);
    if (!judged) return false;
    json record;
    PutName(record, "path", path);
    record["boot_entries"] = named ? entriesByImage[key] : json::array();
    record.update(*judged);
    judging.records.images.push_back(std::move(record));
  }
  return true;
}

// The counts of each change, and what the update would stop that the warnings name.
struct ImpactSummary {
  size_t refusedAfter = 0, nextStageRevoked = 0, alreadyRefused = 0, allowedAfter = 0, unaffected = 0;
  bool bootedRefused = false;
  std::string bootedLabel;
  std::vector<std::string> romsRefused;  // the ROM images the update would stop
};

ImpactSummary Summarize(const json& images) {
  ImpactSummary summary;
  for (const json& record : images) {
    const std::string change = record["change"].get<std::string>();
    summary.refusedAfter += change == "refused_after_update" ? 1 : 0;
    summary.nextStageRevoked += change == "next_stage_revoked" ? 1 : 0;
    summary.alreadyRefused += change == "already_refused" ? 1 : 0;
    summary.allowedAfter += change == "allowed_after_update" ? 1 : 0;
    if (change != "refused_after_update") continue;
    if (record.contains("rom_image")) summary.romsRefused.push_back(ImageName(record));
    for (const json& entry : record["boot_entries"]) {
      if (!entry["current"].get<bool>()) continue;
      summary.bootedRefused = true;
      summary.bootedLabel = EntryLabel(entry);
    }
  }
  summary.unaffected =
      images.size() - summary.refusedAfter - summary.nextStageRevoked - summary.alreadyRefused - summary.allowedAfter;
  return summary;
}

// 1 when an image allowed today would be refused, when the update revokes a next-stage binary,
// when something left unjudged may be, or when the firmware would reject the update: a script
// must not read a write that fails as success.
int ExitStatus(const ImpactSummary& summary, const ImpactRecords& records, const json& kekRecord) {
  const bool rejected = kekRecord["accepted"] == false;
  return summary.refusedAfter != 0 || summary.nextStageRevoked != 0 || records.mayBreak || rejected ? 1 : 0;
}

json Notes(const ImpactRecords& records) {
  json notes = json::array();
  if (records.romPolicyUnchecked) notes.push_back(ROM_POLICY_UNCHECKED_NOTE);
  return notes;
}

void PrintJson(const RunRecord& run, const json& updateRecord, const json& kekRecord, const ImpactRecords& records,
               const ImpactSummary& summary, std::ostream& out) {
  json document = {{"update", updateRecord},
                   {"kek_check", kekRecord},
                   {"booted_entry_refused", summary.bootedRefused},
                   {"option_rom_refused", !summary.romsRefused.empty()},
                   {"images", records.images},
                   {"not_run", records.notRun},
                   {"not_judged", records.notJudged},
                   {"broken_boot_entries", records.broken},
                   {"notes", Notes(records)},
                   {"summary",
                    {{"images", records.images.size()},
                     {"refused_after_update", summary.refusedAfter},
                     {"next_stage_revoked", summary.nextStageRevoked},
                     {"already_refused", summary.alreadyRefused},
                     {"allowed_after_update", summary.allowedAfter},
                     {"unaffected", summary.unaffected},
                     {"not_run", records.notRun.size()},
                     {"not_judged", records.notJudged.size()},
                     {"broken_boot_entries", records.broken.size()}}}};
  out << JsonDocumentText(run, document) << "\n";
}

void PrintUpdateHead(const ImpactOptions& options, const json& updateRecord, const json& kekRecord,
                     const ImpactSummary& summary, std::ostream& text) {
  if (summary.bootedRefused) {
    text << "WARNING: " << summary.bootedLabel
         << ", the boot entry this machine booted from, would be refused after the update\n";
  }
  for (const std::string& name : summary.romsRefused) {
    text << "WARNING: " << name << " would be refused after the update: the device's UEFI driver would not run\n";
  }
  text << "Update " << TerminalText(options.update) << " (" << updateRecord["format"].get<std::string>() << ") for \""
       << options.variable << "\": " << updateRecord["entries"].get<uint64_t>()
       << (updateRecord["entries"].get<uint64_t>() == 1 ? " entry, " : " entries, ")
       << updateRecord["new_entries"].get<uint64_t>() << " not yet in it, " << updateRecord["already_present"].get<uint64_t>()
       << " already present\n";
  text << "  adds " << AddedText(updateRecord["adds"]) << "\n";
  text << "KEK check: " << kekRecord["message"].get<std::string>() << "\n";
  if (kekRecord["accepted"] == false) text << "  (the images below are judged as if the update were applied)\n";
}

void PrintChangeSection(const char* title, const std::string& change, bool detail, const json& images, std::ostream& text) {
  size_t count = 0;
  for (const json& record : images) count += record["change"] == change ? 1 : 0;
  if (count == 0) return;
  text << "\n" << title << " (" << count << "):\n";
  for (const json& record : images) {
    if (record["change"] == change) PrintImage(record, detail, text);
  }
}

void PrintUnjudged(const ImpactRecords& records, std::ostream& text) {
  if (!records.notRun.empty()) {
    text << "\nNot run by UEFI firmware (" << records.notRun.size() << "):\n";
    for (const json& image : records.notRun) {
      text << "  " << ImageName(image) << ": " << image["reason"].get<std::string>() << "\n";
    }
  }
  if (!records.notJudged.empty()) {
    text << "\nNot judged (" << records.notJudged.size() << "):\n";
    for (const json& item : records.notJudged) {
      if (item.contains("name")) {
        text << "  boot entry " << EntryLabel(item) << (item["current"].get<bool>() ? " (booted now)" : "") << ": "
             << TerminalText(item["problem"].get<std::string>()) << "\n";
      } else {
        text << "  " << TerminalText(item["path"].get<std::string>()) << ": " << TerminalText(item["reason"].get<std::string>())
             << "\n";
      }
    }
  }
  if (!records.broken.empty()) {
    text << "\nBroken boot entries, booting neither before nor after (" << records.broken.size() << "):\n";
    for (const json& entry : records.broken) {
      text << "  " << EntryLabel(entry) << ": " << TerminalText(entry["problem"].get<std::string>()) << "\n";
    }
  }
}

void PrintText(const ImpactOptions& options, const json& updateRecord, const json& kekRecord,
               const ImpactRecords& records, const ImpactSummary& summary, std::ostream& out) {
  std::ostringstream text;
  PrintUpdateHead(options, updateRecord, kekRecord, summary, text);
  PrintChangeSection("Allowed now, refused after the update", "refused_after_update", true, records.images, text);
  PrintChangeSection("Next-stage images the update revokes", "next_stage_revoked", true, records.images, text);
  PrintChangeSection("Refused already", "already_refused", true, records.images, text);
  PrintChangeSection("Refused now, allowed after the update", "allowed_after_update", true, records.images, text);
  PrintChangeSection("Unaffected, allowed before and after", "unaffected", false, records.images, text);
  PrintUnjudged(records, text);
  const size_t count = records.images.size();
  text << "\n" << count << (count == 1 ? " image: " : " images: ") << summary.refusedAfter << " refused after the update, "
       << (summary.nextStageRevoked != 0 ? std::to_string(summary.nextStageRevoked) + " next-stage revoked, " : "")
       << summary.alreadyRefused << " refused already, " << summary.allowedAfter << " allowed after the update, "
       << summary.unaffected << " unaffected";
  if (!records.notJudged.empty()) text << "; " << records.notJudged.size() << " not judged";
  text << "\n";
  out << text.str();
}

}  // namespace

int RunImpact(const ImpactOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err) {
  ImpactInputs inputs;
  json kekRecord;
  MachineVariables before;
  MachineVariables after;
  Bytes added;  // the entries the update adds, as signature lists
  json updateRecord;
  try {
    inputs = ReadInputs(options);
    kekRecord = CheckSignerAgainstKek(options, inputs.update, inputs.kek);
    before = MachineVariablesOf(inputs.machine);
    after = before;
    added = ApplyUpdate(options, inputs.update, Target(after, options.variable));
    updateRecord = UpdateRecord(options, inputs.update, added);
  } catch (const InputError& failure) {
    err << "imagegate impact: " << TerminalText(failure.message) << "\n";
    return 2;
  }

  ImpactRecords records;
  for (const UnreadablePath& path : inputs.found.unreadable) {
    err << "imagegate impact: " << TerminalText(path.path) << ": " << TerminalText(path.reason) << "\n";
    NotJudgedInput(path.path, path.reason, records);
  }
  std::vector<std::string> images = inputs.found.images;
  PlaceBootEntries(inputs.boot, options.esp, records, images);

  ImpactJudging judging{before, after, driver, options.variable, added, err, records, inputs.espImages, {}};
  if (!JudgeDeviceRoms(judging, inputs.devices, options.sysfs) || !JudgeImageFiles(judging, images)) {
    err << "imagegate impact: " << TerminalText(judging.driverError) << "\n";
    return 2;
  }
  if (records.images.empty() && records.notJudged.empty() && records.notRun.empty()) {
    err << "imagegate impact: nothing to judge: give --esp, --roms or image paths\n";
    return 2;
  }

  const ImpactSummary summary = Summarize(records.images);
  if (options.json) {
    inputs.run.Driver(ChosenDriverIdentity(driver));
    PrintJson(inputs.run, updateRecord, kekRecord, records, summary, out);
  } else {
    for (const json& note : Notes(records)) err << "imagegate impact: " << note.get<std::string>() << "\n";
    PrintText(options, updateRecord, kekRecord, records, summary, out);
  }
  return ExitStatus(summary, records, kekRecord);
}

}  // namespace imagegate
