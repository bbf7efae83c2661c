// SPDX-License-Identifier: MIT
// Reads the machine and the update, asks the platform's authenticated write what the firmware
// would do, and only for an accepted write makes the new folder. The text is written from the
// JSON record, so the two cannot disagree.
#include "apply_command.hpp"

#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "driver/include/guids.hpp"
#include "platform/inputs/authenticated_write.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "platform/inputs/secure_boot_files.hpp"
#include "tool/text/update_signer.hpp"
#include "tool/io/efivars_copy.hpp"
#include "tool/text/added_entries.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/report_text.hpp"
#include "tool/text/run_record.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

struct InputError {
  std::string message;
};

json SubjectOf(const std::vector<uint8_t>& der) {
  const std::optional<std::string> subject = CertificateSubject(der.data(), der.size());
  return subject ? json(*subject) : json(nullptr);
}

// Without --var, the one database whose key verifies the update's signature.
KeyDatabase ChooseTarget(const ApplyOptions& options, const SecureBootState& state, const AuthenticatedUpdate& update) {
  if (!options.variable.empty()) {
    const std::optional<KeyDatabase> named = KeyDatabaseNamed(options.variable);
    if (!named) throw InputError{"--var: \"" + options.variable + "\" is not KEK, db, dbx or dbt"};
    return *named;
  }
  const std::vector<KeyDatabase> targets = TargetsSignedFor(state, update);
  if (targets.size() == 1) return targets.front();
  std::string message = "--update: " + options.update + ": ";
  if (targets.empty()) {
    message += "its signature verifies for none of KEK (under the machine's PK), db, dbx and dbt (under its KEK)";
    const json signer = UpdateSignerRecord(update);
    if (signer.is_object()) message += "; it is signed by " + signer["subject"].get<std::string>() + ", issued by " +
                                       signer["issuer"].get<std::string>();
  } else {
    message += "its signature verifies for more than one variable";
  }
  throw InputError{message + ": give --var KEK, db, dbx or dbt"};
}

json WriteRecord(const ApplyOptions& options, KeyDatabase target, const AuthenticatedUpdate& update,
                 const AuthenticatedWriteRecord& record) {
  json document;
  PutName(document, "update", options.update);
  document["variable"] = KeyDatabaseName(target);
  document["signed"] = !update.authentication.empty();
  document["accepted"] = record.accepted;
  document["reason"] = record.reason;
  document["setup_mode"] = record.setupMode;
  document["key"] = record.signer.empty() ? json(nullptr) : json(record.key);
  document["key_certificate"] = record.signer.empty() ? json(nullptr) : SubjectOf(record.signer);
  document["update_signer"] = UpdateSignerRecord(update);
  if (record.accepted) {
    document["write"] = record.append ? "append" : "replace";
    document["timestamp_check"] = record.timestampCheck.empty() ? json(nullptr) : json(record.timestampCheck);
    document["entries"] = record.entries;
    document["added"] = record.entries - record.alreadyPresent;
    document["already_present"] = record.alreadyPresent;
    document["adds"] = AddedSummary(record.added);
    PutName(document, "out", options.out);
  }
  return document;
}

void PrintText(const json& document, std::ostream& out) {
  out << "Update " << TerminalText(document["update"].get<std::string>()) << " for \""
      << document["variable"].get<std::string>() << "\": ";
  if (!document["accepted"].get<bool>()) {
    out << "refused: " << document["reason"].get<std::string>() << "\n";
    if (document["update_signer"].is_object()) {
      out << "  signed by " << document["update_signer"]["subject"].get<std::string>() << ", issued by "
          << document["update_signer"]["issuer"].get<std::string>() << "\n";
    }
    out << "Nothing written.\n";
    return;
  }
  if (document["key"].is_string()) {
    out << "accepted under the " << document["key"].get<std::string>() << " certificate "
        << (document["key_certificate"].is_string() ? document["key_certificate"].get<std::string>() : "(unreadable)") << "\n";
  } else {
    out << document["reason"].get<std::string>() << "\n";
  }
  out << "  " << document["write"].get<std::string>() << " write: added " << AddedText(document["adds"]) << ", "
      << document["already_present"].get<uint64_t>() << " already present\n";
  if (document["timestamp_check"].is_string()) out << "  timestamp " << document["timestamp_check"].get<std::string>() << "\n";
  out << "Wrote " << TerminalText(document["out"].get<std::string>()) << "\n";
}

}  // namespace

int RunApply(const ApplyOptions& options, std::ostream& out, std::ostream& err) {
  SecureBootState state;
  AuthenticatedUpdate update;
  KeyDatabase target;
  try {
    std::string error;
    if (!ReadSecureBootState(options.efivars, &state, &error)) throw InputError{"--efivars: " + error};
    if (!ReadAuthenticatedUpdate(options.update, &update, &error)) throw InputError{"--update: " + error};
    if (const std::string problem = EfivarsCopyTargetProblem(options.out); !problem.empty()) {
      throw InputError{"--out: " + problem};
    }
    target = ChooseTarget(options, state, update);
  } catch (const InputError& failure) {
    err << "imagegate apply: " << TerminalText(failure.message) << "\n";
    return 2;
  }

  const AuthenticatedWrite write = WriteAuthenticated(state, update, target);
  const json document = WriteRecord(options, target, update, write.record);
  if (write.record.accepted) {
    const EfivarsVariable& value = *StateVariable(write.after, target);
    const EFI_GUID& vendor = target == KeyDatabase::KEK ? EFI_GLOBAL_VARIABLE : EFI_IMAGE_SECURITY_DATABASE_GUID;
    std::string error;
    if (!WriteEfivarsCopy(options.efivars, options.out, EfivarsFileName(KeyDatabaseName(target), vendor), value.attributes,
                          value.data, &error)) {
      err << "imagegate apply: --out: " << TerminalText(error) << "\n";
      return 2;
    }
  }
  if (options.json) {
    RunRecord run;
    run.Folder("efivars", options.efivars);
    // The update's authentication and payload are its file's bytes, back to back, as read.
    std::vector<uint8_t> updateBytes = update.authentication;
    updateBytes.insert(updateBytes.end(), update.payload.begin(), update.payload.end());
    run.File("update", options.update, updateBytes);
    out << JsonDocumentText(run, document) << "\n";
  } else {
    PrintText(document, out);
  }
  return write.record.accepted ? 0 : 1;
}

}  // namespace imagegate
