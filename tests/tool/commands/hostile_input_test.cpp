// SPDX-License-Identifier: MIT
// What a shell can hand the command: every subcommand that opens files is run, as a child process
// of its own under an address-space limit and a clock, on FIFOs, folders, devices, link loops,
// files and folders it may not read (as an unprivileged user when the suite runs as root), names
// that are not UTF-8 or hold control characters, a 5 GiB sparse file, a signed image cut short,
// and one bad path among good ones. Each must end with an exit status and a message in the
// command's own style, never a signal, a hang or an unbounded read.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool/text/output_text.hpp"
#include "../tool_test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define IMAGEGATE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMAGEGATE_UNDER_ASAN 1
#endif
#endif

namespace imagegate::testing {
namespace {

constexpr uid_t NOBODY = 65534;
constexpr uint64_t GiB = 1024ull * 1024 * 1024;
// Room for the 5 GiB mapping and the program; a copy of that file could not fit beside it.
constexpr uint64_t ADDRESS_SPACE_LIMIT = 7 * GiB;
#ifndef IMAGEGATE_UNDER_ASAN
// The sanitizers' shadow memory is anonymous too; without them the command needs about 1 MiB.
constexpr long PEAK_ANONYMOUS_KIB_LIMIT = 256 * 1024;
#endif
constexpr auto TIME_LIMIT = std::chrono::seconds(120);

struct ChildRun {
  bool exited = false;   // false: a signal ended it, or the clock did
  bool timedOut = false;
  int status = -1;
  std::string out;
  std::string err;
  long peakAnonymousKiB = 0;
};

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

long AnonymousKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

// Runs the command in a child with no standard input; as root the child becomes nobody first.
ChildRun RunCommand(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
                    uint64_t addressSpace = ADDRESS_SPACE_LIMIT) {
  const std::string outPath = (scratch / "child.out").string(), errPath = (scratch / "child.err").string();
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> words = {IMAGEGATE_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
#ifdef IMAGEGATE_UNDER_ASAN
    (void)addressSpace;
#else
    // The sanitizers reserve far more address space than any limit worth setting.
    const rlimit space{addressSpace, addressSpace};
    setrlimit(RLIMIT_AS, &space);
#endif
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  close(err);
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    run.peakAnonymousKiB = std::max(run.peakAnonymousKiB, AnonymousKiB(pid));
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() - start > TIME_LIMIT) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.exited = !run.timedOut && WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  run.out = FileText(outPath);
  run.err = FileText(errPath);
  return run;
}

bool HoldsRawControlBytes(const std::string& text) {
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) return true;
  }
  return !IsUtf8(text);
}

// The inputs, made once for the suite in a folder every user may enter.
class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("imagegate-hostile-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    const auto path = [](const char* name) { return (root_ / name).string(); };
    mkfifo(path("fifo").c_str(), 0644);
    std::filesystem::create_directories(root_ / "empty-folder");
    std::filesystem::create_symlink(root_ / "loop-b", root_ / "loop-a");
    std::filesystem::create_symlink(root_ / "loop-a", root_ / "loop-b");
    const Bytes image = ReadFixture("signed/leaf-sha256.efi");
    WriteFile(path("unreadable.efi"), image, 0000);
    std::filesystem::create_directories(root_ / "closed-folder");
    WriteFile((root_ / "closed-folder" / "inside.efi").string(), image, 0644);
    // Closed to its owner too, so the case holds for a suite run by a user; root's child runs as nobody.
    std::filesystem::permissions(root_ / "closed-folder", std::filesystem::perms::none);
    WriteFile(path("name-\xff\xfe.efi"), image, 0644);
    WriteFile(path("name-\x1b[31m\x07.efi"), image, 0644);
    WriteFile(path("cut-short.efi"), Bytes(image.begin(), image.begin() + static_cast<long>(image.size() / 2)), 0644);
    const int sparse = open(path("sparse-5GiB.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(sparse, static_cast<off_t>(5 * GiB)), 0);
    close(sparse);
  }

  static void TearDownTestSuite() {
    std::error_code code;
    std::filesystem::permissions(root_ / "closed-folder", std::filesystem::perms::owner_all, code);
    std::filesystem::remove_all(root_, code);
  }

  static void WriteFile(const std::string& path, const Bytes& bytes, int mode) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), static_cast<mode_t>(mode));
  }

  static std::string At(const std::string& name) { return (root_ / name).string(); }

  static std::filesystem::path root_;
};

std::filesystem::path HostileInput::root_;

