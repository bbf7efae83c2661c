// SPDX-License-Identifier: MIT

#include "usage_error_text.hpp"

#include <vector>

#include "tool/text/output_text.hpp"

namespace imagegate {
namespace {

// The option given more often than it takes values, in the subcommand run or before it.
const CLI::Option* RepeatedSingleOption(const CLI::App& app) {
  std::vector<const CLI::App*> commands = {&app};
  for (const CLI::App* subcommand : app.get_subcommands()) commands.push_back(subcommand);
  for (const CLI::App* command : commands) {
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw && option->get_items_expected_max() == 1 &&
          option->count() > 1) {
        return option;
      }
    }
  }
  return nullptr;
}

// The subcommand run, or the main command before one is known.
const CLI::App& CommandRun(const CLI::App& app) {
  const std::vector<CLI::App*> subcommands = app.get_subcommands();
  return subcommands.empty() ? app : *subcommands.front();
}

std::string SubcommandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* subcommand : app.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + subcommand->get_name();
  }
  return names;
}

// A word the command does not take: an option it does not have, or one argument too many.
std::optional<std::string> ExtraWordText(const CLI::App& command) {
  const std::vector<std::string> left = command.remaining();
  if (left.empty()) return std::nullopt;
  const std::string& word = left.front();
  if (word.size() > 1 && word[0] == '-') {
    return TerminalText(word.substr(0, word.find('='))) + ": no such option";
  }
  return "\"" + TerminalText(word) + "\": one argument too many";
}

// Two options given together where one excludes the other.
std::optional<std::string> ExcludedPairText(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    if (option->count() == 0) continue;
    for (const CLI::Option* excluded : option->get_excludes()) {
      if (excluded->count() != 0) {
        return option->get_name() + " and " + excluded->get_name() + " cannot be given together";
      }
    }
  }
  return std::nullopt;
}

// An option given last, or before another option, without the value it takes. The parser names
// the option at the start of its message.
std::optional<std::string> MissingValueText(const CLI::App& command, const std::string& message) {
  const std::string name = message.substr(0, message.find(':'));
  const CLI::Option* option = command.get_option_no_throw(name);
  if (option == nullptr || option->get_items_expected_min() == 0) return std::nullopt;
  return name + " needs a value";
}

// A flag given a value it cannot read as yes or no ("--json=maybe"). The parser's message is
// "Could not convert: NAME = VALUE".
std::optional<std::string> FlagValueText(const CLI::App& command, const std::string& message) {
  const std::string prefix = "Could not convert: ";
  const size_t equals = message.find(" = ");
  if (message.rfind(prefix, 0) != 0 || equals == std::string::npos) return std::nullopt;
  const std::string name = message.substr(prefix.size(), equals - prefix.size());
  const CLI::Option* option = command.get_option_no_throw(name);
  if (option == nullptr || option->get_items_expected_max() != 0) return std::nullopt;
  return name + " takes no value";
}

}  // namespace

std::string CommandName(const CLI::App& app) {
  const std::vector<CLI::App*> subcommands = app.get_subcommands();
  return subcommands.empty() ? std::string("imagegate") : "imagegate " + subcommands.front()->get_name();
}

std::optional<std::string> UnknownSubcommandText(const CLI::App& app) {
  const std::vector<std::string> left = app.remaining();
  if (!app.get_subcommands().empty() || left.empty() || left.front().empty() || left.front()[0] == '-') {
    return std::nullopt;
  }
  return "imagegate: " + TerminalText(left.front()) + ": unknown subcommand (" + SubcommandNames(app) + ")";
}

std::string UsageErrorText(const CLI::App& app, const CLI::ParseError& error) {
  if (std::optional<std::string> unknown = UnknownSubcommandText(app)) return *unknown;
  const CLI::App& command = CommandRun(app);
  std::optional<std::string> text;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (const CLI::Option* option = RepeatedSingleOption(app)) {
      text = option->get_name() + " is given " + std::to_string(option->count()) + " times, but it takes one value";
    } else {
      text = MissingValueText(command, error.what());
      if (!text && &command != &app) text = MissingValueText(app, error.what());
    }
  } else if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    text = FlagValueText(command, error.what());
  } else if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    text = ExcludedPairText(command);
  } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // An unknown word before the subcommand is the main command's.
    text = ExtraWordText(command);
    if (!text) text = ExtraWordText(app);
  } else if (&command == &app && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // No subcommand: a word before it that is an option the main command lacks is the slip.
    text = ExtraWordText(app);
    if (!text) text = "no subcommand given (" + SubcommandNames(app) + ")";
  }
  return CommandName(app) + ": " + (text ? *text : TerminalText(error.what())) + " (see --help)";
}

}  // namespace imagegate
