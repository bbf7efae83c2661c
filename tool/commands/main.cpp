// SPDX-License-Identifier: MIT
// imagegate: runs the Secure Boot image gate driver in a simulated DXE platform.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "apply_command.hpp"
#include "blockers_command.hpp"
#include "boot_command.hpp"
#include "collect_command.hpp"
#include "db_command.hpp"
#include "demo_command.hpp"
#include "digest_command.hpp"
#include "devpath_command.hpp"
#include "driver_choice.hpp"
#include "impact_command.hpp"
#include "plan_command.hpp"
#include "option_before_value.hpp"
#include "option_checks.hpp"
#include "tool/text/help_lines.hpp"
#include "roms_command.hpp"
#include "status_command.hpp"
#include "usage_error_text.hpp"
#include "verify_cli.hpp"

namespace {

// The parser's help, filled to 80 columns.
class WrappedHelpFormatter : public CLI::Formatter {
 public:
  WrappedHelpFormatter() { column_width(imagegate::HELP_DESCRIPTION_COLUMN); }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return imagegate::WrappedHelp(CLI::Formatter::make_help(app, std::move(name), mode));
  }
};

// An exception thrown where none can be caught (a destructor, a noexcept function) still ends
// the command with a message and exit status 2, not a signal.
[[noreturn]] void OnTerminate() {
  static const char message[] = "imagegate: internal error: an exception was not caught\n";
  (void)!write(STDERR_FILENO, message, sizeof message - 1);
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  CLI::App app{"imagegate: tell whether firmware would let an EFI image run, using the firmware driver's own code"};
  // Before the subcommands are added: each takes its parent's formatter.
  app.formatter(std::make_shared<WrappedHelpFormatter>());
  app.set_version_flag("--version", "imagegate " IMAGEGATE_VERSION);
  app.require_subcommand(1);

  imagegate::DriverChoice driver;
  app.add_option("--driver", driver.file,
                 "Run this imagegate.efi, loaded by the platform's PE32+ loader, instead of the built-in driver "
                 "(the package's is /usr/lib/imagegate/imagegate.efi, $(PREFIX)/lib/imagegate/imagegate.efi after "
                 "make install, build/imagegate.efi in the checkout)");

  imagegate::DemoOptions demoOptions;
  CLI::App* demo = app.add_subcommand(
      "demo", "Run a narrated simulated boot, built into this program, and explain each verdict of the driver");
  demo->add_flag("--json", demoOptions.json, "Print the boot's report as one JSON document");
  demo->callback([&demoOptions, &driver] { std::exit(imagegate::RunDemo(demoOptions, driver, std::cout, std::cerr)); });

  imagegate::BootOptions bootOptions;
  CLI::App* boot = app.add_subcommand(
      "boot", "Run a simulated boot described by a scenario file (JSON) and report every step the driver saw");
  boot->add_option("SCENARIO", bootOptions.scenario, "The scenario file; the files it names are relative to it")
      ->required();
  boot->add_flag("--json", bootOptions.json, "Print the boot's report as one JSON document");
  boot->callback([&bootOptions, &driver] { std::exit(imagegate::RunBoot(bootOptions, driver, std::cout, std::cerr)); });

  imagegate::DevpathOptions devpathOptions;
  CLI::App* devpath = app.add_subcommand(
      "devpath", "Check device paths given as hex bytes and print them as text, as the driver names images");
  devpath->add_option("HEX", devpathOptions.hex,
                      "A device path as hex bytes, end node included; spaces, colons or dashes may stand between bytes")
      ->required();
  devpath->add_flag_callback("--no-shortcuts", [&devpathOptions] { devpathOptions.shortcuts = false; },
                    "Print messaging vendor nodes in the generic VenMsg(...) form instead of VenVt100() and the like");
  devpath->add_flag("--json", devpathOptions.json, "Print one JSON document with the text or the error of each path");
  devpath->callback([&devpathOptions] { std::exit(imagegate::RunDevpath(devpathOptions, std::cout, std::cerr)); });

  imagegate::DigestOptions digestOptions;
  CLI::App* digest = app.add_subcommand(
      "digest", "Print the Authenticode digest of each EFI image, as firmware computes it, like sha256sum");
  digest->add_option("--alg", digestOptions.algorithm, "The digest algorithm")
      ->check(imagegate::OneOf({"sha1", "sha256", "sha384", "sha512"}))
      ->default_str("sha256");
  digest->add_flag("--json", digestOptions.json, "Print one JSON document with the digest or the error of each file");
  digest->add_option("FILE", digestOptions.files,
                     "PE32, PE32+ or TE image files, or PCI expansion ROM files (each EFI image), or directories "
                     "searched recursively for them")
      ->required();
  digest->callback([&digestOptions] { std::exit(imagegate::RunDigest(digestOptions, std::cout, std::cerr)); });

  imagegate::DbOptions dbOptions;
  CLI::App* db = app.add_subcommand(
      "db", "Decode signature databases: each list's type and owner, and every certificate, hash or revoked certificate");
  db->add_flag("--json", dbOptions.json, "Print one JSON document with every list and entry of each input");
  db->add_option("FILE", dbOptions.files,
                 "Signature lists (.esl), a signed update (.auth), an efivarfs file, an X.509 certificate in DER "
                 "or PEM, or sha256:HEX, sha384:HEX, sha512:HEX")
      ->required();
  db->add_flag("--diff", dbOptions.diff,
               "Given two inputs A and B: the entries in B and not in A, then those in A and not in B "
               "(exit status 1 when there are any)");
  db->callback([&dbOptions] {
    std::exit(dbOptions.diff ? imagegate::RunDbDiff(dbOptions, std::cout, std::cerr)
                             : imagegate::RunDb(dbOptions, std::cout, std::cerr));
  });

  imagegate::VerifyOptions verifyOptions;
  imagegate::AddVerifySubcommand(app, verifyOptions, driver);

  imagegate::ImpactOptions impactOptions;
  CLI::App* impact = app.add_subcommand(
      "impact", "Before a dbx (or db, dbt) update is applied: which boot entries and EFI binaries the driver would "
                "refuse afterwards, and which entry of the update hits them");
  impact->add_option("--update", impactOptions.update,
                     "The update: a signed EFI_VARIABLE_AUTHENTICATION_2 file (.auth), signature lists (.esl) or an "
                     "efivarfs file, one file; applied as an append write")
      ->check(imagegate::NotAnOptionOf(impact))
      ->required();
  impact->add_option("--var", impactOptions.variable, "The variable the update is for")
      ->check(imagegate::OneOf({"dbx", "db", "dbt"}))
      ->default_str("dbx");
  impact->add_option("--efivars", impactOptions.efivars,
                     "The machine's efivarfs directory: db, dbx, dbt, SecureBoot, KEK, BootOrder, Boot#### and "
                     "BootCurrent");
  impact->add_option("--esp", impactOptions.esp,
                     "An EFI system partition's directory: every PE and TE image and PCI expansion ROM file "
                     "under it is judged, and boot entries are found in it; one per --esp, repeated for more")
      ->expected(1)
      ->check(imagegate::NotAnOptionOf(impact))
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  impact->add_flag_callback("--no-kek-check", [&impactOptions] { impactOptions.kekCheck = false; },
                   "Do not check the update's signature against the machine's KEK");
  impact->add_flag("--json", impactOptions.json, "Print one JSON document with every image's verdicts before and after");
  impact->add_flag("--roms", impactOptions.roms,
                   "Judge the EFI images of the PCI devices' expansion ROMs too, as option ROMs (see roms)");
  impact->add_option("--sysfs", impactOptions.sysfs, "With --roms: sysfs, or a copy of its bus/pci/devices tree")
      ->default_str("/sys");
  CLI::Option* impactPaths = impact->add_option(
      "PATH", impactOptions.paths,
      "More image files or PCI expansion ROM files, or directories searched for PE and TE images and ROM files");
  impact->callback([impact, impactPaths, &impactOptions, &driver] {
    impactOptions.optionBeforePath = imagegate::OptionBeforeEachValue(*impact, impactPaths);
    std::exit(imagegate::RunImpact(impactOptions, driver, std::cout, std::cerr));
  });

  imagegate::PlanOptions planOptions;
  CLI::App* plan = app.add_subcommand(
      "plan", "A staged Secure Boot key rollout over machine folders: each update written in order as each "
              "machine's firmware would, and after each step every boot entry, ESP binary and option ROM judged");
  plan->add_option("--machines", planOptions.machines,
                   "Machine folders, as collect writes them (efivars/, esp/N/, roms/*.rom, manifest.json)")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  plan->add_option("--update", planOptions.updates,
                   "FILE:VAR, VAR one of KEK, db, dbx, dbt; repeatable, applied in the order given")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  plan->add_option("--nv-budget", planOptions.nvBudget,
                   "Flag the step after which PK, KEK, db, dbx and dbt hold more data than BYTES together");
  plan->add_flag("--json", planOptions.json, "Print one JSON document with every machine's steps and findings");
  plan->add_option("--html", planOptions.html,
                   "Write the plan as one self-contained HTML page (machines by steps, and the binaries) to FILE");
  plan->callback([&planOptions, &driver] {
    std::exit(imagegate::RunPlan(planOptions, driver, std::time(nullptr), std::cout, std::cerr));
  });

  imagegate::ApplyOptions applyOptions;
  CLI::App* apply = app.add_subcommand(
      "apply", "Write a signed update to a copy of a machine's efivarfs folder as the firmware would (signed by PK "
               "for KEK, by KEK for db, dbx and dbt; entries already present not added again), or say why it refuses");
  apply->add_option("--efivars", applyOptions.efivars, "The machine's efivarfs folder: PK, KEK, db, dbx, dbt, SetupMode")
      ->required();
  apply->add_option("--update", applyOptions.update,
                    "The update: a signed EFI_VARIABLE_AUTHENTICATION_2 file (.auth), or signature lists (.esl)")
      ->required();
  apply->add_option("--var", applyOptions.variable,
                    "The variable written (default: the one the update's signature verifies for)")
      ->check(CLI::IsMember({"KEK", "db", "dbx", "dbt"}));
  apply->add_option("--out", applyOptions.out, "The new efivarfs folder: must not exist, or be empty")->required();
  apply->add_flag("--json", applyOptions.json, "Print one JSON document with the write's record");
  apply->callback([&applyOptions] { std::exit(imagegate::RunApply(applyOptions, std::cout, std::cerr)); });

  imagegate::BlockersOptions blockersOptions;
  CLI::App* blockers = app.add_subcommand(
      "blockers", "List every dbx entry that would make the driver refuse each file: its Authenticode digests, and "
                  "each signing certificate and its TBS hashes");
  blockers->add_option("FILE", blockersOptions.files,
                       "Signed or unsigned PE32 or PE32+ image files, or PCI expansion ROM files (each EFI image), "
                       "or directories searched recursively for them")
      ->required();
  blockers->add_option("--esl", blockersOptions.esl,
                       "Write the entries to this file as signature lists, ready to sign as a dbx update");
  blockers->add_option("--time", blockersOptions.time,
                       "The TBS-hash entries' revocation time, UTC: 0 (revoked whatever the timestamp) or "
                       "YYYY-MM-DD[ HH:MM:SS]")
      ->default_str("0");
  blockers->add_option("--owner", blockersOptions.owner,
                       "The owner GUID written into the entries; --esl needs it");
  CLI::Option* digestsOnly = blockers->add_flag_callback(
      "--digests-only", [&blockersOptions] { blockersOptions.scope = imagegate::BlockerScope::DigestsOnly; },
      "--esl writes only the Authenticode digests: it revokes these images only");
  CLI::Option* leafOnly = blockers->add_flag_callback(
      "--leaf-only", [&blockersOptions] { blockersOptions.scope = imagegate::BlockerScope::LeafOnly; },
      "--esl writes the digests and the signers' certificates and TBS hashes, no CA: it revokes every image of "
      "these signers");
  CLI::Option* includeCa = blockers->add_flag_callback(
      "--include-ca", [&blockersOptions] { blockersOptions.scope = imagegate::BlockerScope::IncludeCa; },
      "--esl writes every entry, the CAs' too: it revokes every image signed under those CAs");
  digestsOnly->excludes(leafOnly)->excludes(includeCa);
  leafOnly->excludes(includeCa);
  blockers->add_flag("--json", blockersOptions.json, "Print one JSON document with every file's entries");
  blockers->callback([&blockersOptions] { std::exit(imagegate::RunBlockers(blockersOptions, std::cout, std::cerr)); });

  imagegate::StatusOptions statusOptions;
  CLI::App* status = app.add_subcommand(
      "status", "Show a machine's Secure Boot state: the mode variables, and what PK, KEK, db, dbx and dbt hold");
  status->add_option("--efivars", statusOptions.efivars, "The efivarfs directory")
      ->default_str("/sys/firmware/efi/efivars");
  status->add_flag("--json", statusOptions.json, "Print the state as one JSON document");
  status->callback([&statusOptions] { statusOptions.now = std::time(nullptr);
    std::exit(imagegate::RunStatus(statusOptions, std::cout, std::cerr)); });

  imagegate::CollectOptions collectOptions;
  collectOptions.version = IMAGEGATE_VERSION;
  CLI::App* collect = app.add_subcommand(
      "collect", "Copy what a later judgement needs from this machine into a new folder: the Secure Boot and boot "
                 "variables, the EFI system partitions' binaries, the PCI devices' ROMs and a manifest of SHA-256s");
  collect->add_option("--out", collectOptions.out, "The folder to fill; it must not exist or be empty")->required();
  collect->add_option("--root", collectOptions.root,
                      "Read a copy of a machine's tree (etc/hostname, proc/mounts, sys/) instead of /")
      ->default_str("/");
  collect->add_option("--esp", collectOptions.esps,
                      "An EFI system partition's directory, instead of the vfat mounts of /proc/mounts; repeatable")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  collect->callback([&collectOptions] { std::exit(imagegate::RunCollect(collectOptions, std::cout, std::cerr)); });

  imagegate::RomsOptions romsOptions;
  CLI::App* roms = app.add_subcommand(
      "roms", "List the PCI devices that have an expansion ROM, and whether firmware would run each EFI image of "
              "each ROM, judged by the driver as an option ROM of the device");
  roms->add_option("--sysfs", romsOptions.sysfs,
                   "sysfs, or a copy of it holding bus/pci/devices/*/{vendor,device,class,rom}; on sysfs itself "
                   "each ROM is enabled for the read and disabled after, which needs root")
      ->default_str("/sys");
  roms->add_option("--efivars", romsOptions.verify.efivars,
                   "The efivarfs directory of the machine's db, dbx, dbt, SecureBoot and SecureBootSetup (default: "
                   "SYSFS/firmware/efi/efivars when there is one); a policy above 5 in its SecureBootSetup acts as 4, "
                   "as the driver reads it");
  const std::string romDatabases = "signature lists, a signed update, an efivarfs file, a certificate or sha256:HEX, "
                                   "appended to the machine's";
  imagegate::AddDatabaseOption(roms, "--db", romsOptions.verify.db, "Authorized database: " + romDatabases);
  imagegate::AddDatabaseOption(roms, "--dbx", romsOptions.verify.dbx, "Forbidden database: " + romDatabases);
  imagegate::AddDatabaseOption(roms, "--dbt", romsOptions.verify.dbt, "Timestamp authorities: " + romDatabases);
  roms->add_option("--policy", romsOptions.verify.policy,
                   "The \"SecureBootSetup\" policies, as for verify (option-rom=N is the one that counts here)");
  roms->add_flag("--json", romsOptions.verify.json, "Print one JSON document with every device and ROM image");
  roms->callback([&romsOptions, &driver] { std::exit(imagegate::RunRoms(romsOptions, driver, std::cout, std::cerr)); });

  // A subcommand that calls driver code directly, not through the driver's entry point and
  // protocols, cannot run a driver file: saying so beats silently running the built-in code.
  app.parse_complete_callback([&app, &driver] {
    if (driver.file.empty()) return;
    std::string names;
    for (std::string_view name : imagegate::DRIVER_SUBCOMMANDS) {
      if (app.got_subcommand(std::string(name))) return;
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    throw CLI::ValidationError("--driver", "only the subcommands that run the driver take it: " + names);
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version end with 0; a usage error ends with 2, as unreadable input does.
    // A word that names no subcommand is an error even when --help follows it.
    const std::optional<std::string> unknown = imagegate::UnknownSubcommandText(app);
    if (!unknown && error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    std::cerr << (unknown ? *unknown : imagegate::UsageErrorText(app, error)) << "\n";
    return 2;
  } catch (const std::bad_alloc&) {
    std::cerr << imagegate::CommandName(app) << ": out of memory\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << imagegate::CommandName(app) << ": internal error: " << error.what() << "\n";
    return 2;
  } catch (...) {
    std::cerr << imagegate::CommandName(app) << ": internal error\n";
    return 2;
  }
  return 0;
}
