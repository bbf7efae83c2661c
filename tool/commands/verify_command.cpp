// SPDX-License-Identifier: MIT
// Reads the databases and variables first, so that a bad one stops the command before anything
// is printed; then judges each image in its own platform, here or in worker processes, decodes
// what the driver left into one JSON record per image, and writes the text form of each record
// as soon as it and every record before it are known. An image that cannot be read is named on
// standard error in its place, and the others are still judged.
#include "verify_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "database_file_among_images.hpp"
#include "tool/judging/image_judgement.hpp"
#include "tool/io/image_search.hpp"
#include "platform/inputs/input_file.hpp"
#include "tool/judging/image_records.hpp"
#include "tool/io/mapped_file.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/report_text.hpp"
#include "tool/judging/rom_images.hpp"
#include "tool/text/text_encoding.hpp"
#include "verify_inputs.hpp"
#include "tool/io/worker_pool.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

// Reads or maps the image (from the file the directory search left open, when it did), judges
// it with the keys typed at the console, and builds its record; the buffer ends with the call.
ImageOutcome JudgeFile(const Judging& judging, const std::string& path, const std::optional<InputFile>& opened,
                       const std::u16string& keys) {
  ImageOutcome outcome;
  std::optional<MappedFile> file =
      opened ? MappedFile::FromFile(*opened, &outcome.unreadable) : MappedFile::Open(path, &outcome.unreadable);
  if (!file) return outcome;
  const TruncatedFileGuard guard("imagegate verify", path, *file);
  std::string error;
  if (LooksLikeRomFile(file->Bytes())) {
    std::vector<RomEntry> entries;
    // A malformed ROM is one unreadable input, as a file that cannot be opened is: the rest are judged.
    if (!ReadRomEntries(file->Bytes(), &entries, &outcome.unreadable)) return outcome;
    return JudgeRomFile(judging, path, entries, keys);
  }
  const std::optional<Judgement> judgement = JudgeImage(judging.context.variables, file->Bytes(), judging.context.origin,
                                                        FileNameForPath(path), judging.driver, keys, error, true);
  if (!judgement) throw InputError{error};
  outcome.keyRead = judgement->keyRead;
  outcome.console = Utf8FromUtf16(judgement->console);
  std::string explanation;
  outcome.record = JudgementRecord(judging.context, path, file->Bytes(), *judgement, judging.options.explain,
                                   outcome.entryPaths, explanation, outcome.error);
  if (judging.options.explain) outcome.explanations.push_back(std::move(explanation));
  return outcome;
}

// The answer to the ask-user question is the user's when there is a terminal to ask on: a yes
// judges the image again with it.
ImageOutcome Settle(const Judging& judging, const std::string& path, const std::optional<InputFile>& opened,
                    ImageOutcome outcome, std::ostream& err) {
  const VerifyOptions& options = judging.options;
  if (!outcome.unreadable.empty()) return outcome;
  if (outcome.keyRead && !options.answer && options.ask) {
    if (options.progress) err << "\r\033[K" << std::flush;
    if (options.ask(path, outcome.console)) outcome = JudgeFile(judging, path, opened, u"y");
  }
  if (!outcome.error.empty()) throw InputError{outcome.error};
  return outcome;
}

// A worker's answer for one image: the outcome, or the input error that stopped it.
Bytes EncodeOutcome(const ImageOutcome& outcome) {
  json paths = json::array();
  for (const Bytes& path : outcome.entryPaths) paths.push_back(json::binary(path));
  return json::to_cbor(json{{"unreadable", outcome.unreadable},
                            {"record", outcome.record},
                            {"entry_paths", std::move(paths)},
                            {"explanations", outcome.explanations},
                            {"key_read", outcome.keyRead},
                            {"console", outcome.console},
                            {"error", outcome.error},
                            {"rom_policy_unchecked", outcome.romPolicyUnchecked}});
}

Bytes EncodeInputError(const std::string& message) { return json::to_cbor(json{{"input_error", message}}); }

