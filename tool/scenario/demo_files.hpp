// SPDX-License-Identifier: MIT
// The files built into the binary for `imagegate demo`: its scenario and the keys, images and
// databases the scenario names (generated at build time by demo_embed.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace imagegate {

struct EmbeddedFile {
  const char* name;  // as the scenario names it, relative to tests/fixtures
  const unsigned char* bytes;
  size_t size;
};

EmbeddedFile DemoScenarioText();
std::span<const EmbeddedFile> DemoFiles();

}  // namespace imagegate
