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
  std::string names;
  for (const CLI::App* subcommand : app.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + subcommand->get_name();
  }
  return "imagegate: " + TerminalText(left.front()) + ": unknown subcommand (" + names + ")";
}

std::string UsageErrorText(const CLI::App& app, const CLI::ParseError& error) {
  if (std::optional<std::string> unknown = UnknownSubcommandText(app)) return *unknown;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (const CLI::Option* option = RepeatedSingleOption(app)) {
      return CommandName(app) + ": " + option->get_name() + " is given " + std::to_string(option->count()) +
             " times, but it takes one value (see --help)";
    }
  }
  return CommandName(app) + ": " + TerminalText(error.what()) + " (see --help)";
}

}  // namespace imagegate
