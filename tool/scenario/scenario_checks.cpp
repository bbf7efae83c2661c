// SPDX-License-Identifier: MIT
// Per-kind checks of scenario steps: the members each kind reads, the expectations its run can
// fail, and the values those expectations may hold.
#include "scenario_checks.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "driver/include/image_execution_info.hpp"
#include "tool/judging/recorded_reason.hpp"
#include "tool/text/status_names.hpp"

namespace imagegate {

namespace {

using json = nlohmann::json;

// What the driver may cause on any step that runs driver code; compared with what was seen.
const std::vector<std::string> EffectExpectations = {"actions",      "measurements", "console", "connect_policy_queries",
                                                     "status_codes", "db_appended",  "halt"};

struct StepKind {
  const char* name;
  std::vector<std::string> members;       // besides "do", "say" and "expect"
  std::vector<std::string> expectations;  // besides the effects, when runsDriver
  bool runsDriver;                        // false: nothing the driver does can happen in the step
};

// A status is expected only where the engine has one that varies, a verdict only for a request,
// and the deferred list only where it is read.
const StepKind StepKinds[] = {
    {"load", {"device", "volume", "file", "boot_option"}, {"status", "allowed", "verifying_db_entry"}, true},
    {"authenticate-state", {"device", "volume", "file", "authentication_status"}, {"status", "allowed", "verifying_db_entry"}, true},
    {"verification-ready", {}, {"status"}, true},
    {"end-of-dxe", {}, {}, true},
    {"ready-to-lock", {}, {}, true},
    {"ready-to-boot", {}, {}, true},
    {"install-volume", {"volume"}, {}, true},
    {"deferred-images", {}, {"deferred"}, true},
    {"set-variables", {"variables"}, {}, false},
    {"keys", {"keys"}, {}, false},
};

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Spelt as the report spells what the driver records: each action code, alone or with
// EFI_IMAGE_EXECUTION_INITIALIZED.
bool IsActionName(const json& value) {
  if (!value.is_string()) return false;
  for (uint32_t code = EFI_IMAGE_EXECUTION_AUTH_UNTESTED; code <= EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND; ++code) {
    if (value == ActionName(code) || value == ActionName(code | EFI_IMAGE_EXECUTION_INITIALIZED)) return true;
  }
  return false;
}

bool IsArrayOf(const json& value, bool (*each)(const json&)) {
  return value.is_array() && std::all_of(value.begin(), value.end(), each);
}

bool IsMeasurementKind(const json& value) { return value == "image" || value == "partition-table"; }
bool IsString(const json& value) { return value.is_string(); }

bool HasOnly(const json& object, const std::set<std::string>& names) {
  if (!object.is_object()) return false;
  for (const auto& item : object.items()) {
    if (names.count(item.key()) == 0) return false;
  }
  return true;
}

bool IsDeferredEntry(const json& value) {
  return HasOnly(value, {"device_path", "boot_option"}) && value.contains("device_path") && value["device_path"].is_string() &&
         value.contains("boot_option") && value["boot_option"].is_boolean();
}

// The value an expectation may hold, as its documentation lists it; empty when it is fine.
std::string ValueProblem(const std::string& key, const json& value, const ScenarioServices& services) {
  if (key == "status") return value.is_string() && IsStatusName(value.get<std::string>()) ? "" : "a status name such as \"EFI_ACCESS_DENIED\"";
  if (key == "allowed" || key == "halt") return value.is_boolean() ? "" : "true or false";
  if (key == "actions") return IsArrayOf(value, IsActionName) ? "" : "an array of EFI_IMAGE_EXECUTION_ action names";
  if (key == "measurements") {
    if (!services.measurement) return "compared with a measurement service, and the platform has none (\"services\": {\"measurement\": false})";
    return IsArrayOf(value, IsMeasurementKind) ? "" : "an array of \"image\" and \"partition-table\"";
  }
  if (key == "connect_policy_queries") {
    if (!services.connectPolicy) return "compared with a connect-policy service, and the platform has none (\"services\": {\"connect_policy\": ...})";
    return value.is_number_unsigned() ? "" : "a count";
  }
  if (key == "status_codes") return value.is_number_unsigned() ? "" : "a count";
  if (key == "console") return value.is_string() ? "" : "a string";
  if (key == "db_appended") return IsArrayOf(value, IsString) ? "" : "an array of subjects or list types";
  if (key == "deferred") return IsArrayOf(value, IsDeferredEntry) ? "" : "an array of {\"device_path\": TEXT, \"boot_option\": BOOL}";
  if (key == "verifying_db_entry") {
    const bool fine = value.is_null() || (HasOnly(value, {"offset", "size", "subject"}) && value.contains("offset") &&
                                          value["offset"].is_number_unsigned() && value.contains("size") &&
                                          value["size"].is_number_unsigned() &&
                                          (!value.contains("subject") || value["subject"].is_string()));
    return fine ? "" : "null or {\"offset\": N, \"size\": N, \"subject\": TEXT}";
  }
  return "";
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

std::string CheckExpect(const StepKind& kind, const json& expect, const ScenarioServices& services, const std::string& what) {
  if (!expect.is_object()) return what + ": \"expect\" must be an object";
  std::vector<std::string> allowed = kind.expectations;
  if (kind.runsDriver) allowed.insert(allowed.end(), EffectExpectations.begin(), EffectExpectations.end());
  for (const auto& [key, value] : expect.items()) {
    if (!Contains(allowed, key)) {
      const bool known = Contains(EffectExpectations, key) || key == "status" || key == "allowed" ||
                         key == "verifying_db_entry" || key == "deferred";
      if (!known) return what + ": unknown expectation \"" + key + "\"";
      return what + ": the expectation \"" + key + "\" cannot fail on this step (it takes: " + Listed(allowed) + ")";
    }
    const std::string problem = ValueProblem(key, value, services);
    if (!problem.empty()) return what + ": the expectation \"" + key + "\" is " + problem + ", not " + value.dump();
  }
  return "";
}

std::string CheckSay(const json& say, const std::string& what) {
  if (say.is_string()) return "";
  if (HasOnly(say, {"section", "why"}) && std::all_of(say.begin(), say.end(), [](const json& v) { return v.is_string(); })) return "";
  return what + ": \"say\" is a string or {\"section\": TEXT, \"why\": TEXT}";
}

}  // namespace

std::string CheckScenarioSteps(const nlohmann::json& steps, const ScenarioServices& services) {
  if (!steps.is_array()) return "\"steps\" must be an array";
  size_t number = 0;
  for (const json& step : steps) {
    ++number;
    if (!step.is_object() || !step.contains("do") || !step["do"].is_string()) return "each step is an object with \"do\"";
    const std::string name = step["do"].get<std::string>();
    const std::string what = "step " + std::to_string(number) + " \"" + name + "\"";
    const StepKind* kind = nullptr;
    for (const StepKind& candidate : StepKinds) kind = name == candidate.name ? &candidate : kind;
    if (kind == nullptr) {
      std::string known;
      for (const StepKind& candidate : StepKinds) known += (known.empty() ? "" : ", ") + std::string(candidate.name);
      return "unknown step \"" + name + "\" (" + known + ")";
    }
    for (const auto& item : step.items()) {
      const std::string& member = item.key();
      if (member == "do" || member == "say" || member == "expect" || Contains(kind->members, member)) continue;
      bool another = false;
      for (const StepKind& other : StepKinds) another = another || Contains(other.members, member);
      if (!another) return what + " has an unknown member \"" + member + "\"";
      return what + " has the member \"" + member + "\", which belongs to another kind of step (it takes: " +
             Listed(kind->members) + ")";
    }
    if (step.contains("say")) {
      if (std::string problem = CheckSay(step["say"], what); !problem.empty()) return problem;
    }
    if (step.contains("expect")) {
      if (std::string problem = CheckExpect(*kind, step["expect"], services, what); !problem.empty()) return problem;
    }
  }
  return "";
}

}  // namespace imagegate
