// Every catalogue scenario under every injected failure. A scenario is run once normally,
// counting the platform calls that can fail (pool allocations, GetVariable and SetVariable,
// LocateProtocol and HandleProtocol, the crypto service's HashRegions and Pkcs7Request, the
// firmware volume's ReadSection), then once with only the Nth call failing and once with the Nth
// and every later call failing, for every N up to the count. Each run must leave the platform
// unharmed, allow no image the normal run refused, and leave a well-formed execution-information
// table. The driver reads image bytes from the caller's buffer itself, so there is no image
// reader call to fail; it makes no Block I/O reads and calls no ReadFile. The runner reads the
// driver's deferred queue, so it runs the linked driver only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/dispatch/deferred_queue.hpp"
#include "scenarios/scenario_catalogue.hpp"

namespace imagegate::testing {
namespace {

using catalogue::Scenario;
using catalogue::Verdicts;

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

// One run on a fresh platform, with the failure armed before the driver starts.
Outcome RunOnce(const Scenario& scenario, uint64_t nth, FaultMode mode, const std::string& what) {
  Outcome outcome;
  Firmware firmware;
  if (nth != 0) firmware.Faults().Arm(nth, mode);
  outcome.verdicts = scenario.run(firmware);
  firmware.Faults().Disarm();
  outcome.calls = firmware.Faults().Calls();
  for (const std::string& misuse : firmware.Misuse()) ADD_FAILURE() << what << ": " << misuse;
  const std::string tableFault = catalogue::ExecutionInfoFault(firmware);
  EXPECT_EQ(tableFault, "") << what;
  outcome.otherBlocks = firmware.PoolServices().OutstandingCount() - BlocksHeldOnPurpose(firmware);
  return outcome;
}

class FaultInjection : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultInjection, EveryInjectedFailureFailsClosed) {
  const std::vector<Scenario> scenarios = catalogue::Catalogue();
  const Scenario& scenario = scenarios[GetParam()];
  const Outcome normal = RunOnce(scenario, 0, FaultMode::Transient, scenario.name);
  ASSERT_EQ(normal.verdicts, scenario.verdicts) << scenario.name;
  ASSERT_GT(normal.calls, 0u) << scenario.name;
  uint64_t runs = 0;
  uint64_t passedWithoutService = 0;
  for (const FaultMode mode : {FaultMode::Transient, FaultMode::Persistent}) {
    for (uint64_t nth = 1; nth <= normal.calls; ++nth) {
      const std::string what = std::string(scenario.name) +
                               (mode == FaultMode::Transient ? ", call " : ", calls from ") + std::to_string(nth) +
                               " failing";
      const Outcome faulted = RunOnce(scenario, nth, mode, what);
      ++runs;
      ASSERT_EQ(faulted.verdicts.size(), normal.verdicts.size()) << what;
      for (size_t i = 0; i < normal.verdicts.size(); ++i) {
        const auto& optional = scenario.refusedOnlyWithOptionalService;
        if (std::find(optional.begin(), optional.end(), i) != optional.end()) {
          if (!EFI_ERROR(faulted.verdicts[i])) ++passedWithoutService;
          continue;
        }
        if (!EFI_ERROR(faulted.verdicts[i])) {
          EXPECT_FALSE(EFI_ERROR(normal.verdicts[i])) << what << ": request " << i << " allowed, refused with 0x"
                                                      << std::hex << normal.verdicts[i] << " in the normal run";
        }
      }
      // Whatever a failure changes, the driver keeps no more memory than the normal run, apart
      // from what it holds on purpose.
      EXPECT_LE(faulted.otherBlocks, normal.otherBlocks) << what << ": pool blocks left that nothing holds";
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("[ fault runs ] %s: %llu counted calls, %llu injected runs", scenario.name,
              static_cast<unsigned long long>(normal.calls), static_cast<unsigned long long>(runs));
  if (passedWithoutService != 0) {
    std::printf(", %llu requests let through as without the optional service",
                static_cast<unsigned long long>(passedWithoutService));
  }
  std::printf("\n");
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

}  // namespace
}  // namespace imagegate::testing