// Where the hostile input goes in each subcommand's arguments.
struct Command {
  const char* name;
  std::vector<std::string> before, after;  // the arguments around the hostile one
  int openFailure;                         // the status when the input cannot be opened
};

std::vector<Command> Commands() {
  const std::string image = FixturePath("signed/leaf-sha256.efi");
  const std::string update = FixturePath("impact/dbx-revoke-leaf.auth");
  return {
      {"verify", {"verify", "-j", "1"}, {}, 2},
      {"verify", {"verify", "--db"}, {image}, 2},
      {"digest", {"digest"}, {}, 2},
      {"db", {"db"}, {}, 2},
      {"blockers", {"blockers"}, {}, 2},
      {"boot", {"boot"}, {}, 2},
      {"impact", {"impact", "--update"}, {image}, 2},
      // Not judged is "may break": exit 1, never 0.
      {"impact", {"impact", "--update", update}, {}, 1},
      {"verify", {"--driver"}, {"verify", image}, 2},
  };
}

struct Hostile {
  const char* what;
  std::string input;
  std::string reason;  // what the message says about it
};

TEST_F(HostileInput, EveryFileInputIsRefusedWithItsRealReasonNeverASignalOrAHang) {
  const Hostile cases[] = {
      {"a FIFO", At("fifo"), "is a FIFO, not a regular file"},
      {"/dev/zero", "/dev/zero", "is a device, not a regular file"},
      {"/dev/null", "/dev/null", "is a device, not a regular file"},
      {"a symbolic link loop", At("loop-a"), "Too many levels of symbolic links"},
      {"a file it may not read", At("unreadable.efi"), "Permission denied"},
      {"a file in a folder it may not enter", At("closed-folder") + "/inside.efi", "Permission denied"},
      {"a path through a file", FixturePath("signed/leaf-sha256.efi") + "/x", "Not a directory"},
      {"a name too long", At(std::string(300, 'n')), "File name too long"},
  };
  for (const Command& command : Commands()) {
    for (const Hostile& c : cases) {
      std::vector<std::string> arguments = command.before;
      arguments.push_back(c.input);
      arguments.insert(arguments.end(), command.after.begin(), command.after.end());
      SCOPED_TRACE(std::string(command.name) + " " + c.what + ": " + ::testing::PrintToString(arguments));
      const ChildRun run = RunCommand(arguments, root_);
      ASSERT_FALSE(run.timedOut);
      ASSERT_TRUE(run.exited) << run.err;
      EXPECT_EQ(run.status, command.openFailure) << run.err;
      EXPECT_EQ(run.err.rfind(std::string("imagegate ") + command.name + ": ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find(c.input + ": " + c.reason), std::string::npos) << run.err;
    }
  }
}

// A folder given where a file is expected: the image commands search it, the others refuse it.
TEST_F(HostileInput, AFolderWhereAFileIsExpected) {
  const std::string folder = At("empty-folder");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"digest", folder}, 2, "imagegate digest: " + folder + ": no PE, TE or ROM file in this directory\n"},
      {{"blockers", folder}, 2, "imagegate blockers: " + folder + ": no PE, TE or ROM file in this directory\n"},
      {{"db", folder}, 2, "imagegate db: " + folder + ": is a directory\n"},
      {{"boot", folder}, 2, "imagegate boot: " + folder + ": is a directory\n"},
      {{"impact", "--update", folder, FixturePath("signed/leaf-sha256.efi")}, 2, folder + ": is a directory\n"},
      {{"verify", folder}, 2, "imagegate verify: " + folder + ": no PE, TE or ROM file in this directory\n"},
      {{"impact", "--update", FixturePath("impact/dbx-revoke-leaf.auth"), folder}, 1,
       "Not judged (1):\n  " + folder + ": no PE, TE or ROM file in this directory\n"},
      {{"impact", "--update", FixturePath("impact/dbx-revoke-leaf.auth"), "--esp", folder}, 2,
       "imagegate impact: nothing to judge: give --esp, --roms or image paths\n"},
      {{"verify", "--efivars", folder, FixturePath("signed/leaf-sha256.efi")}, 2,
       "imagegate verify: --efivars: " + folder + ": empty (efivarfs is not mounted"},
      {{"impact", "--update", FixturePath("impact/dbx-revoke-leaf.auth"), "--efivars", "/etc"}, 2,
       "imagegate impact: --efivars: /etc: no file is named Name-GUID as efivarfs names variables\n"},
      {{"status", "--efivars", At("fifo")}, 2, At("fifo") + ": Not a directory"},
      {{"impact", "--update", FixturePath("impact/dbx-revoke-leaf.auth"), "--esp", At("closed-folder")}, 1,
       "Not judged (1):\n  " + At("closed-folder") + ": cannot be listed: Permission denied\n"},
      {{"verify", At("closed-folder")}, 2,
       "imagegate verify: " + At("closed-folder") + ": cannot be listed: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ChildRun run = RunCommand(c.arguments, root_);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
  }
}

