// SPDX-License-Identifier: MIT
// One image's verdict as the commands report it: the record of what the driver answered and
// left, its text form, and the judging of a ROM's EFI images; for verify and roms alike.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tool/commands/driver_choice.hpp"
#include "image_judgement.hpp"
#include "rom_images.hpp"
#include "tool/commands/verify_command.hpp"

namespace imagegate {

// The machine an image is judged on and the origin it is offered from.
struct Context {
  const MachineVariables& variables;
  ImageOriginChoice origin;
};

// One image judged: its record and the device paths of its entries, for RenderPaths; whether
// the driver read a key, with the console text it asked on. error: the driver's table was
// malformed, which is an input error once the image's answer is final. unreadable: why the file
// could not be judged at all; the other images still are.
struct ImageOutcome {
  std::string unreadable;
  nlohmann::ordered_json record;
  std::vector<std::vector<uint8_t>> entryPaths;
  std::vector<std::string> explanations;  // the text of each --explain, for PrintText
  bool keyRead = false;
  std::string console;
  std::string error;
  bool romPolicyUnchecked = false;  // a ROM's EFI image ran unchecked by the option-ROM policy
};

struct Judging {
  const Context& context;
  const DriverChoice& driver;
  const VerifyOptions& options;
};

// Whether the driver let the image run unchecked because the policy of its origin lets images
// run so: it asked nothing of the crypto service, and neither a trusted volume, audit mode nor
// Secure Boot being off let it run.
bool LetRunByOriginPolicy(const MachineVariables& variables, ImageOriginChoice origin, const Judgement& judgement);

// The name the image's device path gives its file, from the path it was read at.
std::u16string FileNameForPath(const std::string& path);

// One image's record; the device paths of its entries are left in paths, for RenderPaths. With
// explain, what the driver asked about each signature and digest is kept in it, and its text is
// left in explanationText.
nlohmann::ordered_json JudgementRecord(const Context& context, const std::string& path,
                                       std::span<const uint8_t> image, const Judgement& judgement, bool explain,
                                       std::vector<std::vector<uint8_t>>& paths, std::string& explanationText,
                                       std::string& error);

// The device paths of one record as text, by the driver's renderer, in a platform of its own.
void RenderPaths(nlohmann::ordered_json& image, const std::vector<std::vector<uint8_t>>& paths);

// A record's text form: one line per image, or per EFI image of a ROM. explanations: the text of
// each explained record, in the order of the records; next, the first not yet printed.
void PrintText(const nlohmann::ordered_json& image, const std::vector<std::string>& explanations, size_t& next,
               std::ostream& out);

// A PCI expansion ROM file: each EFI image judged as an option ROM (or from the origin --origin
// names), the other images listed as not run. One record for the file, with one per ROM image;
// the file is refused when any of its images is. The console question is not put again for a
// ROM's images: --answer gives the answer.
ImageOutcome JudgeRomFile(const Judging& judging, const std::string& path, std::vector<RomEntry>& entries,
                          const std::u16string& keys);

}  // namespace imagegate
