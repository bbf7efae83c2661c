// SPDX-License-Identifier: MIT
// The driver's verdicts on a fleet's files, each asked once per distinct pair of the variables the
// driver reads and the file's bytes: identical machines cost one judgement, and so does a file
// that many machines hold.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tool/commands/driver_choice.hpp"
#include "tool/judging/image_judgement.hpp"

namespace imagegate {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256Of(std::span<const uint8_t> bytes);

// The digest of every variable the driver reads (each one's presence, attributes and data).
Sha256Digest VariablesDigest(const MachineVariables& variables);

// What the driver decided for one EFI image.
struct ImageVerdict {
  std::string romImage;  // for an image of a ROM file, its label; empty for a file that is one image
  std::string notRun;    // why UEFI firmware does not run this ROM image (nothing judged), or empty
  bool allowed = false;
  std::string status;    // FileAuthentication's answer, by its name
  std::optional<VerifiedEntryTableRecord> verifiedBy;  // the "db" entry that verified it
  std::optional<VerifiedEntryTableRecord> refusedBy;   // the "dbx" entry that decided a refusal
};

// The verdicts on one file: one image, or each EFI image of a ROM file. error holds why a ROM
// file could not be read (its images then are not judged).
struct FileVerdicts {
  std::vector<ImageVerdict> images;
  std::string error;
};

// A file's SHA-256, read and hashed once per inode: the machines of a fleet copied with hard
// links share their files.
class FileDigests {
 public:
  // Nothing, with error, when the file cannot be read.
  std::optional<Sha256Digest> Of(const std::string& path, std::string* error);

 private:
  std::map<std::pair<dev_t, ino_t>, Sha256Digest> byInode_;
};

class JudgementCache {
 public:
  explicit JudgementCache(const DriverChoice& driver) : driver_(driver) {}

  // The verdicts on the file at path (whose bytes have digest fileDigest) under variables, whose
  // digest is variablesDigest; the file is read only when the pair has not been judged. Nothing,
  // with error, when the file cannot be read or the driver cannot be started.
  std::optional<FileVerdicts> Judge(const MachineVariables& variables, const Sha256Digest& variablesDigest,
                                    const std::string& path, const Sha256Digest& fileDigest, bool rom,
                                    std::string* error);

  // How many images the driver has been asked to judge.
  uint64_t DriverRequests() const { return driverRequests_; }

 private:
  std::optional<FileVerdicts> JudgeFile(const MachineVariables& variables, const std::string& path, bool rom,
                                        std::string* error);

  const DriverChoice& driver_;
  std::map<std::tuple<Sha256Digest, Sha256Digest, bool>, FileVerdicts> verdicts_;
  uint64_t driverRequests_ = 0;
};

}  // namespace imagegate
