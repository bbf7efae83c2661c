// SPDX-License-Identifier: MIT
#include "plan_steps.hpp"

#include "platform/inputs/secure_boot_files.hpp"
#include "tool/io/mapped_file.hpp"
#include "tool/text/added_entries.hpp"

namespace imagegate {

bool ReadPlanSteps(const std::vector<std::string>& arguments, std::vector<PlanStep>* steps, RunRecord* run,
                   std::string* error) {
  steps->clear();
  for (const std::string& argument : arguments) {
    const size_t colon = argument.rfind(':');
    if (colon == std::string::npos) {
      *error = "--update " + argument + ": give the variable it is for: FILE:KEK, FILE:db, FILE:dbx or FILE:dbt";
      return false;
    }
    PlanStep step;
    step.number = static_cast<int>(steps->size()) + 1;
    step.file = argument.substr(0, colon);
    const std::optional<KeyDatabase> target = KeyDatabaseNamed(argument.substr(colon + 1));
    if (!target) {
      *error = "--update " + argument + ": \"" + argument.substr(colon + 1) + "\" is not KEK, db, dbx or dbt";
      return false;
    }
    step.target = *target;
    std::string reason;
    if (!ReadAuthenticatedUpdate(step.file, &step.update, &reason)) {
      *error = "--update: " + reason;
      return false;
    }
    std::optional<MappedFile> file = MappedFile::Open(step.file, &reason);
    if (!file) {
      *error = "--update: " + step.file + ": " + reason;
      return false;
    }
    step.sha256 = Sha256Hex(file->Bytes());
    run->File("update", step.file, file->Bytes());
    steps->push_back(std::move(step));
  }
  return true;
}

nlohmann::ordered_json StepRecord(const PlanStep& step) {
  const nlohmann::ordered_json adds = AddedSummary(step.update.payload);
  return {{"step", step.number},       {"file", step.file},   {"sha256", step.sha256},
          {"variable", KeyDatabaseName(step.target)}, {"adds", adds}, {"adds_text", AddedText(adds)}};
}

}  // namespace imagegate
