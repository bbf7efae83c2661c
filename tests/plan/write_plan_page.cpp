// SPDX-License-Identifier: MIT
// Writes the plan's page for a plan document: the browser test's page, made by the same renderer.
//
//     write_plan_page DOCUMENT.json PAGE.html

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tool/plan/plan_page.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_plan_page DOCUMENT.json PAGE.html\n";
    return 2;
  }
  std::ifstream input(argv[1]);
  const nlohmann::json document = nlohmann::json::parse(input, nullptr, false);
  if (document.is_discarded()) {
    std::cerr << argv[1] << ": not a JSON document\n";
    return 2;
  }
  std::ofstream output(argv[2], std::ios::binary);
  output << imagegate::RenderPlanPage(document);
  return output.good() ? 0 : 1;
}
