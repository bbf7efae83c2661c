// SPDX-License-Identifier: MIT
// `imagegate apply`: a signed update written to a machine's KEK, db, dbx or dbt as the firmware's
// SetVariable would, into a new efivarfs folder.
#pragma once

#include <ostream>
#include <string>

namespace imagegate {

struct ApplyOptions {
  std::string efivars;   // the machine's efivarfs folder, never written
  std::string update;    // an .auth update, or signature lists
  std::string variable;  // KEK, db, dbx or dbt; empty: the one the update's signature verifies for
  std::string out;       // a folder that does not exist or is empty
  bool json = false;
};

// Exit status 0 when the firmware accepts the write (out then holds every file of efivars, the
// variable's replaced by its value after the write); 1 when it refuses it (the reason printed,
// nothing written); 2 when an option or an input cannot be used, out is not new and empty, or
// without a variable the update's signature verifies for none (the reason to err, nothing to out).
int RunApply(const ApplyOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
