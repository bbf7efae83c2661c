// SPDX-License-Identifier: MIT
// The updates of a plan, each FILE:VAR, applied in the order given.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/inputs/authenticated_write.hpp"
#include "tool/text/run_record.hpp"

namespace imagegate {

struct PlanStep {
  int number = 0;  // from 1
  std::string file;
  KeyDatabase target = KeyDatabase::dbx;
  AuthenticatedUpdate update;
  std::string sha256;  // of the file
};

// Reads each FILE:VAR (VAR is KEK, db, dbx or dbt; the last colon separates them). False with the
// reason for an argument without a variable, a variable of another name, or a file that is no
// signed update or signature lists. Each file goes into run as an "update" input.
bool ReadPlanSteps(const std::vector<std::string>& arguments, std::vector<PlanStep>* steps, RunRecord* run,
                   std::string* error);

// The step's record in the document: number, file, digest, variable and what its payload holds.
nlohmann::ordered_json StepRecord(const PlanStep& step);

}  // namespace imagegate
