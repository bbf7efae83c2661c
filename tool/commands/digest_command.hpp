// SPDX-License-Identifier: MIT
// `imagegate digest`: the Authenticode digest of each file, computed by the driver's own
// ComputeImageDigest through the host crypto service, printed like sha256sum.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace imagegate {

struct DigestOptions {
  std::string algorithm = "sha256";  // sha1, sha256, sha384 or sha512
  std::vector<std::string> files;
  bool json = false;
};

// Prints "HEX  FILE" per file, or one JSON document; a directory gives its PE, TE and ROM files as
// verify's search finds them. A PCI expansion ROM file gives a line per ROM image: "HEX  FILE
// (LABEL)" for an EFI image, why it is not run for the others. Exit status 0, or 2 when any file
// cannot be read or is not an image the header reader accepts: its reason goes to err (or into
// the JSON), and the other files are still printed.
int RunDigest(const DigestOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
