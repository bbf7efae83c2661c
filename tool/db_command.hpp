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
};

// Prints each input's lists in turn, or one JSON document. Exit status 0, or 2 when any input
// cannot be read or is in none of the formats: its reason goes to err and nothing to out.
int RunDb(const DbOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
