// SPDX-License-Identifier: MIT
// The digests come from the driver's ComputeImageDigest in a simulated platform, as `digest`
// computes them; the certificates from OpenSSL's reading of each certificate-table entry, walked
// on the 8-byte boundaries the driver walks.
#include "blockers_command.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/crypto/authenticode_signed_data.hpp"
#include "tool/judging/certificate_table.hpp"
#include "platform/crypto/crypto_service.hpp"
#include "driver/include/bytes.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/pe_image.hpp"
#include "driver/verify/image_digest.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/dxe/firmware.hpp"
#include "tool/io/image_search.hpp"
#include "tool/io/mapped_file.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/guid_names.hpp"
#include "platform/inputs/database_input.hpp"
#include "platform/inputs/input_file.hpp"
#include "tool/judging/image_digests.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "tool/text/report_text.hpp"
#include "tool/judging/rom_images.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;

std::string Hex(const std::vector<uint8_t>& bytes) { return HexBytes(bytes.data(), bytes.size()); }


std::optional<BlockingCertificate> Describe(X509* certificate) {
  BlockingCertificate described;
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return std::nullopt;
  described.der.assign(der, der + size);
  OPENSSL_free(der);
  unsigned char fingerprint[EVP_MAX_MD_SIZE];
  unsigned int fingerprintSize = 0;
  EVP_Digest(described.der.data(), described.der.size(), fingerprint, &fingerprintSize, EVP_sha256(), nullptr);
  described.sha256Fingerprint = HexBytes(fingerprint, fingerprintSize);
  described.subject = CertificateNameText(X509_get_subject_name(certificate));
  described.issuer = CertificateNameText(X509_get_issuer_name(certificate));
  if (!CertificateToBeSignedHash(certificate, EVP_sha256(), &described.tbsSha256) ||
      !CertificateToBeSignedHash(certificate, EVP_sha384(), &described.tbsSha384) ||
      !CertificateToBeSignedHash(certificate, EVP_sha512(), &described.tbsSha512)) {
    return std::nullopt;
  }
  return described;
}

// The signer chains of the image's signatures, each with its entry's offset.
std::vector<BlockingSignature> Signatures(std::span<const uint8_t> image) {
  std::vector<BlockingSignature> signatures;
  for (const ImageSignature& found : ReadImageSignatures(image)) {
    BlockingSignature signature;
    signature.offset = static_cast<uint32_t>(found.entryOffset);
    for (X509* certificate : found.signedData->SignerChain()) {
      if (std::optional<BlockingCertificate> described = Describe(certificate)) signature.chain.push_back(std::move(*described));
    }
    signatures.push_back(std::move(signature));
  }
  return signatures;
}

bool ParseTime(const std::string& text, EFI_TIME* time) {
  *time = EFI_TIME{};
  if (text.empty() || text == "0") return true;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  const int read = std::sscanf(text.c_str(), "%4u-%2u-%2u%*[ T]%2u:%2u:%2u%c", &year, &month, &day, &hour, &minute,
                               &second, &tail);
  const bool dateOnly = read == 3 && text.size() == 10;
  const bool dateTime = read == 6 || (read == 7 && tail == 'Z' && text.back() == 'Z');
  if (!dateOnly && !dateTime) return false;
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  time->Year = static_cast<UINT16>(year);
  time->Month = static_cast<UINT8>(month);
  time->Day = static_cast<UINT8>(day);
  time->Hour = static_cast<UINT8>(hour);
  time->Minute = static_cast<UINT8>(minute);
  time->Second = static_cast<UINT8>(second);
  return true;
}


json CertificateJson(const BlockingCertificate& certificate) {
  return json{{"subject", certificate.subject},
              {"issuer", certificate.issuer},
              {"sha256_fingerprint", certificate.sha256Fingerprint},
              {"tbs_sha256", Hex(certificate.tbsSha256)},
              {"tbs_sha384", Hex(certificate.tbsSha384)},
              {"tbs_sha512", Hex(certificate.tbsSha512)},
              {"der", Hex(certificate.der)}};
}

