// SPDX-License-Identifier: MIT

#include "option_checks.hpp"

#include <algorithm>

namespace imagegate {

CLI::Validator OneOf(std::vector<std::string> words) {
  std::string braced, listed;
  for (size_t index = 0; index < words.size(); ++index) {
    braced += (index == 0 ? "" : ",") + words[index];
    listed += (index == 0 ? "" : index + 1 == words.size() ? " or " : ", ") + words[index];
  }
  return CLI::Validator(
      [words = std::move(words), listed](std::string& value) {
        return std::find(words.begin(), words.end(), value) != words.end()
                   ? std::string()
                   : "\"" + value + "\" is not " + listed;
      },
      "{" + braced + "}");
}

CLI::Validator NumberFrom(long low, long high) {
  return CLI::Validator(
      [low, high](std::string& value) {
        size_t used = 0;
        long number = low - 1;
        try {
          number = std::stol(value, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        return used != 0 && used == value.size() && number >= low && number <= high
                   ? std::string()
                   : "\"" + value + "\" is not a number from " + std::to_string(low) + " to " + std::to_string(high);
      },
      "INT in [" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

CLI::Validator NotAnOptionOf(const CLI::App* command) {
  return CLI::Validator(
      [command](std::string& value) {
        const std::string name = value.substr(0, value.find('='));
        return name.size() > 1 && name[0] == '-' && command->get_option_no_throw(name) != nullptr
                   ? "\"" + name + "\" is an option, not its value"
                   : std::string();
      },
      "");
}

}  // namespace imagegate
