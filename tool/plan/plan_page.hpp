// SPDX-License-Identifier: MIT
// The page of `imagegate plan --html`: one self-contained HTML file (inline CSS, no scripts, no
// outside assets) made from the plan's JSON document alone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace imagegate {

std::string RenderPlanPage(const nlohmann::json& document);

}  // namespace imagegate
