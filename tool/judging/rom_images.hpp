// SPDX-License-Identifier: MIT
// The images of a PCI expansion ROM file as the command line judges them: each EFI image as the
// firmware would load it (decompressed when its compression type is 1), and for the others why
// UEFI firmware does not run them; with the fields a report shows for each.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "image_judgement.hpp"
#include "platform/inputs/option_rom.hpp"
#include "tool/text/output_text.hpp"

namespace imagegate {

// The most a compressed EFI image may expand to: the largest PCI expansion ROM window, 16 MiB.
inline constexpr size_t ROM_DECOMPRESSED_CEILING = 16 << 20;

struct RomEntry {
  RomImage image;
  std::vector<uint8_t> efiBytes;  // the EFI image to judge, when notRun is empty
  std::string notRun;             // why UEFI firmware does not run this image, or empty
  // When the ROM header and the EFI image's own header name different machines, both of them.
  std::string machineMismatch;
};

// Said once by each command that judged a ROM's EFI image under an option-ROM policy that lets it
// run unchecked, which is the driver's own when no "SecureBootSetup" sets another.
inline constexpr const char* ROM_POLICY_UNCHECKED_NOTE =
    "the option-ROM policy in force lets option ROMs run unchecked (the default without a \"SecureBootSetup\"); "
    "--policy option-rom=4 judges them as a firmware that checks them would";

// Whether a ROM's entries hold an EFI image the firmware of this machine starts.
bool AnyRomImageRun(const std::vector<RomEntry>& entries);

// A vendor or device id as "8086", a class code as "020000".
std::string PciIdText(uint16_t id);
std::string PciClassText(uint32_t classCode);

// A ROM file begins with the signature 0xAA55, stored as 0x55 0xAA; no PE or TE image does.
bool LooksLikeRomFile(std::span<const uint8_t> bytes);

// Walks the ROM and prepares each image. False with a message naming the byte offset when the ROM
// is malformed or a compressed EFI image cannot be decompressed.
bool ReadRomEntries(std::span<const uint8_t> bytes, std::vector<RomEntry>* entries, std::string* error);

// The image's place and PCI Data Structure fields, and its EFI header's, for a report.
nlohmann::ordered_json RomImageDescription(const RomImage& image);

// Where the image lies in the ROM, from its 0xAA55 signature to the end of its image length: the
// range its device path gives the driver, as the PCI bus driver gives an option ROM's.
RomOffsetRange RomImageRange(const RomImage& image);

// One line for the text report: "image 2 at 0x12600, 8086:100E, EFI x64, uncompressed".
std::string RomImageLabel(size_t index, const RomImage& image);

// The report of a ROM file by a command that works per EFI image (digest, blockers): the record
// {"path", "rom_images"} goes into files when asJson. A malformed ROM is recorded as {"path",
// "error"} or named on err, and gives false. Each image not run says why; each EFI image is given
// to `each` with its name "PATH (LABEL)" and its record, which holds "label" and "rom_image", and
// the result is false when any call of it is.
template <typename Json, typename EachEfiImage>
bool ReportRomImages(const char* command, const std::string& path, std::span<const uint8_t> bytes, bool asJson,
                     Json& files, std::ostream& out, std::ostream& err, EachEfiImage each) {
  Json record;
  PutName(record, "path", path);
  std::vector<RomEntry> entries;
  std::string error;
  if (!ReadRomEntries(bytes, &entries, &error)) {
    record["error"] = error;
    if (asJson) files.push_back(std::move(record));
    if (!asJson) err << "imagegate " << command << ": " << TerminalText(path) << ": " << error << "\n";
    return false;
  }
  bool done = true;
  Json images = Json::array();
  for (size_t index = 0; index < entries.size(); ++index) {
    const RomEntry& entry = entries[index];
    const std::string label = RomImageLabel(index, entry.image);
    const std::string name = path + " (" + label + ")";
    Json image = {{"label", label}, {"rom_image", RomImageDescription(entry.image)}};
    if (!entry.machineMismatch.empty()) image["machine_mismatch"] = entry.machineMismatch;
    if (!entry.notRun.empty()) {
      image["not_run"] = entry.notRun;
      if (!asJson) out << TerminalText(name) << ": " << entry.notRun << "\n";
    } else if (!each(entry, name, image)) {
      done = false;
    }
    images.push_back(std::move(image));
  }
  record["rom_images"] = std::move(images);
  if (asJson) files.push_back(std::move(record));
  return done;
}

}  // namespace imagegate
