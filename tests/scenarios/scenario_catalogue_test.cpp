// SPDX-License-Identifier: MIT
// Each scenario of the catalogue gives its verdicts and leaves the platform unharmed; the
// hardening runner holds the same scenarios to this under every injected failure.
#include "scenario_catalogue.hpp"

#include <gtest/gtest.h>

namespace imagegate::testing {
namespace {

TEST(CatalogueScenario, EveryScenarioGivesItsVerdicts) {
  for (const catalogue::Scenario& scenario : catalogue::Catalogue()) {
    Firmware firmware;
    EXPECT_EQ(scenario.run(firmware), scenario.verdicts) << scenario.name;
    EXPECT_TRUE(firmware.Misuse().empty()) << scenario.name << ": " << firmware.Misuse().front();
    EXPECT_EQ(catalogue::ExecutionInfoFault(firmware), "") << scenario.name;
  }
}

}  // namespace
}  // namespace imagegate::testing
