// SPDX-License-Identifier: MIT
// `imagegate collect` over a machine tree built here from the fixtures: the folder it fills, its
// manifest and digests, what it refuses to write into, and what it will not copy from a hostile
// EFI system partition.
#include "tool/commands/collect_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "../tool_test_support.hpp"
#include "tool/commands/status_command.hpp"

namespace imagegate::testing {
namespace {

namespace fs = std::filesystem;

const std::string GLOBAL = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file << text;
}

std::string Sha256Hex(const Bytes& bytes) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return HexBytes(digest, size);
}

// An efivarfs file of an EFI_LOAD_OPTION whose device path is one file-path node and the end node.
Bytes LoadOption(const std::u16string& description, const std::u16string& filePath) {
  Bytes path = {0x04, 0x04, 0, 0};
  for (char16_t c : filePath + u'\0') {
    path.push_back(static_cast<uint8_t>(c));
    path.push_back(static_cast<uint8_t>(c >> 8));
  }
  path[2] = static_cast<uint8_t>(path.size());
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  Bytes option = {0x07, 0, 0, 0, /* attributes */ 0x01, 0, 0, 0, static_cast<uint8_t>(path.size()), 0};
  for (char16_t c : description + u'\0') {
    option.push_back(static_cast<uint8_t>(c));
    option.push_back(static_cast<uint8_t>(c >> 8));
  }
  return Concatenated({option, path});
}

// ROOT: the hostname, a kernel release, /proc/mounts naming /boot/efi as vfat, the fixture
// machine's variables with a third boot entry naming a file no search takes for an image, an
// unrelated variable, the fixture ESP, and the fixture sysfs's PCI devices.
struct MachineTree {
  fs::path root;
  fs::path esp;
  fs::path efivars;

  MachineTree() : root(ScratchDirectory() / "root"), esp(root / "boot/efi"), efivars(root / "sys/firmware/efi/efivars") {
    fs::remove_all(root);
    WriteText(root / "etc/hostname", "fixture-host\n");
    WriteText(root / "proc/sys/kernel/osrelease", "6.1.0-fixture\n");
    WriteText(root / "proc/mounts",
              "sysfs /sys sysfs rw,nosuid 0 0\n/dev/vda1 /boot/efi vfat rw,relatime,fmask=0077 0 0\n");
    fs::create_directories(efivars);
    fs::copy(FixturePath("impact/machine"), efivars);
    fs::remove(efivars / ("BootOrder" + GLOBAL));
    WriteScratch(efivars / ("BootOrder" + GLOBAL), {0x07, 0, 0, 0, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00});
    WriteScratch(efivars / ("Boot0002" + GLOBAL),
                 LoadOption(u"grub's configuration", u"\\EFI\\FEDORA\\GRUB.CFG"));
    WriteScratch(efivars / ("Lang" + GLOBAL), {0x07, 0, 0, 0, 'e', 'n', 'g'});
    fs::create_directories(esp);
    fs::copy(FixturePath("impact/esp"), esp, fs::copy_options::recursive);
    fs::create_directories(root / "sys/bus");
    fs::copy(FixturePath("sysfs/bus"), root / "sys/bus", fs::copy_options::recursive);
  }

