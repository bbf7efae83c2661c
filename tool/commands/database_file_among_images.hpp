// SPDX-License-Identifier: MIT
// "--db a.pem b.pem IMAGE" leaves b.pem among the images: judged as one, it would be refused for
// a reason that hides the slip, so a command finds such a file before it judges anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace imagegate {

struct DatabaseFileAmongImages {
  std::string path;
  const char* what;          // "an X.509 certificate", "signature lists", ...
  std::string optionBefore;  // the option whose value came just before the path, or ""
};

// The first of paths that is a whole database input (a certificate, signature lists, a signed
// update, an efivarfs file) rather than an image or a ROM file. optionBefore[i], when there is
// one, is the option whose value came just before paths[i] on the command line. A path that is
// no regular file, or cannot be read, is left for the command to report in its place.
std::optional<DatabaseFileAmongImages> FindDatabaseFileAmongImages(const std::vector<std::string>& paths,
                                                                   const std::vector<std::string>& optionBefore);

}  // namespace imagegate