void PrintText(const std::string& path, const FileBlockers& blockers, std::ostream& out) {
  out << TerminalText(path) << "\n";
  out << "  Authenticode sha256  " << Hex(blockers.sha256) << "\n";
  out << "  Authenticode sha384  " << Hex(blockers.sha384) << "\n";
  out << "  Authenticode sha512  " << Hex(blockers.sha512) << "\n";
  if (blockers.signatures.empty()) out << "  no signature in the certificate table\n";
  for (size_t index = 0; index < blockers.signatures.size(); ++index) {
    const BlockingSignature& signature = blockers.signatures[index];
    char offset[16];
    std::snprintf(offset, sizeof offset, "0x%X", signature.offset);
    out << "  signature " << index + 1 << " (certificate table entry at " << offset << ")\n";
    for (size_t link = 0; link < signature.chain.size(); ++link) {
      const BlockingCertificate& certificate = signature.chain[link];
      out << "    certificate " << certificate.subject
          << (link == 0 ? "  (the signer: revokes every image it signed)\n" : "  (a CA: revokes every image signed under it)\n");
      out << "      issuer       " << certificate.issuer << "\n";
      out << "      sha256 fingerprint  " << certificate.sha256Fingerprint << "\n";
      out << "      TBS sha256   " << Hex(certificate.tbsSha256) << "\n";
      out << "      TBS sha384   " << Hex(certificate.tbsSha384) << "\n";
      out << "      TBS sha512   " << Hex(certificate.tbsSha512) << "\n";
    }
  }
}

// How many of the written entries reach how far, by certificate in the order written.
void PrintWritten(const std::vector<BlockerEntry>& entries, const std::string& esl, std::ostream& out) {
  out << "wrote " << entries.size() << " entries to " << TerminalText(esl) << "\n";
  std::vector<std::pair<const BlockerEntry*, size_t>> groups;
  for (const BlockerEntry& entry : entries) {
    auto same = [&entry](const auto& group) {
      return group.first->reach == entry.reach && group.first->subject == entry.subject;
    };
    auto found = std::find_if(groups.begin(), groups.end(), same);
    if (found == groups.end()) {
      groups.push_back({&entry, 1});
    } else {
      ++found->second;
    }
  }
  for (const auto& [entry, count] : groups) {
    out << "  " << count << (count == 1 ? " entry" : " entries");
    switch (entry->reach) {
      case BlockerReach::Image:
        out << ", Authenticode digests: revoke these images only\n";
        break;
      case BlockerReach::Signer:
        out << " for the signer " << TerminalText(entry->subject) << ": revoke every image it signed\n";
        break;
      case BlockerReach::Authority:
        out << " for the CA " << TerminalText(entry->subject) << ": revoke every image signed under it\n";
        break;
    }
  }
}

}  // namespace

std::optional<FileBlockers> FindBlockers(std::span<const uint8_t> image, std::string& error) {
  Firmware firmware;
  firmware.StartDriver(LinkedDriver());
  HostCryptoService crypto;
  CryptoService = crypto.Interface();
  std::optional<FileBlockers> found;
  constexpr UINT32 algorithms[] = {DIGEST_SHA256, DIGEST_SHA384, DIGEST_SHA512};
  ImageDigests computed = ComputeImageDigests(image, algorithms);
  switch (computed.refusal) {
    case DigestRefusal::None:
      found = FileBlockers{};
      found->sha256 = std::move(computed.digests[0]);
      found->sha384 = std::move(computed.digests[1]);
      found->sha512 = std::move(computed.digests[2]);
      found->signatures = Signatures(image);
      break;
    case DigestRefusal::HeaderReader:
      error = "not a PE32 or PE32+ image the driver reads";
      if (const char* what = DatabaseInputGivenAsImage(image.data(), image.size())) {
        error = std::string("is ") + what + ", not an EFI image";
      }
      break;
    case DigestRefusal::TeImage:
      error = "a TE image carries no signature and no Authenticode digest";
      break;
    case DigestRefusal::NoPeHeader:
      error = "no PE signature at the header offset";
      break;
    case DigestRefusal::Layout:
      error = "the sections, trailing data and certificate table do not add up to the file";
      break;
  }
  CryptoService = nullptr;
  return found;
}

