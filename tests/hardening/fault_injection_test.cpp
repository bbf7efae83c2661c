// SPDX-License-Identifier: MIT
// Every catalogue scenario, and every scenario file run by the boot engine of `imagegate boot`,
// under every injected failure. A scenario is run once normally, counting the platform calls
// that can fail (pool allocations, GetVariable and SetVariable, LocateProtocol and
// HandleProtocol, the crypto service's HashRegions and Pkcs7Request, the firmware volume's
// ReadSection), then once with only the Nth call failing and once with the Nth and every later
// call failing, for every N up to the count. Each run must leave the platform unharmed, allow no
// image the normal run refused, and leave a well-formed execution-information table. The driver
// reads image bytes from the caller's buffer itself, so there is no image reader call to fail; it
// makes no Block I/O reads and calls no ReadFile. The runner reads the driver's deferred queue, so
// it runs the linked driver only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "child_process.hpp"
#include "driver/dispatch/deferred_queue.hpp"
#include "tool/scenario/scenario_engine.hpp"
#include "scenarios/scenario_catalogue.hpp"

namespace imagegate::testing {
namespace {

using catalogue::Scenario;
using catalogue::Verdicts;
using json = nlohmann::json;

// Pool blocks the driver keeps on purpose, and whose number a failure may change: the
// configuration tables it installs and the deferred queue with its path copies (an image that a
// failure keeps from being judged trusted is queued).
size_t BlocksHeldOnPurpose(Firmware& firmware) {
  Pool& pool = firmware.PoolServices();
  size_t held = 0;
  const EFI_SYSTEM_TABLE* system = firmware.SystemTable();
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
    if (pool.Owns(system->ConfigurationTable[i].VendorTable)) ++held;
  }
  if (pool.Owns(DeferredImageQueue.Entries)) {
    ++held;
    for (UINT64 i = 0; i < DeferredImageQueue.Count; ++i) {
      if (pool.Owns(DeferredImageQueue.Entries[i].DevicePath)) ++held;
    }
  }
  return held;
}

struct Outcome {
  Verdicts verdicts;
  uint64_t calls = 0;
  size_t otherBlocks = 0;  // live pool blocks not held on purpose
};

using PlatformHook = std::function<void(Firmware&)>;
// One run of a scenario on a fresh platform: arm is called on it before the driver starts,
// inspect once the last request is answered; gives the verdicts.
using ScenarioRun = std::function<Verdicts(const PlatformHook& arm, const PlatformHook& inspect)>;

Outcome RunOnce(const ScenarioRun& run, uint64_t nth, FaultMode mode, const std::string& what) {
  Outcome outcome;
  const PlatformHook arm = [&](Firmware& firmware) {
    if (nth != 0) firmware.Faults().Arm(nth, mode);
  };
  const PlatformHook inspect = [&](Firmware& firmware) {
    firmware.Faults().Disarm();
    outcome.calls = firmware.Faults().Calls();
    for (const std::string& misuse : firmware.Misuse()) ADD_FAILURE() << what << ": " << misuse;
    const std::string tableFault = catalogue::ExecutionInfoFault(firmware);
    EXPECT_EQ(tableFault, "") << what;
    outcome.otherBlocks = firmware.PoolServices().OutstandingCount() - BlocksHeldOnPurpose(firmware);
  };
  outcome.verdicts = run(arm, inspect);
  return outcome;
}

// The normal run, then every counted call failing in each of the modes: once (transient) or from
// there on (persistent). mayPass: the requests that a failure may let through, each for a reason
// its scenario gives.
void ExpectEveryFailureFailsClosed(const std::string& name, const ScenarioRun& run, const std::vector<size_t>& mayPass,
                                   std::initializer_list<FaultMode> modes = {FaultMode::Transient,
                                                                             FaultMode::Persistent}) {
  const Outcome normal = RunOnce(run, 0, FaultMode::Transient, name);
  ASSERT_GT(normal.calls, 0u) << name;
  uint64_t runs = 0;
  uint64_t passedAsExcepted = 0;
  for (const FaultMode mode : modes) {
    for (uint64_t nth = 1; nth <= normal.calls; ++nth) {
      const std::string what =
          name + (mode == FaultMode::Transient ? ", call " : ", calls from ") + std::to_string(nth) + " failing";
      const Outcome faulted = RunOnce(run, nth, mode, what);
      ++runs;
      ASSERT_EQ(faulted.verdicts.size(), normal.verdicts.size()) << what;
      for (size_t i = 0; i < normal.verdicts.size(); ++i) {
        if (std::find(mayPass.begin(), mayPass.end(), i) != mayPass.end()) {
          if (!EFI_ERROR(faulted.verdicts[i])) ++passedAsExcepted;
          continue;
        }
        if (!EFI_ERROR(faulted.verdicts[i])) {
          EXPECT_FALSE(EFI_ERROR(normal.verdicts[i])) << what << ": request " << i << " allowed, refused in the normal run";
        }
      }
      // Whatever a failure changes, the driver keeps no more memory than the normal run, apart
      // from what it holds on purpose.
      EXPECT_LE(faulted.otherBlocks, normal.otherBlocks) << what << ": pool blocks left that nothing holds";
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("[ fault runs ] %s: %llu counted calls, %llu injected runs", name.c_str(),
              static_cast<unsigned long long>(normal.calls), static_cast<unsigned long long>(runs));
  if (passedAsExcepted != 0) {
    std::printf(", %llu requests let through as the scenario allows", static_cast<unsigned long long>(passedAsExcepted));
  }
  std::printf("\n");
}

class FaultInjection : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultInjection, EveryInjectedFailureFailsClosed) {
  const std::vector<Scenario> scenarios = catalogue::Catalogue();
  const Scenario& scenario = scenarios[GetParam()];
  const ScenarioRun run = [&scenario](const PlatformHook& arm, const PlatformHook& inspect) {
    Firmware firmware;
    arm(firmware);
    const Verdicts verdicts = scenario.run(firmware);
    inspect(firmware);
    return verdicts;
  };
  {
    Firmware firmware;
    ASSERT_EQ(scenario.run(firmware), scenario.verdicts) << scenario.name;
  }
  ExpectEveryFailureFailsClosed(scenario.name, run, scenario.refusedOnlyWithOptionalService);
}

std::string ScenarioName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = std::to_string(info.param) + "_";
  for (const char c : std::string(catalogue::Catalogue()[info.param].name)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FaultInjection, ::testing::Range<size_t>(0, catalogue::Catalogue().size()),
                         ScenarioName);

// Whether the driver left its EFI_SECURITY2_ARCH_PROTOCOL installed. Without it the DXE core
// runs every image unchecked, so every request then counts as allowed, whatever the boot
// engine's report says.
bool InstallsSecurity2(Firmware& firmware) {
  void* interface = nullptr;
  return !EFI_ERROR(firmware.Protocols().LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface));
}

// The scenario files of the tests and the examples, through the boot engine of `imagegate boot`;
// the verdicts are the load steps' in order. The one whose boot ends in the driver's halt never
// returns, and is left to its own test.
std::vector<std::filesystem::path> ScenarioFiles() {
  std::vector<std::filesystem::path> files;
  for (const char* folder : {IMAGEGATE_SCENARIOS_DIR, IMAGEGATE_EXAMPLES_DIR}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      if (json::parse(in).dump().find("\"halt\":true") == std::string::npos) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Requests that may pass under a failure, and why.
std::vector<size_t> MayPassUnderFailures(const std::string& file) {
  // Refused only by the connect policy: a failed look-up of its service cannot be told from its
  // absence, and without the service every path is allowed.
  if (file == "connect_policy_refuses.json") return {0};
  // The keys are typed ahead: a failure that refuses the first image without its question
  // leaves that question's "y" to answer the second image's.
  if (file == "ask_user.json") return {1};
  return {};
}

// Each file twice, once per mode, so that the longest runs go side by side.
class ScenarioFileFaults : public ::testing::TestWithParam<std::tuple<std::filesystem::path, FaultMode>> {};

TEST_P(ScenarioFileFaults, EveryInjectedFailureFailsClosed) {
  const std::filesystem::path file = std::get<0>(GetParam());
  const FaultMode mode = std::get<1>(GetParam());
  std::ifstream in(file);
  const json scenario = json::parse(in);
  const ScenarioRun run = [&](const PlatformHook& arm, const PlatformHook& inspect) {
    Verdicts verdicts;
    std::string error;
    bool unguarded = false;
    const PlatformHook inspectAll = [&](Firmware& firmware) {
      unguarded = !InstallsSecurity2(firmware);
      inspect(firmware);
    };
    const ScenarioReportSink sink = [&](const json& report) {
      for (const json& step : report["steps"]) {
        if (!step.contains("allowed")) continue;
        verdicts.push_back(unguarded || step["allowed"].get<bool>() ? EFI_SUCCESS : EFI_ACCESS_DENIED);
      }
      return 0;
    };
    const int status = RunScenario(scenario, DirectoryFileSource(file.parent_path().string()), DriverChoice{}, sink,
                                   error, {arm, inspectAll});
    EXPECT_EQ(status, 0) << file << ": " << error;
    return verdicts;
  };
  ExpectEveryFailureFailsClosed(file.filename().string(), run, MayPassUnderFailures(file.filename().string()), {mode});
}

std::string FileAndMode(const ::testing::TestParamInfo<std::tuple<std::filesystem::path, FaultMode>>& info) {
  std::string name;
  for (const char c : std::get<0>(info.param).stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + (std::get<1>(info.param) == FaultMode::Transient ? "_transient" : "_persistent");
}

INSTANTIATE_TEST_SUITE_P(Files, ScenarioFileFaults,
                         ::testing::Combine(::testing::ValuesIn(ScenarioFiles()),
                                            ::testing::Values(FaultMode::Transient, FaultMode::Persistent)),
                         FileAndMode);

// The boot that ends in the driver's halt (an external image ran between end of DXE and
// ready-to-lock) never returns, so each run goes in a child process. Under every failure the
// boot must still halt or, if it goes on, refuse the image loaded after ready-to-lock; a failure
// that let it go on and run that image would break the ordering rule unnoticed. One failure may:
// that of the driver's look-up of the ready-to-lock protocol when it is installed, which cannot be
// told from the protocol's absence, so that the driver waits for it still, as it must before
// the platform locks down.
struct HaltRun {
  bool halted = false;
  Verdicts verdicts;
  uint64_t calls = 0;
  size_t misuse = 0;
};

HaltRun RunHaltScenario(const json& scenario, const std::filesystem::path& file, uint64_t nth, FaultMode mode) {
  const std::string answer = RunInChild([&](int pipe) {
    Firmware* platform = nullptr;
    const ScenarioPlatformHooks hooks = {[&](Firmware& firmware) {
                                           platform = &firmware;
                                           if (nth != 0) firmware.Faults().Arm(nth, mode);
                                         },
                                         {}};
    const ScenarioReportSink sink = [&](const json& report) {
      const bool unguarded = !InstallsSecurity2(*platform);
      json verdicts = json::array();
      for (const json& step : report["steps"]) {
        if (step.contains("allowed")) verdicts.push_back(unguarded || step["allowed"].get<bool>());
      }
      platform->Faults().Disarm();
      SendToParent(pipe, json{{"halted", report["summary"]["halted"]},
                              {"verdicts", verdicts},
                              {"calls", platform->Faults().Calls()},
                              {"misuse", report["summary"]["platform_misuse"].size()}}
                             .dump());
      return 0;
    };
    std::string error;
    RunScenario(scenario, DirectoryFileSource(file.parent_path().string()), DriverChoice{}, sink, error, hooks);
  });
  const json decoded = json::parse(answer, nullptr, false);
  HaltRun run;
  if (!decoded.is_object()) return run;
  run.halted = decoded["halted"].get<bool>();
  for (const json& allowed : decoded["verdicts"]) run.verdicts.push_back(allowed.get<bool>() ? EFI_SUCCESS : EFI_ACCESS_DENIED);
  run.calls = decoded["calls"].get<uint64_t>();
  run.misuse = decoded["misuse"].get<size_t>();
  return run;
}

TEST(HaltScenarioFaults, EveryInjectedFailureStillHaltsOrRefuses) {
  const std::filesystem::path file = std::filesystem::path(IMAGEGATE_SCENARIOS_DIR) / "halt_before_ready_to_lock.json";
  std::ifstream in(file);
  const json scenario = json::parse(in);
  const HaltRun normal = RunHaltScenario(scenario, file, 0, FaultMode::Transient);
  ASSERT_TRUE(normal.halted);
  ASSERT_GT(normal.calls, 0u);
  // The look-up is the first counted call of the ready-to-lock step: count the calls before it.
  json beforeLock = scenario;
  json& steps = beforeLock["steps"];
  const auto lock = std::find_if(steps.begin(), steps.end(), [](const json& step) { return step["do"] == "ready-to-lock"; });
  ASSERT_NE(lock, steps.end());
  steps.erase(lock, steps.end());
  const uint64_t lookUp = RunHaltScenario(beforeLock, file, 0, FaultMode::Transient).calls + 1;
  uint64_t runs = 0, halted = 0;
  for (const FaultMode mode : {FaultMode::Transient, FaultMode::Persistent}) {
    for (uint64_t nth = 1; nth <= normal.calls; ++nth) {
      const std::string what = std::string(mode == FaultMode::Transient ? "call " : "calls from ") +
                               std::to_string(nth) + " failing";
      const HaltRun faulted = RunHaltScenario(scenario, file, nth, mode);
      ++runs;
      EXPECT_EQ(faulted.misuse, 0u) << what;
      const bool lookUpFailed = mode == FaultMode::Transient ? nth == lookUp : nth <= lookUp;
      if (faulted.halted) {
        ++halted;
      } else if (!lookUpFailed) {
        ASSERT_FALSE(faulted.verdicts.empty()) << what << ": the run gave no report";
        EXPECT_TRUE(EFI_ERROR(faulted.verdicts.back())) << what << ": the boot went on and ran the image after ready-to-lock";
      }
    }
  }
  std::printf("[ fault runs ] %s: %llu counted calls, %llu injected runs, %llu halted\n", file.filename().c_str(),
              static_cast<unsigned long long>(normal.calls), static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(halted));
}

}  // namespace
}  // namespace imagegate::testing
