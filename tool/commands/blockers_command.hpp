// SPDX-License-Identifier: MIT
// `imagegate blockers`: every signature-database entry that, put in "dbx", makes the driver
// refuse a file: its Authenticode digests, and for each certificate of each signature's chain
// the certificate and its TBS hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

// How far the entries written to --esl reach: the images' own digests, also every image of
// their signers, or also every image signed under the signers' certificate authorities.
enum class BlockerScope { Unchosen, DigestsOnly, LeafOnly, IncludeCa };

struct BlockersOptions {
  std::vector<std::string> files;
  std::string esl;    // write the entries here as signature lists, when not empty
  BlockerScope scope = BlockerScope::Unchosen;  // chosen whenever esl is given
  std::string time;   // the TBS-hash entries' revocation time: 0 or YYYY-MM-DD[ HH:MM:SS] (UTC)
  std::string owner;  // the entries' owner GUID; required with esl
  bool json = false;
};

struct BlockingCertificate {
  std::vector<uint8_t> der;
  std::string subject, issuer, sha256Fingerprint;
  std::vector<uint8_t> tbsSha256, tbsSha384, tbsSha512;
};

struct BlockingSignature {
  uint32_t offset = 0;  // of its WIN_CERTIFICATE in the file
  std::vector<BlockingCertificate> chain;  // signer first
};

struct FileBlockers {
  std::vector<uint8_t> sha256, sha384, sha512;  // Authenticode digests, by the driver's own code
  std::vector<BlockingSignature> signatures;
};

// Nothing, with the reason in error, for bytes that are not a PE image the driver would digest.
std::optional<FileBlockers> FindBlockers(std::span<const uint8_t> image, std::string& error);

// What an entry revokes: only the image it is the digest of, every image its certificate signed
// (a signer), or every image signed under it (a certificate authority of a signer's chain).
enum class BlockerReach { Image, Signer, Authority };

// One entry of a signature list: its type and data (without the owner), what it reaches, and
// the subject of its certificate (empty for a digest).
struct BlockerEntry {
  EFI_GUID type;
  std::vector<uint8_t> data;
  BlockerReach reach = BlockerReach::Image;
  std::string subject;
};

// The entries within scope, without repeats, in list order: digests, TBS hashes (each followed
// by the 16-byte revocation time), certificates.
std::vector<BlockerEntry> BlockerEntries(const std::vector<FileBlockers>& files, const EFI_TIME& revocationTime,
                                         BlockerScope scope);

// The entries as signature lists: one list per type, and one per certificate.
std::vector<uint8_t> BlockerSignatureLists(const std::vector<BlockerEntry>& entries, const EFI_GUID& owner);

// A directory gives its PE, TE and ROM files as verify's search finds them. A PCI expansion ROM
// file gives the entries of each of its EFI images, named "FILE (LABEL)", and
// why each other image is not run. Exit status 0, or 2 when an option is unusable (--esl without a
// scope, a scope without --esl) or any file cannot be read or is no PE image (a malformed ROM, an
// EFI image that is none; its reason on err, the other files still listed) or the lists cannot be
// written.
int RunBlockers(const BlockersOptions& options, std::ostream& out, std::ostream& err);

}  // namespace imagegate
