// SPDX-License-Identifier: MIT
// Each variable is read by its efivarfs name; the databases' lists are checked as the driver
// walks them before any entry is counted, so a malformed variable is reported, not half-read.
#include "status_command.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "platform/inputs/efivars_directory.hpp"
#include "tool/text/certificate_validity.hpp"
#include "tool/text/guid_names.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/report_text.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* DATES_UNCHECKED = "firmware does not check certificate validity dates: an expired certificate still verifies";

// key: the JSON member, in the one key style of every command's output; the databases are a map
// by variable name.
struct ModeVariable {
  const char* name;
  const EFI_GUID* vendor;
  const char* key = nullptr;
};
constexpr ModeVariable MODE_VARIABLES[] = {{"SecureBoot", &EFI_GLOBAL_VARIABLE, "secure_boot"},
                                           {"SetupMode", &EFI_GLOBAL_VARIABLE, "setup_mode"},
                                           {"AuditMode", &EFI_GLOBAL_VARIABLE, "audit_mode"},
                                           {"DeployedMode", &EFI_GLOBAL_VARIABLE, "deployed_mode"}};
constexpr ModeVariable DATABASES[] = {{"PK", &EFI_GLOBAL_VARIABLE},
                                      {"KEK", &EFI_GLOBAL_VARIABLE},
                                      {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                                      {"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                                      {"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID}};

bool Fail(const std::string& reason, std::ostream& err) {
  err << "imagegate status: " << TerminalText(reason) << "; the Secure Boot state cannot be read\n";
  return false;
}

json ModeJson(const std::optional<EfivarsVariable>& variable) {
  if (!variable) return nullptr;
  return variable->data[0];
}

std::string ModeText(const std::optional<EfivarsVariable>& variable) {
  if (!variable) return "absent";
  const unsigned value = variable->data[0];
  if (value == 0) return "0 (off)";
  if (value == 1) return "1 (on)";
  return std::to_string(value) + " (neither 0 nor 1)";
}

json DatabaseJson(const EfivarsVariable& variable, std::time_t now) {
  std::map<std::string, uint64_t> counts;
  json subjects = json::array();
  json certificates = json::array();
  SignatureListWalk walk(variable.data.data(), variable.data.size());
  SignatureListView view;
  uint64_t entries = 0;
  while (walk.Next(&view)) {
    counts[GuidName(view.SignatureType)] += view.Count;
    entries += view.Count;
    if (!CompareGuid(view.SignatureType, EFI_CERT_X509_GUID)) continue;
    for (uint64_t index = 0; index < view.Count; ++index) {
      const uint64_t at = view.FirstEntryOffset + index * view.SignatureSize + sizeof(EFI_SIGNATURE_DATA);
      json certificate = CertificateValidity(variable.data.data() + at, view.SignatureSize - sizeof(EFI_SIGNATURE_DATA), now);
      subjects.push_back(certificate["subject"]);
      certificates.push_back(std::move(certificate));
    }
  }
  json types = json::object();
  for (const auto& [type, count] : counts) types[type] = count;
  return json{{"entries", entries}, {"types", types}, {"subjects", subjects}, {"certificates", certificates}};
}

// States the UEFI Specification's Secure Boot modes rule out: SetupMode is 1 exactly when no PK
// is enrolled, Secure Boot is enforced only in user or deployed mode, and deployed mode is never
// audit mode. Firmware that shows one is broken, or the directory is not one machine's.
json Inconsistencies(const json& modes, const json& databases) {
  const bool pk = !databases["PK"].is_null();
  // Keyed as the JSON document names the mode variables.
  auto on = [&modes](const char* key) { return modes.at(key) == 1; };
  auto off = [&modes](const char* key) { return modes.at(key) == 0; };
  json found = json::array();
  if (on("secure_boot") && !pk) found.push_back("SecureBoot is 1 with no PK enrolled (enforcing needs user or deployed mode, which need a PK)");
  if (on("secure_boot") && on("setup_mode")) found.push_back("SecureBoot is 1 in setup mode (SetupMode 1)");
  if (on("setup_mode") && pk) found.push_back("SetupMode is 1 although a PK is enrolled");
  if (off("setup_mode") && !pk) found.push_back("SetupMode is 0 although no PK is enrolled");
  if (on("deployed_mode") && on("audit_mode")) found.push_back("DeployedMode and AuditMode are both 1");
  return found;
}

void PrintText(const json& state, std::ostream& out) {
  out << "Secure Boot state in " << TerminalText(state["efivars"].get<std::string>()) << "\n";
  for (const json& warning : state["inconsistent"]) out << "  WARNING: " << warning.get<std::string>() << "\n";
  for (const ModeVariable& mode : MODE_VARIABLES) {
    out << "  " << mode.name << ": " << state["text"][mode.name].get<std::string>() << "\n";
  }
  for (const ModeVariable& database : DATABASES) {
    const json& value = state["databases"][database.name];
    out << "  " << database.name << ": ";
    if (value.is_null()) {
      out << "absent\n";
      continue;
    }
    const uint64_t entries = value["entries"].get<uint64_t>();
    out << entries << (entries == 1 ? " entry" : " entries");
    bool first = true;
    for (const auto& [type, count] : value["types"].items()) {
      out << (first ? " (" : ", ") << count.get<uint64_t>() << " " << type;
      first = false;
    }
    out << (first ? "" : ")") << "\n";
    for (const json& certificate : value["certificates"]) {
      out << "    " << certificate["subject"].get<std::string>();
      if (certificate.contains("not_after")) {
        out << "\n      valid " << certificate["not_before"].get<std::string>() << " to "
            << certificate["not_after"].get<std::string>();
        if (certificate["expiry"] != "valid") out << ": " << certificate["expiry"].get<std::string>();
      }
      out << "\n";
    }
  }
  out << "  (" << DATES_UNCHECKED << ")\n";
}

}  // namespace