  static void WriteScratch(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

struct CollectResult {
  int status;
  std::string out;
  std::string err;
  nlohmann::json manifest;  // null when none was written
};

CollectResult Collect(const fs::path& out, const MachineTree& tree, std::vector<std::string> esps = {}) {
  std::ostringstream outText, errText;
  const int status = RunCollect({out.string(), tree.root.string(), std::move(esps), "9.8.7"}, outText, errText);
  nlohmann::json manifest;
  if (fs::exists(out / "manifest.json")) manifest = nlohmann::json::parse(ReadFile((out / "manifest.json").string()));
  return {status, outText.str(), errText.str(), manifest};
}

std::map<std::string, std::string> ManifestDigests(const nlohmann::json& manifest) {
  std::map<std::string, std::string> digests;
  for (const nlohmann::json& file : manifest["files"]) digests[file["path"]] = file["sha256"];
  return digests;
}

TEST(CollectCommand, CopiesWhatAJudgementNeedsWithTheirDigests) {
  const MachineTree tree;
  const fs::path out = ScratchDirectory() / "out";
  fs::remove_all(out);
  const CollectResult run = Collect(out, tree);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json& manifest = run.manifest;
  EXPECT_EQ(manifest["format_version"], 1);
  EXPECT_EQ(manifest["imagegate_version"], "9.8.7");
  EXPECT_EQ(manifest["host"], "fixture-host");
  EXPECT_EQ(manifest["kernel"], "6.1.0-fixture");
  EXPECT_EQ(manifest["root"], tree.root.string());
  EXPECT_TRUE(std::regex_match(manifest["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << manifest["time"];
  EXPECT_EQ(manifest["esps"], nlohmann::json::parse(R"([{"folder": "esp/0", "mount_point": "/boot/efi", "device": "/dev/vda1"}])"));
  EXPECT_EQ(manifest["unreadable"], nlohmann::json::array());
  EXPECT_EQ(manifest["complete"], true);

  // Each source file, by where it lands; Lang is no variable a judgement reads.
  std::map<std::string, fs::path> expected;
  for (const fs::directory_entry& entry : fs::directory_iterator(FixturePath("impact/machine"))) {
    expected["efivars/" + entry.path().filename().string()] = tree.efivars / entry.path().filename();
  }
  expected["efivars/Boot0002" + GLOBAL] = tree.efivars / ("Boot0002" + GLOBAL);
  // grub.cfg is no image: it is there because a boot entry names it.
  for (const char* file : {"EFI/BOOT/BOOTX64.EFI", "EFI/fedora/shimx64.efi", "EFI/tools/other.efi", "EFI/fedora/grub.cfg"}) {
    expected[std::string("esp/0/") + file] = tree.esp / file;
  }
  for (const char* device : {"0000:00:03.0", "0000:00:04.0"}) {
    expected[std::string("roms/") + device + ".rom"] = tree.root / "sys/bus/pci/devices" / device / "rom";
  }
  const std::map<std::string, std::string> digests = ManifestDigests(manifest);
  std::vector<std::string> listed, wanted;
  for (const auto& [path, digest] : digests) listed.push_back(path);
  for (const auto& [path, source] : expected) wanted.push_back(path);
  EXPECT_EQ(listed, wanted);
  for (const nlohmann::json& file : manifest["files"]) {
    const std::string path = file["path"];
    SCOPED_TRACE(path);
    const Bytes copied = ReadFile((out / path).string());
    EXPECT_EQ(copied.size(), file["size"].get<uint64_t>());
    EXPECT_EQ(Sha256Hex(copied), file["sha256"]);
    ASSERT_EQ(expected.count(path), 1u);
    EXPECT_EQ(copied, ReadFile(expected[path].string()));
  }

  // The copied variables are a machine's efivarfs to every command.
  std::ostringstream fromCopy, fromSource, err;
  ASSERT_EQ(RunStatus({(out / "efivars").string(), false}, fromCopy, err), 0) << err.str();
  ASSERT_EQ(RunStatus({tree.efivars.string(), false}, fromSource, err), 0) << err.str();
  const std::string copyText = fromCopy.str(), sourceText = fromSource.str();
  EXPECT_EQ(copyText.substr(copyText.find('\n')), sourceText.substr(sourceText.find('\n')));
}

TEST(CollectCommand, EspOptionReplacesTheMountsAndNamesNoDevice) {
  const MachineTree tree;
  const fs::path other = ScratchDirectory() / "other-esp";
  fs::remove_all(other);
  WriteText(other / "EFI/BOOT/BOOTX64.EFI", "");
  fs::copy_file(FixturePath("signed/leaf-sha256.efi"), other / "EFI/BOOT/BOOTX64.EFI", fs::copy_options::overwrite_existing);
  const fs::path out = ScratchDirectory() / "out";
  fs::remove_all(out);
  const CollectResult run = Collect(out, tree, {other.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.manifest["esps"], nlohmann::json::parse("[{\"folder\": \"esp/0\", \"mount_point\": \"" + other.string() +
                                                        "\", \"device\": null}]"));
  EXPECT_EQ(ReadFile((out / "esp/0/EFI/BOOT/BOOTX64.EFI").string()), ReadFixture("signed/leaf-sha256.efi"));
  EXPECT_FALSE(fs::exists(out / "esp/0/EFI/fedora")) << "the mounted ESP is not searched when --esp names one";
}

TEST(CollectCommand, RefusesAFolderThatIsNotNewOrEmpty) {
  const MachineTree tree;
  const fs::path used = ScratchDirectory() / "used";
  fs::remove_all(used);
  WriteText(used / "notes.txt", "the user's own file\n");
  const fs::path file = ScratchDirectory() / "a-file";
  WriteText(file, "not a folder\n");
  const fs::path empty = ScratchDirectory() / "empty";
  fs::remove_all(empty);
  fs::create_directories(empty);
  struct Case {
    fs::path out;
    int status;
    const char* said;
  };
  const Case cases[] = {{used, 2, "exists and is not empty"}, {file, 2, "exists and is not a directory"}, {empty, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const CollectResult run = Collect(c.out, tree);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.manifest.is_null(), c.status != 0);
  }
  EXPECT_EQ(fs::directory_iterator(used)->path().filename(), "notes.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(used), fs::directory_iterator()), 1);
}

TEST(CollectCommand, AVariableThatCannotBeReadMakesTheFolderIncomplete) {
  const MachineTree tree;
  const fs::path dbx = tree.efivars / "dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
  fs::remove(dbx);
  ASSERT_EQ(mkfifo(dbx.c_str(), 0644), 0);
  const fs::path out = ScratchDirectory() / "out";
  fs::remove_all(out);
  const CollectResult run = Collect(out, tree);
  EXPECT_EQ(run.status, 2);
  ASSERT_FALSE(run.manifest.is_null()) << "what was read is kept, with a manifest saying what is missing";
  EXPECT_EQ(run.manifest["complete"], false);
  EXPECT_EQ(run.manifest["unreadable"],
            nlohmann::json::parse(R"([{"path": ")" + dbx.string() + R"(", "reason": "is a FIFO, not a regular file"}])"));
  EXPECT_FALSE(fs::exists(out / "efivars" / dbx.filename()));
  EXPECT_TRUE(fs::exists(out / "efivars/db-d719b2cb-3d3a-4596-a3bc-dad00e67656f"));
  EXPECT_NE(run.err.find(out.string() + " is incomplete: 1 path could not be read\n"), std::string::npos) << run.err;
}

// Run by a user who is not root (root drops to nobody in a child process, as root reads any file).
TEST(CollectCommand, AVariableOnlyRootMayReadIsSaidToNeedRoot) {
  const MachineTree tree;
  fs::permissions(tree.efivars / ("KEK" + GLOBAL), fs::perms::none);
  const fs::path out = ScratchDirectory() / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    std::ostringstream ignored, err;
    const int status = RunCollect({out.string(), tree.root.string(), {}, "9.8.7"}, ignored, err);
    const std::string text = err.str();
    (void)!write(pipeEnds[1], text.data(), text.size());
    _exit(status);
  }
  close(pipeEnds[1]);
  std::string err;
  char chunk[4096];
  for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) err.append(chunk, static_cast<size_t>(got));
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status), 2) << err;
  const nlohmann::json manifest = nlohmann::json::parse(ReadFile((out / "manifest.json").string()));
  EXPECT_EQ(manifest["complete"], false);
  EXPECT_EQ(manifest["unreadable"],
            nlohmann::json::parse(R"([{"path": ")" + (tree.efivars / ("KEK" + GLOBAL)).string() +
                                  R"x(", "reason": "needs root (Permission denied)"}])x"));
  EXPECT_NE(err.find("1 path could not be read; reading them needs root: run it as root\n"), std::string::npos) << err;
}

TEST(CollectCommand, CopiesNothingAHostileEspLeadsOutTo) {
  const MachineTree tree;
  const fs::path outside = ScratchDirectory() / "outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  fs::copy_file(FixturePath("signed/leaf-sha256.efi"), outside / "secret.efi");
  WriteText(outside / "shadow", "root:$6$secret\n");
  fs::create_symlink(outside / "secret.efi", tree.esp / "EFI/linked.efi");
  fs::create_symlink(outside / "shadow", tree.esp / "EFI/shadow");
  fs::create_directory_symlink(outside, tree.esp / "EFI/outside");
  fs::create_symlink(tree.esp / "EFI/loop-b", tree.esp / "EFI/loop-a");
  fs::create_symlink(tree.esp / "EFI/loop-a", tree.esp / "EFI/loop-b");
  fs::create_symlink("/dev/zero", tree.esp / "EFI/zero.efi");
  ASSERT_EQ(mkfifo((tree.esp / "EFI/fifo.efi").c_str(), 0644), 0);
  // An image's head on a file larger than FAT32 holds (sparse: no disk is used).
  const Bytes image = ReadFixture("signed/leaf-sha256.efi");
  MachineTree::WriteScratch(tree.esp / "EFI/huge.efi", image);
  fs::resize_file(tree.esp / "EFI/huge.efi", 5ull << 30);
  // A boot entry that leads out through a link to a folder.
  MachineTree::WriteScratch(tree.efivars / ("Boot0002" + GLOBAL),
                            LoadOption(u"out", u"\\EFI\\outside\\secret.efi"));
  const fs::path out = ScratchDirectory() / "out";
  fs::remove_all(out);
  const CollectResult run = Collect(out, tree);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.manifest["complete"], true);
  std::vector<std::string> esp;
  for (const auto& [path, digest] : ManifestDigests(run.manifest)) {
    if (path.rfind("esp/", 0) == 0) esp.push_back(path);
  }
  EXPECT_EQ(esp, (std::vector<std::string>{"esp/0/EFI/BOOT/BOOTX64.EFI", "esp/0/EFI/fedora/shimx64.efi",
                                           "esp/0/EFI/tools/other.efi"}));
  for (const char* name : {"linked.efi", "outside/secret.efi"}) {
    EXPECT_NE(run.err.find((tree.esp / "EFI" / name).string() + ": leads out of the EFI system partition"), std::string::npos)
        << name << "\n" << run.err;
  }
  EXPECT_NE(run.err.find((tree.esp / "EFI/huge.efi").string() + ": is 5368709120 bytes, more than a FAT32 file can hold"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace imagegate::testing