std::vector<BlockerEntry> BlockerEntries(const std::vector<FileBlockers>& files, const EFI_TIME& revocationTime,
                                         BlockerScope scope) {
  std::vector<BlockerEntry> digests, tbsHashes, certificates;
  std::set<std::pair<std::string, std::vector<uint8_t>>> seen;
  BlockerReach reach = BlockerReach::Image;
  std::string subject;
  auto add = [&](std::vector<BlockerEntry>& to, const EFI_GUID& type, std::vector<uint8_t> data) {
    if (seen.insert({GuidText(type), data}).second) to.push_back({type, std::move(data), reach, subject});
  };
  auto withTime = [&revocationTime](std::vector<uint8_t> hash) {
    const uint8_t* time = reinterpret_cast<const uint8_t*>(&revocationTime);
    hash.insert(hash.end(), time, time + sizeof revocationTime);
    return hash;
  };
  for (const FileBlockers& file : files) {
    reach = BlockerReach::Image;
    subject.clear();
    add(digests, EFI_CERT_SHA256_GUID, file.sha256);
    add(digests, EFI_CERT_SHA384_GUID, file.sha384);
    add(digests, EFI_CERT_SHA512_GUID, file.sha512);
    if (scope == BlockerScope::DigestsOnly) continue;
    for (const BlockingSignature& signature : file.signatures) {
      for (size_t index = 0; index < signature.chain.size(); ++index) {
        // The chain holds the signer first, then the authorities it was issued under.
        reach = index == 0 ? BlockerReach::Signer : BlockerReach::Authority;
        if (reach == BlockerReach::Authority && scope == BlockerScope::LeafOnly) break;
        const BlockingCertificate& certificate = signature.chain[index];
        subject = certificate.subject;
        add(tbsHashes, EFI_CERT_X509_SHA256_GUID, withTime(certificate.tbsSha256));
        add(tbsHashes, EFI_CERT_X509_SHA384_GUID, withTime(certificate.tbsSha384));
        add(tbsHashes, EFI_CERT_X509_SHA512_GUID, withTime(certificate.tbsSha512));
        add(certificates, EFI_CERT_X509_GUID, certificate.der);
      }
    }
  }
  std::vector<BlockerEntry> all = std::move(digests);
  all.insert(all.end(), tbsHashes.begin(), tbsHashes.end());
  all.insert(all.end(), certificates.begin(), certificates.end());
  return all;
}

std::vector<uint8_t> BlockerSignatureLists(const std::vector<BlockerEntry>& entries, const EFI_GUID& owner) {
  const EFI_GUID* sizedTypes[] = {&EFI_CERT_SHA256_GUID, &EFI_CERT_SHA384_GUID, &EFI_CERT_SHA512_GUID,
                                  &EFI_CERT_X509_SHA256_GUID, &EFI_CERT_X509_SHA384_GUID, &EFI_CERT_X509_SHA512_GUID};
  std::vector<uint8_t> lists;
  for (const EFI_GUID* type : sizedTypes) {
    std::vector<std::vector<uint8_t>> data;
    for (const BlockerEntry& entry : entries) {
      if (CompareGuid(entry.type, *type)) data.push_back(entry.data);
    }
    if (data.empty()) continue;
    const std::vector<uint8_t> list = BuildSignatureListBytes(*type, data, static_cast<uint32_t>(data[0].size()), owner);
    lists.insert(lists.end(), list.begin(), list.end());
  }
  for (const BlockerEntry& entry : entries) {
    if (!CompareGuid(entry.type, EFI_CERT_X509_GUID)) continue;
    const std::vector<uint8_t> list = BuildCertificateListBytes(entry.data, owner);
    lists.insert(lists.end(), list.begin(), list.end());
  }
  return lists;
}

namespace {

// The entries of one image's record: its Authenticode digests and its signatures' chains.
void PutBlockers(json& record, const FileBlockers& blockers) {
  json signatures = json::array();
  for (const BlockingSignature& signature : blockers.signatures) {
    json chain = json::array();
    for (const BlockingCertificate& certificate : signature.chain) {
      json described = CertificateJson(certificate);
      described["role"] = chain.empty() ? "signer" : "ca";
      chain.push_back(std::move(described));
    }
    signatures.push_back(json{{"offset", signature.offset}, {"chain", chain}});
  }
  record["authenticode"] = {
      {"sha256", Hex(blockers.sha256)}, {"sha384", Hex(blockers.sha384)}, {"sha512", Hex(blockers.sha512)}};
  record["signatures"] = std::move(signatures);
}

// A ROM file: the entries of each EFI image, as the firmware would load it, and for each other
// image why it does not run. False when the ROM cannot be read or an EFI image is no PE image.
bool RomBlockers(const std::string& path, std::span<const uint8_t> bytes, bool asJson, json& files,
                 std::vector<FileBlockers>& found, std::ostream& out, std::ostream& err) {
  return ReportRomImages("blockers", path, bytes, asJson, files, out, err,
                         [&](const RomEntry& entry, const std::string& name, json& image) {
                           std::string error;
                           std::optional<FileBlockers> blockers = FindBlockers(entry.efiBytes, error);
                           if (!blockers) {
                             image["error"] = error;
                             if (!asJson) err << "imagegate blockers: " << TerminalText(name) << ": " << error << "\n";
                             return false;
                           }
                           if (asJson) PutBlockers(image, *blockers);
                           if (!asJson) PrintText(name, *blockers, out);
                           found.push_back(std::move(*blockers));
                           return true;
                         });
}

}  // namespace

