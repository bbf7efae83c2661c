// SPDX-License-Identifier: MIT

#include "scenario_expectations.hpp"

#include "tool/text/status_names.hpp"

namespace imagegate::scenario {

namespace {

void Expect(json& entry, const std::string& what, const json& expected, const json& got) {
  entry["expectations"].push_back({{"what", what}, {"expected", expected}, {"got", got}, {"met", expected == got}});
}

}  // namespace

void CheckExpectations(json& entry, const json& expect, EFI_STATUS status) {
  if (!expect.is_object()) Fail("\"expect\" must be an object");
  entry["expectations"] = json::array();
  for (const auto& [key, value] : expect.items()) {
    if (key == "status") {
      Expect(entry, "status", value, StatusName(status));
    } else if (key == "allowed") {
      Expect(entry, "allowed", value, !EFI_ERROR(status));
    } else if (key == "actions") {
      json got = json::array();
      for (const json& info : entry.value("execution_info", json::array())) got.push_back(info["action"]);
      Expect(entry, "actions", value, got);
    } else if (key == "measurements") {
      json got = json::array();
      for (const json& call : entry.value("measurements", json::array())) got.push_back(call["kind"]);
      Expect(entry, "measurements", value, got);
    } else if (key == "deferred") {
      Expect(entry, "deferred", value, entry.value("deferred", json::array()));
    } else if (key == "verifying_db_entry") {
      Expect(entry, "verifying_db_entry", value, entry.value("verifying_db_entry", json()));
    } else if (key == "console") {
      Expect(entry, "console", value, entry.value("console", ""));
    } else if (key == "halt") {
      Expect(entry, "halt", value, entry.value("halt", false));
    } else if (key == "db_appended") {
      json got = json::array();
      for (const json& list : entry.value("db_appended", json::array())) got.push_back(list.value("subject", list["type"].get<std::string>()));
      Expect(entry, "db_appended", value, got);
    } else if (key == "status_codes") {
      Expect(entry, "status_codes", value, entry.value("status_codes", json::array()).size());
    } else if (key == "connect_policy_queries") {
      Expect(entry, "connect_policy_queries", value, entry.value("connect_policy_queries", json::array()).size());
    } else {
      Fail("unknown expectation \"" + key + "\"");
    }
  }
}

json NotRunEntry(const json& step, size_t number, size_t haltingStep) {
  json entry = {{"step", number},
                {"do", step["do"]},
                {"what", "not run: the driver halted the boot at step " + std::to_string(haltingStep)},
                {"not_run", true},
                {"expectations", json::array()}};
  if (step.contains("say")) entry["say"] = step["say"];
  const json expect = step.value("expect", json::object());
  for (const auto& [key, value] : expect.items()) {
    entry["expectations"].push_back({{"what", key}, {"expected", value}, {"got", nullptr}, {"met", false}});
  }
  return entry;
}

}  // namespace imagegate::scenario