// Databases, updates and scenarios are held to tens of MiB and refused by their size; images are
// mapped, so a 5 GiB one is judged within the address-space limit and without a copy.
TEST_F(HostileInput, AFiveGibibyteSparseFileIsNeverReadWhole) {
  const std::string big = At("sparse-5GiB.bin");
  const std::string ceiling = "is 5368709120 bytes, over the 32 MiB ceiling for ";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"db", big}, 2, big + ": " + ceiling + "a signature database or update"},
      {{"boot", big}, 2, big + ": " + ceiling + "a scenario"},
      {{"impact", "--update", big, FixturePath("signed/leaf-sha256.efi")}, 2, big + ": " + ceiling},
      {{"verify", "--dbx", big, FixturePath("signed/leaf-sha256.efi")}, 2, big + ": " + ceiling},
      {{"verify", "-j", "1", big}, 1, big + ": refused (Access Denied)"},
      {{"digest", big}, 2, big + ": not a PE32, PE32+ or TE image"},
      {{"blockers", big}, 2, big + ": not a PE32 or PE32+ image"},
      {{"impact", "--update", FixturePath("impact/dbx-revoke-leaf.auth"), big}, 0, "Refused already (1):\n  " + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ChildRun run = RunCommand(c.arguments, root_);
    ASSERT_FALSE(run.timedOut);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
#ifndef IMAGEGATE_UNDER_ASAN
    EXPECT_LT(run.peakAnonymousKiB, PEAK_ANONYMOUS_KIB_LIMIT);
#endif
  }
}

// Names that are not UTF-8 or that hold control characters: JSON stays valid and keeps the bytes,
// text shows them escaped.
TEST_F(HostileInput, NamesOfAnyBytesGiveValidJsonAndEscapedText) {
  const std::string notUtf8 = At("name-\xff\xfe.efi");
  const std::string control = At("name-\x1b[31m\x07.efi");
  const std::string update = FixturePath("impact/dbx-revoke-leaf.auth");
  const std::vector<std::vector<std::string>> commands = {
      {"verify", "-j", "1"}, {"digest"}, {"blockers"}, {"impact", "--update", update}};
  for (const std::string& name : {notUtf8, control}) {
    for (const std::vector<std::string>& command : commands) {
      std::vector<std::string> arguments = command;
      arguments.push_back(name);
      SCOPED_TRACE(TerminalText(::testing::PrintToString(arguments)));
      const ChildRun text = RunCommand(arguments, root_);
      ASSERT_TRUE(text.exited) << text.err;
      EXPECT_NE(text.status, 2) << text.err;
      EXPECT_FALSE(HoldsRawControlBytes(text.out + text.err)) << TerminalText(text.out + text.err);
      EXPECT_NE(text.out.find(TerminalText(name)), std::string::npos) << text.out;

      arguments.insert(arguments.begin() + 1, "--json");
      const ChildRun json = RunCommand(arguments, root_);
      ASSERT_TRUE(json.exited) << json.err;
      const nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
      ASSERT_FALSE(document.is_discarded()) << TerminalText(json.out);
      const nlohmann::json& files = document.contains("images") ? document["images"] : document["files"];
      ASSERT_EQ(files.size(), 1u);
      if (name == notUtf8) {
        EXPECT_EQ(files[0]["path_bytes"], Hex(Bytes(name.begin(), name.end())));
      } else {
        EXPECT_EQ(files[0]["path"], name);
        EXPECT_FALSE(files[0].contains("path_bytes"));
      }
    }
  }
}