int RunBlockers(const BlockersOptions& options, std::ostream& out, std::ostream& err) {
  // A list ready to sign says how far it reaches: a CA's entries would stop every image signed
  // under it, so they go in only when asked for.
  if (!options.esl.empty() && options.scope == BlockerScope::Unchosen) {
    err << "imagegate blockers: --esl: choose what the lists revoke: --digests-only (these images), --leaf-only "
           "(also every image of their signers) or --include-ca (also every image signed under their CAs)\n";
    return 2;
  }
  if (options.esl.empty() && options.scope != BlockerScope::Unchosen) {
    err << "imagegate blockers: --digests-only, --leaf-only and --include-ca choose what --esl writes; give --esl\n";
    return 2;
  }
  EFI_TIME revocationTime;
  if (!ParseTime(options.time, &revocationTime)) {
    err << "imagegate blockers: --time '" << options.time << "' is neither 0 nor YYYY-MM-DD[ HH:MM:SS]\n";
    return 2;
  }
  // Lists ready to be signed into a real dbx must carry their maker's owner, never a placeholder
  // that every other user of this command would share.
  if (!options.esl.empty() && options.owner.empty()) {
    err << "imagegate blockers: --esl needs --owner GUID: the lists are to be signed into a real dbx, whose "
           "entries should carry your organisation's own owner GUID, not a placeholder\n";
    return 2;
  }
  EFI_GUID owner{};
  if (!options.owner.empty()) {
    const std::optional<EFI_GUID> parsed = ParseGuid(options.owner);
    if (!parsed) {
      err << "imagegate blockers: --owner '" << options.owner << "' is not a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)\n";
      return 2;
    }
    owner = *parsed;
  }

  int status = 0;
  std::vector<FileBlockers> found;
  json files = json::array();
  for (const ImageInput& input : ImageInputs(options.files)) {
    const std::string& path = input.path;
    std::string error = input.unreadable;
    std::optional<FileBlockers> blockers;
    std::optional<MappedFile> image;
    if (error.empty()) image = MappedFile::Open(path, &error);
    if (image) {
      const TruncatedFileGuard guard("imagegate blockers", path, *image);
      if (LooksLikeRomFile(image->Bytes())) {
        if (!RomBlockers(path, image->Bytes(), options.json, files, found, out, err)) status = 2;
        continue;
      }
      blockers = FindBlockers(image->Bytes(), error);
    }
    if (!blockers) {
      status = 2;
      if (options.json) {
        json record;
        PutName(record, "path", path);
        record["error"] = error;
        files.push_back(std::move(record));
      } else {
        err << "imagegate blockers: " << TerminalText(path) << ": " << error << "\n";
      }
      continue;
    }
    if (options.json) {
      json record;
      PutName(record, "path", path);
      PutBlockers(record, *blockers);
      files.push_back(std::move(record));
    } else {
      PrintText(path, *blockers, out);
    }
    found.push_back(std::move(*blockers));
  }

  const BlockerScope scope = options.esl.empty() ? BlockerScope::IncludeCa : options.scope;
  const std::vector<BlockerEntry> entries = BlockerEntries(found, revocationTime, scope);
  if (!options.esl.empty()) {
    const std::vector<uint8_t> lists = BlockerSignatureLists(entries, owner);
    std::string reason;
    if (!WriteOutputFile(options.esl, lists, &reason)) {
      err << "imagegate blockers: " << TerminalText(options.esl) << ": " << reason << "\n";
      return 2;
    }
    if (!options.json) PrintWritten(entries, options.esl, out);
  }
  if (options.json) {
    json document = {{"files", files}, {"entry_count", entries.size()}};
    if (!options.esl.empty()) PutName(document, "esl", options.esl);
    out << JsonDocumentText(RunRecord(), document) << "\n";
  }
  return status;
}

}  // namespace imagegate
