// SPDX-License-Identifier: MIT
// `imagegate status`: a machine's Secure Boot state as its efivarfs directory shows it: the mode
// variables, and per key database the entries of each list type and the certificates' subjects.
#pragma once

#include <ctime>
#include <ostream>
#include <string>

namespace imagegate {

struct StatusOptions {
  std::string efivars = "/sys/firmware/efi/efivars";
  bool json = false;
  std::time_t now = 0;  // what each certificate's validity is held against
};

// Exit status 0, or 2 when the directory is missing, empty, not shaped like efivarfs (no
// Name-GUID files, or neither SecureBoot nor SetupMode), or a variable cannot be read or is
// malformed: the reason goes to err and nothing to out, as a state not read is never guessed.
int RunStatus(const StatusOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
