// SPDX-License-Identifier: MIT
#include "machine_plan.hpp"

#include <filesystem>
#include <set>

#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/variable_attributes.hpp"
#include "platform/inputs/authenticated_write.hpp"
#include "platform/inputs/hex_text.hpp"
#include "tool/judging/machine_variables.hpp"
#include "platform/inputs/signature_list_append.hpp"
#include "tool/text/certificate_validity.hpp"
#include "tool/text/guid_names.hpp"
#include "tool/text/report_text.hpp"
#include "tool/text/update_signer.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

// What the driver reads: the machine's own variables, with the key databases as the steps so far
// have left them.
MachineVariables DriverVariables(const SecureBootState& keys, const EfivarsContents& enforcement) {
  MachineVariables variables = MachineVariablesOf(enforcement);
  variables.db = FromEfivars(keys.db);
  variables.dbx = FromEfivars(keys.dbx);
  variables.dbt = FromEfivars(keys.dbt);
  return variables;
}

// "setup" (the firmware checks no write: the platform's rule), "secure_boot_off" (the driver lets
// every image run unchecked, by its own reading of SecureBoot) or "user".
const char* Mode(const MachineFolder& machine) {
  std::string why;
  if (InSetupMode(machine.keys, &why)) return "setup";
  return DriverTakesSecureBootOff(MachineVariablesOf(machine.enforcement)) ? "secure_boot_off" : "user";
}

json Sizes(const SecureBootState& keys, uint64_t* total) {
  json sizes = json::object();
  *total = 0;
  const std::pair<const char*, const std::optional<EfivarsVariable>*> variables[] = {
      {"PK", &keys.pk}, {"KEK", &keys.kek}, {"db", &keys.db}, {"dbx", &keys.dbx}, {"dbt", &keys.dbt}};
  for (const auto& [name, variable] : variables) {
    const uint64_t size = *variable ? (*variable)->data.size() : 0;
    sizes[name] = size;
    *total += size;
  }
  return sizes;
}

// The entry of the lists whose EFI_SIGNATURE_DATA lies at offset, for a person: its type, and a
// digest's hex or a certificate's subject.
json EntryRecord(const std::optional<EfivarsVariable>& variable, const VerifiedEntryTableRecord& record,
                 const char* database) {
  json entry = {{"offset", record.Offset}, {"type", nullptr}, {"subject", nullptr},
                {"text", std::string(database) + " entry at offset " + HexText(record.Offset)}};
  if (!variable) return entry;
  const std::vector<uint8_t>& lists = variable->data;
  SignatureListWalk walk(lists.data(), lists.size());
  SignatureListView view;
  while (walk.Next(&view)) {
    const uint64_t end = view.FirstEntryOffset + view.Count * view.SignatureSize;
    if (record.Offset < view.FirstEntryOffset || record.Offset >= end) continue;
    if ((record.Offset - view.FirstEntryOffset) % view.SignatureSize != 0) break;
    const uint8_t* data = lists.data() + record.Offset + sizeof(EFI_GUID);
    const size_t size = view.SignatureSize - sizeof(EFI_GUID);
    entry["type"] = GuidName(view.SignatureType);
    std::string what;
    if (CompareGuid(view.SignatureType, EFI_CERT_X509_GUID)) {
      const std::optional<std::string> subject = CertificateSubject(data, size);
      if (subject) entry["subject"] = *subject;
      what = subject ? *subject : "an unreadable certificate";
    } else {
      what = GuidName(view.SignatureType) + " " + HexBytes(data, size);
    }
    entry["text"] = what + " (" + database + " entry at offset " + HexText(record.Offset) + ")";
    break;
  }
  return entry;
}

// One judged image of a step: a file, or an image of a ROM file.
struct JudgedImage {
  const MachineFile* file;
  ImageVerdict verdict;
  std::string sha256;
};

