// SPDX-License-Identifier: MIT

#include "rom_verdicts.hpp"

#include <sstream>

#include "image_records.hpp"
#include "tool/text/report_text.hpp"
#include "tool/commands/verify_inputs.hpp"

namespace imagegate {

bool VerifyRoms(const VerifyOptions& options, const DriverChoice& driver, const std::vector<NamedRom>& roms,
                std::vector<RomVerdicts>* verdicts, RunRecord* run, std::string* error) {
  try {
    const ImageOriginChoice origin = ReadOrigin(options);
    const MachineVariables variables = ReadVariables(options, run);
    const Context context{variables, origin};
    const Judging judging{context, driver, options};
    const std::u16string keys = options.answer ? std::u16string(1, static_cast<char16_t>(*options.answer)) : u"n";
    verdicts->clear();
    for (const NamedRom& rom : roms) {
      RomVerdicts verdict;
      std::vector<RomEntry> entries;
      // A malformed ROM is the ROM's own fault: its message, naming the offset, stands for it.
      if (ReadRomEntries(rom.bytes, &entries, &verdict.error)) {
        ImageOutcome outcome = JudgeRomFile(judging, rom.name, entries, keys);
        if (!outcome.error.empty()) throw InputError{outcome.error};
        RenderPaths(outcome.record, outcome.entryPaths);
        std::ostringstream text;
        size_t next = 0;
        PrintText(outcome.record, outcome.explanations, next, text);
        verdict.record = std::move(outcome.record);
        verdict.text = text.str();
        verdict.policyUnchecked = outcome.romPolicyUnchecked;
      }
      verdicts->push_back(std::move(verdict));
    }
  } catch (const InputError& failure) {
    *error = failure.message;
    return false;
  }
  return true;
}

}  // namespace imagegate
