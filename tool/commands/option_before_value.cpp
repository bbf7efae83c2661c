// SPDX-License-Identifier: MIT

#include "option_before_value.hpp"

namespace imagegate {

std::vector<std::string> OptionBeforeEachValue(const CLI::App& command, const CLI::Option* positional) {
  std::vector<std::string> before;
  const CLI::Option* previous = nullptr;
  // The parser records one entry per value taken, in command-line order.
  for (const CLI::Option* option : command.parse_order()) {
    if (option == positional) {
      before.push_back(previous == nullptr ? std::string() : previous->get_name());
    }
    previous = option;
  }
  return before;
}

}  // namespace imagegate
