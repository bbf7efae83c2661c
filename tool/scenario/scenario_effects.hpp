// SPDX-License-Identifier: MIT
// What a step caused on the platform's side: the execution-information entries, measurements,
// connect-policy queries, status codes, "db" lists and console text that appeared since it began.
#pragma once

#include <cstddef>

#include "tool/scenario/scenario_platform.hpp"

namespace imagegate::scenario {

// How far each record of the platform reached when a step began.
struct EffectsMark {
  size_t execution = 0, measured = 0, queries = 0, status = 0, console = 0;
  Bytes db;
};

EffectsMark MarkEffects(ScenarioPlatform& platform);

// Puts what appeared since the mark into the step's entry.
void CollectEffects(ScenarioPlatform& platform, const EffectsMark& seen, json& entry);

}  // namespace imagegate::scenario
