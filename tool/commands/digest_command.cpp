// SPDX-License-Identifier: MIT
// Reads each file and asks the driver for its digest, through the header check the verification
// handler makes, inside a simulated platform whose pool the digest allocates from.
#include "digest_command.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "platform/crypto/crypto_service.hpp"
#include "driver/verify/image_digest.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/dxe/firmware.hpp"
#include "platform/inputs/database_input.hpp"
#include "platform/inputs/input_file.hpp"
#include "tool/judging/image_digests.hpp"
#include "tool/io/image_search.hpp"
#include "tool/io/mapped_file.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/status_names.hpp"
#include "tool/text/report_text.hpp"
#include "tool/judging/rom_images.hpp"

namespace imagegate {

namespace {

struct Outcome {
  std::string digest;  // lower-case hex, when error is empty
  std::string error;
};


// The reader's verdict in words, with its status and error code.
std::string ReaderError(const PeImageContext& context, EFI_STATUS status) {
  std::string reason;
  switch (context.ErrorCode) {
    case PE_ERROR_READ:
      reason = "the headers reach beyond the end of the file (PE_ERROR_READ)";
      break;
    case PE_ERROR_FORMAT:
      reason = "not a PE32, PE32+ or TE image (PE_ERROR_FORMAT)";
      break;
    case PE_ERROR_CERTIFICATE_TABLE:
      reason = "the certificate table runs past the end of the file (PE_ERROR_CERTIFICATE_TABLE)";
      break;
    case PE_ERROR_HEADER:
      reason = "its headers contradict each other or the file (PE_ERROR_HEADER)";
      break;
    default: {
      char machine[8];
      std::snprintf(machine, sizeof machine, "0x%04X", context.Machine);
      reason = std::string("machine type ") + machine + " is not one the driver accepts";
    }
  }
  return reason + ", " + StatusName(status);
}

Outcome DigestOf(std::span<const uint8_t> image, UINT32 algorithm) {
  const ImageDigests computed = ComputeImageDigests(image, std::span(&algorithm, 1));
  if (computed.refusal == DigestRefusal::HeaderReader || computed.refusal == DigestRefusal::NoPeHeader) {
    if (const char* what = DatabaseInputGivenAsImage(image.data(), image.size())) {
      return {"", std::string("is ") + what + ", not an EFI image"};
    }
  }
  switch (computed.refusal) {
    case DigestRefusal::None:
      return {HexBytes(computed.digests[0].data(), computed.digests[0].size()), ""};
    case DigestRefusal::HeaderReader:
      return {"", ReaderError(computed.headers.Context, computed.headers.ReaderStatus)};
    case DigestRefusal::TeImage:
      return {"", "a TE image carries no Authenticode digest"};
    case DigestRefusal::NoPeHeader:
      return {"", "no PE signature at the header offset"};
    case DigestRefusal::Layout:
      break;
  }
  return {"", "the sections, trailing data and certificate table do not add up to the file"};
}

// A ROM file: a digest for each EFI image, as the firmware would load it, and for each other image
// why it does not run. False when the ROM itself cannot be read, or an EFI image not digested.
bool DigestRom(const std::string& path, std::span<const uint8_t> bytes, UINT32 algorithm, bool asJson,
               nlohmann::ordered_json& files, std::ostream& out, std::ostream& err) {
  return ReportRomImages("digest", path, bytes, asJson, files, out, err,
                         [&](const RomEntry& entry, const std::string& name, nlohmann::ordered_json& image) {
                           const Outcome outcome = DigestOf(entry.efiBytes, algorithm);
                           image[outcome.error.empty() ? "digest" : "error"] =
                               outcome.error.empty() ? outcome.digest : outcome.error;
                           if (!asJson && outcome.error.empty()) out << outcome.digest << "  " << TerminalText(name) << "\n";
                           if (!asJson && !outcome.error.empty()) {
                             err << "imagegate digest: " << TerminalText(name) << ": " << outcome.error << "\n";
                           }
                           return outcome.error.empty();
                         });
}

}  // namespace

int RunDigest(const DigestOptions& options, std::ostream& out, std::ostream& err) {
  const std::pair<const char*, UINT32> algorithms[] = {
      {"sha1", DIGEST_SHA1}, {"sha256", DIGEST_SHA256}, {"sha384", DIGEST_SHA384}, {"sha512", DIGEST_SHA512}};
  UINT32 algorithm = DIGEST_NONE;
  for (const auto& [name, value] : algorithms) {
    if (options.algorithm == name) algorithm = value;
  }
  if (algorithm == DIGEST_NONE) {
    err << "imagegate digest: unknown algorithm '" << options.algorithm << "' (sha1, sha256, sha384 or sha512)\n";
    return 2;
  }

  Firmware firmware;
  firmware.StartDriver(LinkedDriver());
  HostCryptoService crypto;
  // The verification handler locates the service when the platform says it may start; here the
  // digest is asked for directly.
  CryptoService = crypto.Interface();

  int status = 0;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const ImageInput& input : ImageInputs(options.files)) {
    const std::string& file = input.path;
    Outcome outcome;
    bool rom = false;
    const auto digest = [&](std::span<const uint8_t> bytes) {
      rom = LooksLikeRomFile(bytes);
      if (!rom) {
        outcome = DigestOf(bytes, algorithm);
      } else if (!DigestRom(file, bytes, algorithm, options.json, files, out, err)) {
        status = 2;
      }
    };
    if (!input.unreadable.empty()) {
      outcome.error = input.unreadable;
    } else if (file == STANDARD_INPUT_NAME) {
      std::vector<uint8_t> image;
      if (ReadInputFile(file, InputKind::StandardInputImage, &image, &outcome.error, true)) digest(image);
    } else if (std::optional<MappedFile> image = MappedFile::Open(file, &outcome.error)) {
      const TruncatedFileGuard guard("imagegate digest", file, *image);
      digest(image->Bytes());
    }
    if (rom) continue;
    if (!outcome.error.empty()) status = 2;
    if (options.json) {
      nlohmann::ordered_json record;
      PutName(record, "path", file);
      record[outcome.error.empty() ? "digest" : "error"] = outcome.error.empty() ? outcome.digest : outcome.error;
      files.push_back(std::move(record));
    } else if (outcome.error.empty()) {
      out << outcome.digest << "  " << TerminalText(file) << "\n";
    } else {
      err << "imagegate digest: " << TerminalText(file) << ": " << outcome.error << "\n";
    }
  }
  CryptoService = nullptr;
  if (options.json) out << JsonDocumentText(RunRecord(), nlohmann::ordered_json{{"algorithm", options.algorithm}, {"files", files}}) << "\n";
  return status;
}

}  // namespace imagegate