json ImageRecord(const JudgedImage& image, const SecureBootState& keys, const char* change) {
  json entries = json::array();
  for (const BootReference& entry : image.file->bootEntries) entries.push_back(entry.name);
  const ImageVerdict& verdict = image.verdict;
  json record = {{"image", image.file->path}, {"sha256", image.sha256}};
  if (image.file->rom) record["rom_image"] = verdict.romImage;
  record["boot_entries"] = entries;
  record["next_stage"] = !image.file->rom && image.file->bootEntries.empty();
  record["verdict"] = !verdict.notRun.empty() ? "not_run" : verdict.allowed ? "allowed" : "refused";
  record["status"] = verdict.status;
  record["verified_by"] = verdict.verifiedBy ? EntryRecord(keys.db, *verdict.verifiedBy, "db") : json(nullptr);
  record["refused_by"] = verdict.refusedBy ? EntryRecord(keys.dbx, *verdict.refusedBy, "dbx") : json(nullptr);
  record["change"] = change == nullptr ? json(nullptr) : json(change);
  return record;
}

std::string ImageText(const JudgedImage& image) {
  return image.file->path + (image.file->rom ? " (" + image.verdict.romImage + ")" : "");
}

// One file's images judged under variables; nothing, with error, as Judge gives it.
std::optional<std::vector<JudgedImage>> JudgeFileUnder(const MachineFolder& machine, const MachineFile& file,
                                                       const MachineVariables& variables,
                                                       const Sha256Digest& variablesDigest, JudgementCache& cache,
                                                       FileDigests& digests, std::string* error) {
  const std::string path = (std::filesystem::path(machine.folder) / file.path).string();
  const std::optional<Sha256Digest> digest = digests.Of(path, error);
  if (!digest) return std::nullopt;
  const std::optional<FileVerdicts> verdicts = cache.Judge(variables, variablesDigest, path, *digest, file.rom, error);
  if (!verdicts) return std::nullopt;
  if (!verdicts->error.empty()) {
    *error = file.path + ": " + verdicts->error;
    return std::nullopt;
  }
  std::vector<JudgedImage> images;
  for (const ImageVerdict& verdict : verdicts->images) images.push_back({&file, verdict, HexBytes(digest->data(), digest->size())});
  return images;
}

// Every image of the machine judged under its state.
std::optional<std::vector<JudgedImage>> JudgeAll(const MachineFolder& machine, const SecureBootState& keys,
                                                 JudgementCache& cache, FileDigests& digests, std::string* error) {
  const MachineVariables variables = DriverVariables(keys, machine.enforcement);
  const Sha256Digest variablesDigest = VariablesDigest(variables);
  std::vector<JudgedImage> images;
  for (const MachineFile& file : machine.files) {
    auto judged = JudgeFileUnder(machine, file, variables, variablesDigest, cache, digests, error);
    if (!judged) return std::nullopt;
    images.insert(images.end(), judged->begin(), judged->end());
  }
  return images;
}

// The images allowed under the final state that the driver would refuse with their verifying db
// entry taken out, when that entry's certificate has expired or expires within a year of now:
// they should move to a newer CA before it goes.
bool UpdateFirstFindings(const MachineFolder& machine, const SecureBootState& keys,
                         const std::vector<JudgedImage>& images, std::time_t now, JudgementCache& cache,
                         FileDigests& digests, json& findings, std::string* error) {
  for (const JudgedImage& image : images) {
    if (!image.verdict.allowed || !image.verdict.verifiedBy || !keys.db) continue;
    const VerifiedEntryTableRecord entry = *image.verdict.verifiedBy;
    const std::vector<uint8_t>& db = keys.db->data;
    if (entry.Size <= sizeof(EFI_GUID) || entry.Offset > db.size() || entry.Size > db.size() - entry.Offset) continue;
    const json validity = CertificateValidity(db.data() + entry.Offset + sizeof(EFI_GUID), entry.Size - sizeof(EFI_GUID), now);
    if (validity["expiry"] != "expired" && validity["expiry"] != "expires within a year") continue;
    const std::optional<std::vector<uint8_t>> without = SignaturesWithoutEntry(db, entry.Offset);
    if (!without) continue;
    SecureBootState reduced = keys;
    reduced.db->data = *without;
    const MachineVariables variables = DriverVariables(reduced, machine.enforcement);
    const auto judged = JudgeFileUnder(machine, *image.file, variables, VariablesDigest(variables), cache, digests, error);
    if (!judged) return false;
    for (const JudgedImage& again : *judged) {
      if (again.verdict.romImage != image.verdict.romImage || again.verdict.allowed) continue;
      const std::string subject = validity["subject"];
      const std::string notAfter = validity["not_after"];
      findings.push_back({{"kind", "update_first"}, {"severity", "advice"}, {"step", nullptr},
                          {"image", image.file->path},
                          {"entry", {{"variable", "db"}, {"offset", entry.Offset}, {"subject", subject}, {"not_after", notAfter},
                                     {"expiry", validity["expiry"]}}},
                          {"text", ImageText(image) + " is verified only by " + subject + " (" +
                                       validity["expiry"].get<std::string>() + ", " + notAfter.substr(0, 10) + ")"}});
    }
  }
  return true;
}

