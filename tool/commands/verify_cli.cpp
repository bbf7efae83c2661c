// SPDX-License-Identifier: MIT
// The terminal matters twice: a progress line when standard error is one, and the ask-user
// question when standard input is one.
#include "verify_cli.hpp"

#include <unistd.h>

#include <iostream>

#include "option_before_value.hpp"
#include "option_checks.hpp"
#include "tool/text/output_text.hpp"

namespace imagegate {
namespace {

// Names the image, shows the driver's dialogue and reads Y or N from the terminal; end of input
// answers no.
bool AskOnTerminal(const std::string& path, const std::string& console) {
  std::string text;
  for (char c : console) {
    if (c != '\r') text += c;
  }
  // The driver's own answer line is the last line: the question stands without it.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t lastLine = text.rfind('\n');
  const std::string question = lastLine == std::string::npos ? text : text.substr(lastLine + 1);
  std::cerr << "imagegate verify: " << TerminalText(path) << ":";
  if (text.empty() || text.front() != '\n') std::cerr << "\n";
  std::cerr << text.substr(0, text.size() - question.size());
  for (;;) {
    std::cerr << question << " " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) {
      std::cerr << "\n";
      return false;
    }
    if (line == "y" || line == "Y") return true;
    if (line == "n" || line == "N") return false;
  }
}

}  // namespace

CLI::Option* AddDatabaseOption(CLI::App* command, const std::string& name, std::vector<std::string>& files,
                               const std::string& description) {
  return command->add_option(name, files, description + "; one per " + name + ", repeated for more, in order")
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("FILE")
      ->check(NotAnOptionOf(command))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::App* AddVerifySubcommand(CLI::App& app, VerifyOptions& options, const DriverChoice& driver) {
  CLI::App* verify = app.add_subcommand(
      "verify", "Tell whether firmware would let each image run, and why: the driver judges each one through "
                "FileAuthentication in a fresh simulated platform");
  CLI::Option* paths =
      verify
          ->add_option("PATH", options.paths,
                       "Image files or PCI expansion ROM files, or directories searched recursively for PE and TE "
                       "images and ROM files")
          ->required();
  const char* formats =
      "signature lists (.esl), a signed update (.auth), an efivarfs file, an X.509 certificate in DER or PEM, "
      "or sha256:HEX, sha384:HEX, sha512:HEX";
  AddDatabaseOption(verify, "--db", options.db, std::string("Authorized database: ") + formats);
  AddDatabaseOption(verify, "--dbx", options.dbx, "Forbidden database, in the same forms");
  AddDatabaseOption(verify, "--dbt", options.dbt, "Timestamp authorities, in the same forms");
  verify->add_option("--efivars", options.efivars,
                     "Read db, dbx, dbt, SecureBoot, AuditMode and SecureBootSetup from an efivarfs directory such as "
                     "/sys/firmware/efi/efivars; --db, --dbx and --dbt append to its databases, the other options "
                     "override its values; a policy above 5 in its SecureBootSetup acts as 4, as the driver reads it");
  verify->add_option("--origin", options.origin,
                     "Where the image comes from (default: fixed, and option-rom for the images of a ROM file)")
      ->check(OneOf({"fixed", "removable", "option-rom", "firmware-volume", "network", "unknown"}));
  verify->add_option("--policy", options.policy,
                     "The \"SecureBootSetup\" policies, as option-rom=N,removable=N,fixed=N (any of the three, "
                     "each N from 0 to 5; any other value is refused); without it there is no such variable");
  verify->add_option("--setup-control", options.setupControl,
                     "The SetupControl byte of \"SecureBootSetup\" (1 unless given)")
      ->check(NumberFrom(0, 255));
  verify->add_option_function<std::string>(
             "--secure-boot", [&options](const std::string& value) { options.secureBoot = value == "on"; },
             "The \"SecureBoot\" variable (default on)")
      ->check(OneOf({"on", "off"}));
  verify->add_flag("--audit", options.audit, "Set \"AuditMode\" to 1");
  verify->add_option_function<std::string>(
             "--answer", [&options](const std::string& value) { options.answer = value[0]; },
             "The answer to the ask-user question of policy 5; without it the question is put on the terminal, "
             "and with no terminal the answer is n")
      ->check(OneOf({"y", "n"}));
  verify->add_flag("--explain", options.explain,
                   "For each signature and image digest: what the driver asked the crypto service, the dbx entries "
                   "that matched, the timestamp, and the db entry that verified it");
  verify->add_flag("--json", options.json, "Print one JSON document with every image's verdict and a summary");
  verify->add_option("-j,--jobs", options.jobs,
                     "Judge the images in N worker processes, each with its own simulated platform and driver "
                     "(default: one per online core); the output is the same for every N")
      ->check([](const std::string& value) {
        return value.find_first_not_of("0123456789") == std::string::npos && value.find_first_not_of('0') != std::string::npos
                   ? std::string()
                   : "\"" + value + "\" is not a number of 1 or more";
      })
      ->type_name("N");
  verify->callback([verify, paths, &options, &driver] {
    options.optionBeforePath = OptionBeforeEachValue(*verify, paths);
    options.progress = isatty(STDERR_FILENO) != 0;
    if (isatty(STDIN_FILENO) != 0) options.ask = AskOnTerminal;
    std::exit(RunVerify(options, driver, std::cout, std::cerr));
  });
  return verify;
}

}  // namespace imagegate