ImageOutcome DecodeOutcome(const Bytes* answer, const std::string& path) {
  const InputError noAnswer{path + ": the worker judging it ended without an answer"};
  if (answer == nullptr) throw noAnswer;
  const json message = json::from_cbor(*answer, true, false);
  if (message.is_discarded() || !message.is_object()) throw noAnswer;
  try {
    if (message.contains("input_error")) throw InputError{message["input_error"].get<std::string>()};
    ImageOutcome outcome;
    outcome.unreadable = message.at("unreadable").get<std::string>();
    outcome.record = message.at("record");
    for (const json& entryPath : message.at("entry_paths")) outcome.entryPaths.push_back(entryPath.get_binary());
    outcome.explanations = message.at("explanations").get<std::vector<std::string>>();
    outcome.keyRead = message.at("key_read").get<bool>();
    outcome.console = message.at("console").get<std::string>();
    outcome.error = message.at("error").get<std::string>();
    outcome.romPolicyUnchecked = message.at("rom_policy_unchecked").get<bool>();
    return outcome;
  } catch (const json::exception&) {
    throw noAnswer;
  }
}

// Sizes in the unit that suits the whole list, as "1.2/8.0 GiB".
std::string ByteProgress(uint64_t done, uint64_t total) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  double scale = 1;
  while (unit + 1 < std::size(units) && static_cast<double>(total) >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  char text[96];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu/%llu bytes", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
  } else {
    std::snprintf(text, sizeof text, "%.1f/%.1f %s", static_cast<double>(done) / scale, static_cast<double>(total) / scale,
                  units[unit]);
  }
  return text;
}

class Progress {
 public:
  Progress(bool shown, const std::vector<std::string>& images, std::ostream& err) : shown_(shown), err_(err) {
    if (!shown_) return;
    files_ = images.size();
    for (const std::string& path : images) {
      std::error_code code;
      const uintmax_t size = std::filesystem::file_size(path, code);
      sizes_.push_back(code ? 0 : static_cast<uint64_t>(size));
      totalBytes_ += sizes_.back();
    }
  }

  // Shows the count of the images judged so far, image index included when done.
  void Show(size_t index, bool done) {
    if (!shown_) return;
    if (done) {
      ++doneFiles_;
      doneBytes_ += sizes_[index];
    }
    err_ << "\r\033[Kimagegate verify: " << doneFiles_ << "/" << files_ << " files, "
         << ByteProgress(doneBytes_, totalBytes_) << std::flush;
  }

  void Clear() {
    if (shown_) err_ << "\r\033[K" << std::flush;
  }

 private:
  bool shown_;
  std::ostream& err_;
  size_t files_ = 0, doneFiles_ = 0;
  std::vector<uint64_t> sizes_;
  uint64_t totalBytes_ = 0, doneBytes_ = 0;
};

// A database file where an image belongs: named as what it is, with the option its slip came
// from when it follows the value of one.
void RefuseDatabaseFileAmongImages(const VerifyOptions& options) {
  const std::optional<DatabaseFileAmongImages> file = FindDatabaseFileAmongImages(options.paths, options.optionBeforePath);
  if (!file) return;
  const std::string& option = file->optionBefore;
  const bool databaseOption = option == "--db" || option == "--dbx" || option == "--dbt";
  throw InputError{file->path + " is " + file->what + ", not an EFI image: " +
                   (databaseOption ? "give " + option + " once per file"
                                   : std::string("a database file is given with --db, --dbx or --dbt, once per file"))};
}

size_t JobCount(const VerifyOptions& options) {
  if (options.jobs != 0) return options.jobs;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

}  // namespace