// An image allowed before and refused now, or a next-stage binary (one its boot loader checks
// against dbx too) that no dbx entry refused before and one does now.
bool NewlyRefused(const JudgedImage& before, const JudgedImage& now) {
  if (!before.verdict.notRun.empty()) return false;
  if (before.verdict.allowed) return !now.verdict.allowed;
  const bool nextStage = !now.file->rom && now.file->bootEntries.empty();
  return nextStage && !now.verdict.allowed && !before.verdict.refusedBy && now.verdict.refusedBy;
}

const char* Change(const JudgedImage& before, const JudgedImage& now) {
  if (NewlyRefused(before, now)) return "newly_refused";
  if (!before.verdict.allowed && now.verdict.allowed) return "newly_allowed";
  return "unchanged";
}


// The findings for the images a step stops, the entry that hits each as the driver recorded it.
void StopFindings(int number, const char* variable, const std::vector<JudgedImage>& before,
                  const std::vector<JudgedImage>& now, const SecureBootState& keys, json& findings) {
  for (size_t index = 0; index < now.size(); ++index) {
    if (!NewlyRefused(before[index], now[index])) continue;
    const JudgedImage& image = now[index];
    const json hit = image.verdict.refusedBy ? EntryRecord(keys.dbx, *image.verdict.refusedBy, "dbx") : json(nullptr);
    const std::string by = hit.is_null() ? " (refused: " + image.verdict.status + ")" : ": " + hit["text"].get<std::string>();
    const std::string head = "step " + std::to_string(number) + " (" + variable + ") ";
    if (image.file->rom) {
      findings.push_back({{"kind", "option_rom_at_risk"}, {"severity", "risk"}, {"step", number},
                          {"image", image.file->path}, {"rom_image", image.verdict.romImage}, {"hit_by", hit},
                          {"text", head + "stops option ROM " + ImageText(image) + by}});
    } else if (image.file->bootEntries.empty()) {
      findings.push_back({{"kind", "stops_binary"}, {"severity", "risk"}, {"step", number},
                          {"image", image.file->path}, {"next_stage", true}, {"hit_by", hit},
                          {"text", head + "stops binary " + image.file->path + by}});
    }
    for (const BootReference& entry : image.file->bootEntries) {
      findings.push_back({{"kind", "stops_boot_entry"}, {"severity", "risk"}, {"step", number}, {"entry", entry.name},
                          {"description", entry.description}, {"image", image.file->path}, {"hit_by", hit},
                          {"text", head + "stops boot entry " + entry.name + " (" + entry.description + ", " +
                                       entry.filePath + ")" + by}});
    }
  }
}

// For a step the firmware refused: the step of the plan whose KEK certificates would let its
// signature verify, or nothing. A KEK update needs the PK, which no step of a plan writes.
json UnblockedBy(const PlanStep& blocked, const SecureBootState& keys, const std::vector<PlanStep>& steps) {
  if (blocked.target == KeyDatabase::KEK) return nullptr;
  for (const PlanStep& step : steps) {
    if (step.target != KeyDatabase::KEK || step.number == blocked.number) continue;
    std::vector<uint8_t> lists = keys.kek ? keys.kek->data : std::vector<uint8_t>{};
    lists.insert(lists.end(), step.update.payload.begin(), step.update.payload.end());
    if (SignedFor(lists, blocked.update, blocked.target)) return step.number;
  }
  return nullptr;
}

// Each entry of the lists as its type, size and data (its owner left out): the same revocation
// whoever owns it.
std::set<std::vector<uint8_t>> EntriesOf(const std::optional<EfivarsVariable>& variable) {
  std::set<std::vector<uint8_t>> entries;
  if (!variable) return entries;
  const std::vector<uint8_t>& lists = variable->data;
  SignatureListWalk walk(lists.data(), lists.size());
  SignatureListView view;
  while (walk.Next(&view)) {
    for (uint64_t index = 0; index < view.Count; ++index) {
      const uint8_t* at = lists.data() + view.FirstEntryOffset + index * view.SignatureSize;
      std::vector<uint8_t> entry(reinterpret_cast<const uint8_t*>(&view.SignatureType),
                                 reinterpret_cast<const uint8_t*>(&view.SignatureType) + sizeof(EFI_GUID));
      entry.insert(entry.end(), at + sizeof(EFI_GUID), at + view.SignatureSize);
      entries.insert(std::move(entry));
    }
  }
  return entries;
}