int RunStatus(const StatusOptions& options, std::ostream& out, std::ostream& err) {
  if (const std::string problem = EfivarsDirectoryProblem(options.efivars); !problem.empty()) {
    Fail(problem, err);
    return 2;
  }
  json modes = json::object();
  json texts = json::object();
  for (const ModeVariable& mode : MODE_VARIABLES) {
    std::optional<EfivarsVariable> variable;
    std::string error;
    if (!ReadEfivarsVariable(options.efivars, mode.name, *mode.vendor, false, &variable, &error)) {
      Fail(error, err);
      return 2;
    }
    if (variable && variable->data.size() != 1) {
      Fail(options.efivars + "/" + EfivarsFileName(mode.name, *mode.vendor) + ": " +
               std::to_string(variable->data.size()) + " data bytes where a mode variable has one",
           err);
      return 2;
    }
    modes[mode.key] = ModeJson(variable);
    texts[mode.name] = ModeText(variable);
  }
  json databases = json::object();
  for (const ModeVariable& database : DATABASES) {
    std::optional<EfivarsVariable> variable;
    std::string error;
    if (!ReadEfivarsVariable(options.efivars, database.name, *database.vendor, true, &variable, &error)) {
      Fail(error, err);
      return 2;
    }
    databases[database.name] = variable ? DatabaseJson(*variable, options.now) : json(nullptr);
  }
  const json inconsistent = Inconsistencies(modes, databases);
  if (options.json) {
    json document;
    PutName(document, "efivars", options.efivars);
    for (const auto& [name, value] : modes.items()) document[name] = value;
    document["databases"] = databases;
    document["inconsistent"] = inconsistent;
    document["certificate_dates"] = DATES_UNCHECKED;
    RunRecord run;
    run.Folder("efivars", options.efivars);
    out << JsonDocumentText(run, document) << "\n";
  } else {
    std::ostringstream text;
    PrintText(json{{"efivars", options.efivars}, {"text", texts}, {"databases", databases}, {"inconsistent", inconsistent}},
              text);
    out << text.str();
  }
  return 0;
}

}  // namespace imagegate