int RunVerify(const VerifyOptions& options, const DriverChoice& driver, std::ostream& out, std::ostream& err) {
  ImageOriginChoice origin = ImageOriginChoice::Fixed;
  MachineVariables variables;
  FoundImages found;
  RunRecord inputs;
  try {
    origin = ReadOrigin(options);
    variables = ReadVariables(options, &inputs);
    RefuseDatabaseFileAmongImages(options);
  } catch (const InputError& failure) {
    err << "imagegate verify: " << TerminalText(failure.message) << "\n";
    return 2;
  }
  if (options.db.empty() && options.efivars.empty()) {
    err << "imagegate verify: no --db or --efivars: judging under an empty \"db\", where no signature verifies\n";
  }
  found.keepFilesOpen = true;
  for (const std::string& path : options.paths) AddImageArgument(path, &found);
  const std::vector<std::string>& images = found.images;
  json unreadable = json::array();
  auto reportUnreadable = [&](const std::string& path, const std::string& reason) {
    err << "imagegate verify: " << TerminalText(path) << ": " << TerminalText(reason) << "\n";
    json record;
    PutName(record, "path", path);
    record["reason"] = reason;
    unreadable.push_back(std::move(record));
  };
  for (const UnreadablePath& path : found.unreadable) reportUnreadable(path.path, path.reason);

  const Context context{variables, origin};
  const Judging judging{context, driver, options};
  const std::u16string keys = options.answer ? std::u16string(1, static_cast<char16_t>(*options.answer)) : u"n";
  // Text verdicts are written as they come; only a JSON document needs the records kept.
  json records = json::array();
  size_t judged = 0, refused = 0, notRun = 0;
  bool romPolicyUnchecked = false;
  Progress progress(options.progress, images, err);
  // Each verdict is written as soon as it and every one before it are known.
  auto accept = [&](size_t index, ImageOutcome outcome) {
    if (!outcome.unreadable.empty()) {
      progress.Clear();
      reportUnreadable(images[index], outcome.unreadable);
      return;
    }
    RenderPaths(outcome.record, outcome.entryPaths);
    const json& allowedHere = outcome.record["allowed"];
    if (allowedHere.is_null()) {
      ++notRun;
    } else if (!allowedHere.get<bool>()) {
      ++refused;
    }
    romPolicyUnchecked = romPolicyUnchecked || outcome.romPolicyUnchecked;
    if (!options.json) {
      std::ostringstream text;
      size_t next = 0;
      PrintText(outcome.record, outcome.explanations, next, text);
      progress.Clear();
      out << text.str() << std::flush;
    }
    ++judged;
    if (options.json) records.push_back(std::move(outcome.record));
  };
  // An error that is not the image's own (the driver cannot be started, its answer is malformed)
  // stops the command at the first image, in input order, that meets it.
  std::optional<std::string> failure;

  const size_t workers = std::min(JobCount(options), images.size());
  WorkerRun run = WorkerRun::NotStarted;
  progress.Show(0, false);
  if (workers > 1) {
    KeepDatabaseCertificates(variables);
    out.flush();
    err.flush();
    std::fflush(nullptr);
    run = RunInWorkers(
        images.size(), workers, 4 * workers,
        [&](size_t index) {
          try {
            return EncodeOutcome(JudgeFile(judging, images[index], found.files[index], keys));
          } catch (const InputError& error) {
            return EncodeInputError(error.message);
          }
        },
        [&](size_t index, const Bytes* answer) {
          try {
            accept(index, Settle(judging, images[index], found.files[index], DecodeOutcome(answer, images[index]), err));
            found.files[index].reset();
          } catch (const InputError& error) {
            failure = error.message;
            return false;
          }
          progress.Show(index, true);
          return true;
        });
  }
  // One job, one image, or no worker that could be started: every image is judged here.
  if (run == WorkerRun::NotStarted) {
    for (size_t index = 0; index < images.size() && !failure; ++index) {
      try {
        const std::optional<InputFile>& opened = found.files[index];
        accept(index, Settle(judging, images[index], opened, JudgeFile(judging, images[index], opened, keys), err));
        found.files[index].reset();
        progress.Show(index, true);
      } catch (const InputError& error) {
        failure = error.message;
      }
    }
  }
  progress.Clear();
  if (failure) {
    err << "imagegate verify: " << TerminalText(*failure) << "\n";
    return 2;
  }

  const size_t allowed = judged - refused - notRun;
  json notes = json::array();
  if (romPolicyUnchecked) notes.push_back(ROM_POLICY_UNCHECKED_NOTE);
  if (options.json) {
    json document = {{"driver", driver.file.empty() ? json("built-in") : json(driver.file)},
                     {"images", records},
                     {"unreadable", unreadable},
                     {"notes", std::move(notes)},
                     {"summary",
                      {{"images", judged},
                       {"allowed", allowed},
                       {"refused", refused},
                       {"not_run", notRun},
                       {"unreadable", unreadable.size()}}}};
    inputs.Driver(ChosenDriverIdentity(driver));
    out << JsonDocumentText(inputs, document) << "\n";
  } else {
    for (const json& note : notes) err << "imagegate verify: " << note.get<std::string>() << "\n";
    out << judged << (judged == 1 ? " image: " : " images: ") << allowed << " allowed, " << refused
        << " refused";
    if (notRun != 0) out << ", " << notRun << " not run";
    if (!unreadable.empty()) out << ", " << unreadable.size() << (unreadable.size() == 1 ? " path" : " paths") << " not read";
    out << "\n";
  }
  if (!unreadable.empty()) return 2;
  return refused == 0 ? 0 : 1;
}

}  // namespace imagegate
