// imagegate: runs the Secure Boot image gate driver in a simulated DXE platform.
#include <CLI/CLI.hpp>
#include <iostream>

#include "demo_command.hpp"

int main(int argc, char** argv) {
  CLI::App app{"imagegate: tell whether firmware would let an EFI image run, using the firmware driver's own code"};
  app.set_version_flag("--version", "imagegate " IMAGEGATE_VERSION);
  app.require_subcommand(1);

  CLI::App* demo = app.add_subcommand("demo", "Start the driver in the simulated platform and show what it set up");
  demo->callback([] { std::exit(imagegate::RunDemo(std::cout)); });

  CLI11_PARSE(app, argc, argv);
  return 0;
}