// What a reset to the firmware's defaults would leave after the plan: the images allowed after the
// last step that the defaults refuse, and the dbx entries the plan added that dbxDefault lacks.
bool FactoryResetFinding(const MachineFolder& machine, const SecureBootState& before, const SecureBootState& after,
                         const std::vector<JudgedImage>& images, JudgementCache& cache, FileDigests& digests,
                         json& findings, std::string* error) {
  SecureBootState reset = *machine.defaults;
  reset.dbt = after.dbt;
  const auto judged = JudgeAll(machine, reset, cache, digests, error);
  if (!judged) return false;
  json refused = json::array();
  for (size_t index = 0; index < images.size(); ++index) {
    if (images[index].verdict.allowed && !(*judged)[index].verdict.allowed) refused.push_back(ImageText(images[index]));
  }
  const std::set<std::vector<uint8_t>> had = EntriesOf(before.dbx);
  const std::set<std::vector<uint8_t>> defaults = EntriesOf(reset.dbx);
  uint64_t undone = 0;
  for (const std::vector<uint8_t>& entry : EntriesOf(after.dbx)) undone += !had.count(entry) && !defaults.count(entry);
  if (refused.empty() && undone == 0) return true;
  std::string text = "a reset to the firmware's defaults would undo the plan:";
  if (!refused.empty()) {
    text += " it would refuse";
    for (size_t index = 0; index < refused.size(); ++index) {
      text += (index == 0 ? " " : ", ") + refused[index].get<std::string>();
    }
    text += undone != 0 ? ";" : "";
  }
  if (undone != 0) text += " " + std::to_string(undone) + " dbx entries the plan added are not in dbxDefault";
  findings.push_back({{"kind", "factory_reset"}, {"severity", "advice"}, {"step", nullptr}, {"text", text},
                      {"images_refused_after_reset", refused}, {"revocations_undone", undone}});
  return true;
}

std::string KeyHolder(KeyDatabase target) { return target == KeyDatabase::KEK ? "a PK" : "a KEK"; }

}  // namespace

json UnreadableMachine(const std::string& folder, const std::string& error) {
  std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  return {{"name", path.filename().string()}, {"folder", folder}, {"host", nullptr}, {"mode", nullptr},
          {"classification", "unreadable"}, {"error", error}, {"findings", json::array()},
          {"steps", json::array()}, {"before", nullptr}};
}

