// SPDX-License-Identifier: MIT
// `imagegate db`: decodes signature databases given in any of the forms `--db`, `--dbx` and
// `--dbt` accept: each list's type, owner and entries, and per entry the certificate, the hash,
// or the certificate hash and its time of revocation.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace imagegate {

struct DbOptions {
  std::vector<std::string> files;  // files, or sha256:/sha384:/sha512: literals
  bool json = false;
  bool diff = false;  // two inputs: the entries in one and not in the other, each way
};

// Prints each input's lists in turn, or one JSON document. Exit status 0, or 2 when any input
// cannot be read or is in none of the formats: its reason goes to err and nothing to out.
int RunDb(const DbOptions& options, std::ostream& out, std::ostream& err);

// `imagegate db --diff A B`: the entries of B that A does not hold (same type, same owner and
// data, as an append write compares them), then those of A that B does not hold, decoded as above. Exit status 0 when they hold the same entries, 1 when they differ, 2 when
// there are not two inputs or one cannot be read.
int RunDbDiff(const DbOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