// A signed image cut short is judged and refused, and one bad path among good ones is named while
// the good ones are still answered.
TEST_F(HostileInput, ACutImageIsRefusedAndOneBadPathDoesNotHideTheGoodOnes) {
  const std::string cut = At("cut-short.efi");
  const std::string good = FixturePath("signed/leaf-sha256.efi");
  const std::string fifo = At("fifo");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {{"verify", "-j", "1", cut}, 1, {cut + ": refused"}},
      {{"digest", cut}, 2, {"imagegate digest: " + cut + ": "}},
      {{"blockers", cut}, 2, {"imagegate blockers: " + cut + ": "}},
      {{"verify", "-j", "2", good, fifo, good}, 2,
       {"imagegate verify: " + fifo + ": is a FIFO, not a regular file\n", "2 images: 0 allowed, 2 refused, 1 path not read"}},
      {{"digest", good, fifo, good}, 2, {"imagegate digest: " + fifo + ": is a FIFO", "  " + good + "\n"}},
      {{"blockers", good, fifo}, 2, {"imagegate blockers: " + fifo + ": is a FIFO", good + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ChildRun run = RunCommand(c.arguments, root_);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& message : c.messages) {
      EXPECT_NE((run.err + run.out).find(message), std::string::npos) << run.err << run.out;
    }
  }
}