std::optional<json> PlanMachine(const MachineFolder& machine, const std::vector<PlanStep>& steps,
                                const PlanSettings& settings, JudgementCache& cache, FileDigests& digests,
                                std::string* error) {
  const std::string mode = Mode(machine);
  const bool enforcing = mode == "user";
  json findings = json::array();
  if (mode == "setup") {
    findings.push_back({{"kind", "not_enforcing"}, {"severity", "advice"}, {"step", nullptr},
                        {"text", "setup mode: nothing it boots is checked and updates need no signature"}});
  } else if (mode == "secure_boot_off") {
    findings.push_back({{"kind", "not_enforcing"}, {"severity", "advice"}, {"step", nullptr},
                        {"text", "Secure Boot is off: nothing it boots is checked"}});
  }
  SecureBootState keys = machine.keys;
  std::vector<JudgedImage> previous;
  if (enforcing) {
    auto judged = JudgeAll(machine, keys, cache, digests, error);
    if (!judged) return std::nullopt;
    previous = std::move(*judged);
  }
  uint64_t total = 0;
  json before = {{"sizes", Sizes(keys, &total)}, {"total", total}, {"images", json::array()}};
  before["over_budget"] = settings.nvBudget && total > *settings.nvBudget;
  for (const JudgedImage& image : previous) before["images"].push_back(ImageRecord(image, keys, nullptr));
  bool overBudget = before["over_budget"].get<bool>();
  if (overBudget) {
    findings.push_back({{"kind", "over_nv_budget"}, {"severity", "risk"}, {"step", nullptr}, {"total", total},
                        {"budget", *settings.nvBudget},
                        {"text", "before the plan, the Secure Boot variables hold " + std::to_string(total) +
                                     " bytes, more than the budget of " + std::to_string(*settings.nvBudget)}});
  }

  json stepRecords = json::array();
  for (const PlanStep& step : steps) {
    const char* variable = KeyDatabaseName(step.target);
    const AuthenticatedWrite write = WriteAuthenticated(keys, step.update, step.target);
    const json signer = UpdateSignerRecord(step.update);
    const std::string signerText = signer.is_object() ? signer["subject"].get<std::string>() + " (issued by " +
                                                             signer["issuer"].get<std::string>() + ")"
                                                       : "no certificate it carries";
    json record = {{"step", step.number}};
    if (!write.record.accepted) {
      record["result"] = "blocked";
      const json unblockedBy = UnblockedBy(step, keys, steps);
      std::string text = "blocked at step " + std::to_string(step.number) + " (" + variable + "): the update is signed by " +
                         signerText + ", not by " + KeyHolder(step.target) + " this machine holds";
      if (unblockedBy.is_number()) {
        const int other = unblockedBy.get<int>();
        // An earlier KEK step that adds the key was refused, or the key would be here. A later one
        // is judged now: no step writes the PK that decides it.
        const bool otherBlocked =
            other < step.number || !WriteAuthenticated(keys, steps[other - 1].update, KeyDatabase::KEK).record.accepted;
        text += otherBlocked ? "; step " + std::to_string(other) + " would add its key, but is blocked here"
                             : "; step " + std::to_string(other) + " adds its key: put step " + std::to_string(other) +
                                   " first";
      }
      findings.push_back({{"kind", "blocked"}, {"severity", "risk"}, {"step", step.number}, {"variable", variable},
                          {"text", text}, {"signer", signer.is_object() ? signer["subject"] : json(nullptr)},
                          {"unblocked_by", unblockedBy}});
    } else {
      record["result"] = write.record.alreadyPresent == write.record.entries ? "nothing_new" : "applied";
      keys = write.after;
    }
    record["signer"] = signer.is_object() ? signer["subject"] : json(nullptr);
    record["reason"] = write.record.reason;
    record["sizes"] = Sizes(keys, &total);
    record["total"] = total;
    const bool over = settings.nvBudget && total > *settings.nvBudget;
    record["over_budget"] = over;
    if (over && !overBudget) {
      findings.push_back({{"kind", "over_nv_budget"}, {"severity", "risk"}, {"step", step.number}, {"total", total},
                          {"budget", *settings.nvBudget},
                          {"text", "after step " + std::to_string(step.number) + " (" + variable +
                                       ") the Secure Boot variables hold " + std::to_string(total) +
                                       " bytes, more than the budget of " + std::to_string(*settings.nvBudget)}});
    }
    overBudget = overBudget || over;
    record["images"] = json::array();
    if (enforcing) {
      auto judged = JudgeAll(machine, keys, cache, digests, error);
      if (!judged) return std::nullopt;
      StopFindings(step.number, variable, previous, *judged, keys, findings);
      for (size_t index = 0; index < judged->size(); ++index) {
        record["images"].push_back(ImageRecord((*judged)[index], keys, Change(previous[index], (*judged)[index])));
      }
      previous = std::move(*judged);
    }
    stepRecords.push_back(std::move(record));
  }

  if (enforcing && !UpdateFirstFindings(machine, keys, previous, settings.now, cache, digests, findings, error)) {
    return std::nullopt;
  }
  if (enforcing && machine.defaults &&
      !FactoryResetFinding(machine, machine.keys, keys, previous, cache, digests, findings, error)) {
    return std::nullopt;
  }
  bool risk = false;
  for (const json& finding : findings) risk = risk || finding["severity"] == "risk";
  return json{{"name", machine.name},
              {"folder", machine.folder},
              {"host", machine.host ? json(*machine.host) : json(nullptr)},
              {"mode", mode},
              {"classification", risk ? "at_risk" : "safe"},
              {"error", nullptr},
              {"findings", std::move(findings)},
              {"steps", std::move(stepRecords)},
              {"before", std::move(before)}};
}

}  // namespace imagegate
