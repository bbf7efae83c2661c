// SPDX-License-Identifier: MIT
// `imagegate verify`: whether the machine described by the options would let each image run,
// judged by the driver itself in a fresh simulated platform per image, and why.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver_choice.hpp"

namespace imagegate {

struct VerifyOptions {
  std::vector<std::string> paths;  // image files, or directories searched for them
  // Per path, the option whose value came just before it on the command line ("" for none): a
  // database file among the paths is most likely a second value given to that option.
  std::vector<std::string> optionBeforePath;
  std::vector<std::string> db, dbx, dbt;
  std::string efivars;             // an efivarfs directory, or empty
  std::string origin;              // empty: "fixed" for PE and TE files, "option-rom" for ROM files
  std::string policy;              // "option-rom=N,removable=N,fixed=N", any of the three, or empty
  std::optional<int> setupControl;
  std::optional<bool> secureBoot;  // empty: from --efivars, else on
  bool audit = false;
  std::optional<char> answer;      // 'y' or 'n' for the ask-user question
  bool json = false;
  bool explain = false;            // per signature and digest, what the driver asked and was answered
  bool progress = false;           // a progress line on err while judging
  unsigned jobs = 0;               // worker processes judging images side by side; 0: one per online core
  // Puts the ask-user question about the image at path, with the console text so far, to the user
  // and gives the answer; null when there is no terminal to ask on, and the answer is then no.
  std::function<bool(const std::string& path, const std::string& console)> ask;
};

// Prints one line per image, or one JSON document. Exit status 0 when every image is allowed,
// 1 when any is refused, 2 when an option or a database cannot be used (its reason goes to err
// and nothing to out) or when a path could not be read (named on err; every other verdict is
// still printed). With more than one job and one image, the images are judged in forked worker
// processes and the output is the same as with one.
int RunVerify(const VerifyOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err);

}  // namespace imagegate