// Standard input stands for the one input of db and digest, within the same ceiling.
TEST_F(HostileInput, ADashReadsStandardInputWithinTheCeiling) {
  const std::string binary = "'" + std::string(IMAGEGATE_BINARY) + "'";
  const std::string script = binary + " digest - < '" + FixturePath("images/tiny-x64.efi") + "' && " + binary +
                             " db - < '" + FixturePath("efivars/root.esl") + "' && head -c 40000000 /dev/zero | " +
                             binary + " db -";
  FILE* pipe = popen(("(" + script + ") 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  const int status = pclose(pipe);
  EXPECT_NE(output.find(FixtureDigestHex("images/tiny-x64.efi", "sha256") + "  -\n"), std::string::npos) << output;
  EXPECT_NE(output.find("-: signature lists, 1 list"), std::string::npos) << output;
  EXPECT_NE(output.find("imagegate db: -: is more than 33554432 bytes, over the 32 MiB ceiling"), std::string::npos)
      << output;
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

#ifndef IMAGEGATE_UNDER_ASAN
// Memory that runs out is an exception like any other: a message and exit status 2, not SIGABRT.
TEST_F(HostileInput, RunningOutOfMemoryEndsWithAMessage) {
  const std::string big = At("thirty-MiB.esl");
  WriteFile(big, Bytes(30 * 1024 * 1024), 0644);
  const ChildRun run = RunCommand({"db", big}, root_, 48 * 1024 * 1024);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "imagegate db: out of memory\n");
}
#endif

// Usage errors speak the command's style too, and an unknown subcommand is called one.
TEST_F(HostileInput, UsageErrorsNameTheSubcommand) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"frobnicate"}, "imagegate: frobnicate: unknown subcommand"},
      {{"frobnicate", "--help"}, "imagegate: frobnicate: unknown subcommand (demo, boot, devpath,"},
      {{"--help", "frobnicate"}, "imagegate: frobnicate: unknown subcommand"},
      {{"verify", "--origin", "fixed", "--origin", "removable", "x"},
       "imagegate verify: --origin is given 2 times, but it takes one value (see --help)\n"},
      {{"--driver", "a", "--driver", "b", "demo"}, "imagegate demo: --driver is given 2 times, but it takes one value"},
      {{"digest", "--alg", "md5", "x"},
       "imagegate digest: --alg: \"md5\" is not sha1, sha256, sha384 or sha512 (see --help)\n"},
      {{"verify"}, "imagegate verify: PATH is required"},
      {{}, "imagegate: no subcommand given (demo, boot, devpath,"},
      {{"--bogus"}, "imagegate: --bogus: no such option (see --help)\n"},
      {{"--bogus", "verify", "x"}, "imagegate verify: --bogus: no such option (see --help)\n"},
      {{"verify", "--bogus=1", "x"}, "imagegate verify: --bogus: no such option (see --help)\n"},
      {{"boot", "a.json", "b.json"}, "imagegate boot: \"b.json\": one argument too many (see --help)\n"},
      {{"verify", "x", "--db"}, "imagegate verify: --db needs a value (see --help)\n"},
      {{"--driver"}, "imagegate: --driver needs a value (see --help)\n"},
      // The parser hands the next word to an option that takes a value, even another option.
      {{"verify", "--db", "--json", "x"}, "imagegate verify: --db: \"--json\" is an option, not its value (see --help)\n"},
      {{"impact", "--update", "u.auth", "--esp", "--roms"}, "imagegate impact: --esp: \"--roms\" is an option, not its value"},
      {{"verify", "--origin", "attic", "x"},
       "imagegate verify: --origin: \"attic\" is not fixed, removable, option-rom, firmware-volume, network or unknown"},
      {{"verify", "--setup-control", "300", "x"}, "imagegate verify: --setup-control: \"300\" is not a number from 0 to 255"},
      {{"impact", "--update", "u.auth", "--var", "KEK", "x"}, "imagegate impact: --var: \"KEK\" is not dbx, db or dbt"},
      {{"verify", "--json=maybe", "x"}, "imagegate verify: --json takes no value (see --help)\n"},
      {{"devpath", "--no-shortcuts=x", "7fff0400"}, "imagegate devpath: --no-shortcuts takes no value (see --help)\n"},
      {{"impact", "--update", "u.auth", "--no-kek-check=x"}, "imagegate impact: --no-kek-check takes no value"},
      {{"blockers", "--digests-only", "--leaf-only", "x"},
       "imagegate blockers: --digests-only and --leaf-only cannot be given together (see --help)\n"},
      // The file after a database option's value is traced to that option; after anything else
      // the message names the three.
      {{"verify", "--db", FixturePath("pki/root.crt"), FixturePath("pki/root.der"), FixturePath("images/tiny-x64.efi")},
       "imagegate verify: " + FixturePath("pki/root.der") + " is an X.509 certificate, not an EFI image: give --db once "
       "per file\n"},
      {{"verify", "--dbx=" + FixturePath("efivars/dbx-digests.esl"), FixturePath("pki/root.der"), FixturePath("images/tiny-x64.efi")},
       "imagegate verify: " + FixturePath("pki/root.der") + " is an X.509 certificate, not an EFI image: give --dbx once "
       "per file\n"},
      {{"verify", "--db", FixturePath("pki/root.crt"), "--json", FixturePath("pki/root.der")},
       "imagegate verify: " + FixturePath("pki/root.der") + " is an X.509 certificate, not an EFI image: a database "
       "file is given with --db, --dbx or --dbt, once per file\n"},
      {{"impact", "--update", FixturePath("impact/dbx-revoke-leaf.auth"), FixturePath("impact/dbx-revoke-leaf.auth"),
        FixturePath("images/tiny-x64.efi")},
       "imagegate impact: " + FixturePath("impact/dbx-revoke-leaf.auth") + " is a signed EFI_VARIABLE_AUTHENTICATION_2 "
       "update, not an EFI image: impact takes one --update\n"},
  };
  for (const Case& c : cases) {
    const ChildRun run = RunCommand(c.arguments, root_);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

// The help says where the installed driver is, what a directory search finds, and that a typed
// policy out of range is refused.
TEST_F(HostileInput, HelpSaysWhatTheOptionsReallyDo) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> phrases;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"--help"}, {"/usr/lib/imagegate/imagegate.efi", "build/imagegate.efi"}, {}},
      {{"verify", "--help"}, {"each N from 0 to 5", "above 5 in its SecureBootSetup acts as 4", "ROM files"}, {"sanitises"}},
      {{"impact", "--help"}, {"every PE and TE image and PCI expansion ROM file", "one file"}, {"every PE file"}},
      {{"digest", "--help"}, {"directories"}, {}},
      {{"blockers", "--help"}, {"directories"}, {}},
  };
  for (const Case& c : cases) {
    const ChildRun run = RunCommand(c.arguments, root_);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    // Help lines are wrapped: the phrases are looked for with the line breaks folded away.
    std::string text;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t start = line.find_first_not_of(' ');
      if (start != std::string::npos) text += " " + line.substr(start);
    }
    for (const std::string& phrase : c.phrases) EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << run.out;
    for (const std::string& phrase : c.absent) EXPECT_EQ(text.find(phrase), std::string::npos) << phrase;
  }
}

// Help fits a terminal of 80 columns, and a subcommand's help is its own, not the main one.
TEST_F(HostileInput, EveryHelpFitsEightyColumns) {
  const char* commands[] = {"", "demo", "boot", "devpath", "digest", "db", "verify", "impact", "blockers", "status", "roms"};
  for (const std::string command : commands) {
    std::vector<std::string> arguments = {"--help"};
    if (!command.empty()) arguments.insert(arguments.begin(), command);
    const ChildRun run = RunCommand(arguments, root_);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_NE(run.out.find("Usage: " + std::string(IMAGEGATE_BINARY) + (command.empty() ? "" : " " + command) + " ["),
              std::string::npos)
        << run.out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Usage: ", 0) != 0) {
        EXPECT_LE(line.size(), 80u) << command << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace imagegate::testing
