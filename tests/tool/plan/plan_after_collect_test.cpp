// SPDX-License-Identifier: MIT
// `imagegate collect --root` over a copy of a fleet machine's tree, then `imagegate plan` over
// what it wrote: the answer is the one the committed machine folders get, so collect keeps
// everything the plan reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../tool_test_support.hpp"
#include "tool/commands/collect_command.hpp"
#include "tool/commands/plan_command.hpp"

namespace imagegate::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 2027-01-04: the Microsoft UEFI CA 2011 has expired.
constexpr std::time_t NOW = 1798934400;

const std::vector<std::string> MACHINES = {"oem-2011", "other-pk", "test-keys"};

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The tree a running machine shows: its variables on efivarfs, its ESP mounted at /boot/efi.
fs::path MachineTree(const std::string& machine) {
  const fs::path root = ScratchDirectory() / "roots" / machine;
  const fs::path fleet = FixturePath("fleet/" + machine);
  fs::remove_all(root);
  WriteText(root / "etc/hostname", machine + "\n");
  WriteText(root / "proc/mounts", "sysfs /sys sysfs rw,nosuid 0 0\n/dev/sda1 /boot/efi vfat rw,relatime 0 0\n");
  fs::create_directories(root / "sys/firmware/efi/efivars");
  fs::copy(fleet / "efivars", root / "sys/firmware/efi/efivars");
  fs::create_directories(root / "boot/efi");
  fs::copy(fleet / "esp/0", root / "boot/efi", fs::copy_options::recursive);
  return root;
}

json Plan(const std::vector<std::string>& folders) {
  PlanOptions options;
  options.machines = folders;
  for (const char* update : {"microsoft/updates/KEKUpdate_Microsoft_PK3d8660c0.bin:KEK", "microsoft/updates/DBUpdate2024.bin:db",
                             "microsoft/updates/DBXUpdate.bin:dbx", "fleet/updates/dbx-revoke-grub.auth:dbx"}) {
    options.updates.push_back(FixturePath(update));
  }
  options.json = true;
  std::ostringstream out, err;
  EXPECT_EQ(RunPlan(options, DriverUnderTest(), NOW, out, err), 1) << err.str();
  return json::parse(out.str());
}

// A machine's answer without what names where its folder is.
json Answer(json machine) {
  machine.erase("folder");
  return machine;
}

std::vector<std::string> BootEntriesOf(const json& machine, const std::string& image) {
  for (const json& record : machine["before"]["images"]) {
    if (record["image"] == image) return record["boot_entries"].get<std::vector<std::string>>();
  }
  ADD_FAILURE() << image << " is not judged";
  return {};
}

TEST(PlanAfterCollect, CollectedMachinesGetTheAnswerOfTheHandMadeFolders) {
  std::vector<std::string> handMade, collected;
  for (const std::string& machine : MACHINES) {
    const fs::path out = ScratchDirectory() / "collected" / machine;
    fs::remove_all(out);
    std::ostringstream outText, errText;
    ASSERT_EQ(RunCollect({out.string(), MachineTree(machine).string(), {}, "0.0.0"}, outText, errText), 0) << errText.str();
    handMade.push_back(FixturePath("fleet/" + machine));
    collected.push_back(out.string());
  }
  const json expected = Plan(handMade);
  const json actual = Plan(collected);
  ASSERT_EQ(expected["machines"].size(), MACHINES.size());
  ASSERT_EQ(actual["machines"].size(), MACHINES.size());
  EXPECT_EQ(actual["steps"], expected["steps"]);
  EXPECT_EQ(actual["summary"], expected["summary"]);
  for (size_t index = 0; index < MACHINES.size(); ++index) {
    SCOPED_TRACE(MACHINES[index]);
    EXPECT_EQ(json::diff(Answer(actual["machines"][index]), Answer(expected["machines"][index])), json::array());
  }

  // The comparison sees a file collect would have left out: without Boot0000, shim is no boot
  // entry's image any more, and that machine's answer differs.
  const fs::path dropped = fs::path(collected[2]) / "efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  ASSERT_TRUE(fs::remove(dropped));
  const json shortened = Plan(collected);
  EXPECT_EQ(Answer(shortened["machines"][0]), Answer(expected["machines"][0]));
  EXPECT_NE(Answer(shortened["machines"][2]), Answer(expected["machines"][2]));
  EXPECT_EQ(BootEntriesOf(expected["machines"][2], "esp/0/EFI/debian/shimx64.efi"), std::vector<std::string>{"Boot0000"});
  EXPECT_EQ(BootEntriesOf(shortened["machines"][2], "esp/0/EFI/debian/shimx64.efi"), std::vector<std::string>{});
}

}  // namespace
}  // namespace imagegate::testing
