// SPDX-License-Identifier: MIT
#include "judgement_cache.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "tool/io/mapped_file.hpp"
#include "tool/judging/rom_images.hpp"
#include "tool/text/status_names.hpp"

namespace imagegate {
namespace {

class Sha256Context {
 public:
  Sha256Context() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256Context() { EVP_MD_CTX_free(context_); }
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;

  void Add(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
  Sha256Digest Finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &size);
    return digest;
  }

 private:
  EVP_MD_CTX* context_;
};

// Each variable as a presence byte, then its attributes and data size, then its data: no two
// different sets of variables give the same bytes.
void AddVariable(Sha256Context& context, const std::optional<MachineVariable>& variable) {
  const uint8_t present = variable.has_value();
  context.Add(&present, 1);
  if (!variable) return;
  const uint64_t size = variable->data.size();
  context.Add(&variable->attributes, sizeof variable->attributes);
  context.Add(&size, sizeof size);
  context.Add(variable->data.data(), variable->data.size());
}

ImageVerdict VerdictOf(const Judgement& judgement) {
  ImageVerdict verdict;
  verdict.allowed = !EFI_ERROR(judgement.status);
  verdict.status = StatusName(judgement.status);
  if (judgement.verifiedOffset) verdict.verifiedBy = VerifiedEntryTableRecord{*judgement.verifiedOffset, judgement.verifiedSize};
  verdict.refusedBy = judgement.forbiddingEntry;
  return verdict;
}

}  // namespace

Sha256Digest Sha256Of(std::span<const uint8_t> bytes) {
  Sha256Context context;
  context.Add(bytes.data(), bytes.size());
  return context.Finish();
}

Sha256Digest VariablesDigest(const MachineVariables& variables) {
  Sha256Context context;
  for (const auto* variable : {&variables.db, &variables.dbx, &variables.dbt, &variables.secureBoot,
                               &variables.auditMode, &variables.secureBootSetup}) {
    AddVariable(context, *variable);
  }
  return context.Finish();
}

std::optional<Sha256Digest> FileDigests::Of(const std::string& path, std::string* error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    *error = path + ": cannot be read";
    return std::nullopt;
  }
  const auto key = std::make_pair(status.st_dev, status.st_ino);
  if (const auto found = byInode_.find(key); found != byInode_.end()) return found->second;
  std::optional<MappedFile> file = MappedFile::Open(path, error);
  if (!file) return std::nullopt;
  const TruncatedFileGuard guard("imagegate plan", path, *file);
  return byInode_[key] = Sha256Of(file->Bytes());
}

std::optional<FileVerdicts> JudgementCache::Judge(const MachineVariables& variables, const Sha256Digest& variablesDigest,
                                                  const std::string& path, const Sha256Digest& fileDigest, bool rom,
                                                  std::string* error) {
  const auto key = std::make_tuple(variablesDigest, fileDigest, rom);
  if (const auto found = verdicts_.find(key); found != verdicts_.end()) return found->second;
  std::optional<FileVerdicts> verdicts = JudgeFile(variables, path, rom, error);
  if (verdicts) verdicts_[key] = *verdicts;
  return verdicts;
}

std::optional<FileVerdicts> JudgementCache::JudgeFile(const MachineVariables& variables, const std::string& path,
                                                      bool rom, std::string* error) {
  std::optional<MappedFile> file = MappedFile::Open(path, error);
  if (!file) return std::nullopt;
  const TruncatedFileGuard guard("imagegate plan", path, *file);
  FileVerdicts verdicts;
  if (!rom) {
    ++driverRequests_;
    const std::u16string name(u"image.efi");
    const auto judgement = JudgeImage(variables, file->Bytes(), ImageOriginChoice::Fixed, name, driver_, u"n", *error);
    if (!judgement) return std::nullopt;
    verdicts.images.push_back(VerdictOf(*judgement));
    return verdicts;
  }
  std::vector<RomEntry> entries;
  if (!ReadRomEntries(file->Bytes(), &entries, &verdicts.error)) return verdicts;
  for (size_t index = 0; index < entries.size(); ++index) {
    RomEntry& entry = entries[index];
    ImageVerdict verdict;
    if (entry.notRun.empty()) {
      ++driverRequests_;
      const auto judgement = JudgeImage(variables, entry.efiBytes, ImageOriginChoice::OptionRom, u"", driver_, u"n",
                                        *error, false, RomImageRange(entry.image));
      if (!judgement) return std::nullopt;
      verdict = VerdictOf(*judgement);
    } else {
      verdict.notRun = entry.notRun;
    }
    verdict.romImage = RomImageLabel(index, entry.image);
    verdicts.images.push_back(std::move(verdict));
  }
  return verdicts;
}

}  // namespace imagegate
