// SPDX-License-Identifier: MIT
// Device path text and the print engine against the C library: RenderDevicePath of a typical USB
// boot path against snprintf of the same text, and FormatWide of a GUID and of a 64-bit number
// against snprintf of the same text. The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "driver/dispatch/firmware_services.hpp"
#include "driver/text/device_path_text.hpp"
#include "driver/text/print_engine.hpp"
#include "platform/dxe/firmware.hpp"

namespace {

// The path bytes below hold this GUID with its first three fields little-endian and Data4 in plain
// order: 0x8BE4DF61 is stored as 61 DF E4 8B. The expected text spells it a third time, so a
// change here has to be made in all three places.
constexpr EFI_GUID kPartitionGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/Unit(0x0)/HD(1,GPT,<kPartitionGuid>,0x800,0x100000)/\EFI\BOOT\BOOTX64.EFI
constexpr uint8_t kUsbBootPath[] = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0x0)
    0x01, 0x01, 0x06, 0x00, 0x00, 0x14,                                      // Pci(0x14,0x0)
    0x03, 0x05, 0x06, 0x00, 0x03, 0x00,                                      // USB(0x3,0x0)
    0x03, 0x11, 0x05, 0x00, 0x00,                                            // Unit(0x0)
    0x04, 0x01, 0x2A, 0x00, 0x01, 0x00, 0x00, 0x00,                          // HD: partition 1
    0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          //     start
    0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,                          //     size
    0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C,
    0x02, 0x02,                                                              //     GPT, GUID signature
    0x04, 0x04, 0x30, 0x00,                                                  // \EFI\BOOT\BOOTX64.EFI
    '\\', 0, 'E', 0, 'F', 0, 'I', 0, '\\', 0, 'B', 0, 'O', 0, 'O', 0, 'T', 0, '\\', 0, 'B', 0,
    'O', 0, 'O', 0, 'T', 0, 'X', 0, '6', 0, '4', 0, '.', 0, 'E', 0, 'F', 0, 'I', 0, 0, 0,
    0x7F, 0xFF, 0x04, 0x00,
};

constexpr char16_t kUsbBootPathText[] =
    u"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/Unit(0x0)/HD(1,GPT,8BE4DF61-93CA-11D2-AA0D-00E098032B8C,0x800,0x100000)/"
    u"\\EFI\\BOOT\\BOOTX64.EFI";

// The simulated pool keeps every freed block to catch double frees, so a long run would measure
// its bookkeeping; the benchmark gives the driver a plain malloc pool instead.
EFI_STATUS EFIAPI MallocPool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  *buffer = std::malloc(size == 0 ? 1 : size);
  // malloc may return null for a size of zero, which would be reported as EFI_OUT_OF_RESOURCES, so
  // at least one byte is requested.
  return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_STATUS EFIAPI FreeMallocPool(VOID* buffer) {
  // free accepts null, so releasing a sample that failed to render does no harm here.
  std::free(buffer);
  return EFI_SUCCESS;
}

// Points the driver at a copy of the boot services table with the malloc pool in it, checks one
// rendering against the expected text, then times rendering and freeing together. Both ways out
// after the swap must put the simulated table back.
void RenderUsbBootPath(benchmark::State& state) {
  imagegate::Firmware firmware;
  if (EFI_ERROR(firmware.StartDriver(imagegate::LinkedDriver()))) return state.SkipWithError("driver did not start");
  // A copy, so the firmware's own table keeps its pool functions. It lives in this stack frame,
  // and FirmwareContext must not point to it after the return.
  EFI_BOOT_SERVICES services = *firmware.BootServices();
  services.AllocatePool = MallocPool;
  services.FreePool = FreeMallocPool;
  EFI_BOOT_SERVICES* const simulated = FirmwareContext.BootServices;
  FirmwareContext.BootServices = &services;
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kUsbBootPath);
  // Rendered only after the swap, so that the text is allocated from and returned to the same
  // pool.
  CHAR16* sample = RenderDevicePath(path, true);
  // A string must not be constructed from a null pointer, hence the test. The copy also lets the
  // sample be freed before the comparison.
  const std::u16string rendered = sample != nullptr ? sample : u"";
  FreePool(sample);
  if (rendered != kUsbBootPathText) {
    FirmwareContext.BootServices = simulated;
    return state.SkipWithError("the path did not render as expected");
  }
  for (auto _ : state) {
    CHAR16* text = RenderDevicePath(path, true);
    benchmark::DoNotOptimize(text);
    FreePool(text);
  }
  FirmwareContext.BootServices = simulated;
}
BENCHMARK(RenderUsbBootPath);

void SnprintfUsbBootPath(benchmark::State& state) {
  // The text has 133 characters and a terminator, so it fits without being cut.
  char text[256];
  const EFI_GUID& g = kPartitionGuid;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(
        text, sizeof text,
        "PciRoot(0x%X)/Pci(0x%X,0x%X)/USB(0x%X,0x%X)/Unit(0x%X)/HD(%d,%s,%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X,0x%llX,0x%llX)/%s",
        0u, 0x14u, 0u, 3u, 0u, 0u, 1, "GPT", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
        g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7], 0x800ull, 0x100000ull, "\\EFI\\BOOT\\BOOTX64.EFI"));
    // Counts as an access to all reachable memory, so the compiler has to keep the text written in
    // each iteration.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SnprintfUsbBootPath);

void FormatWideGuid(benchmark::State& state) {
  CHAR16 text[40];
  for (auto _ : state) {
    // The size goes in as bytes, 80 for 40 CHAR16; the GUID text needs 36 characters and a
    // terminator.
    benchmark::DoNotOptimize(FormatWide(text, sizeof text, u"%g", &kPartitionGuid));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FormatWideGuid);

void SnprintfGuid(benchmark::State& state) {
  char text[40];
  const EFI_GUID& g = kPartitionGuid;
  for (auto _ : state) {
    // Data4 is split over the last two groups: its first two bytes give AA0D and the other six
    // 00E098032B8C.
    benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                                           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                                           g.Data4[5], g.Data4[6], g.Data4[7]));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SnprintfGuid);

// The top digit is not zero, so both formatters have to produce all 16 digits.
constexpr UINT64 kHexValue = 0xFEDCBA9876543210;

void FormatWideHex64(benchmark::State& state) {
  CHAR16 text[24];
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatWide(text, sizeof text, u"%lx", kHexValue));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FormatWideHex64);

void SnprintfHex64(benchmark::State& state) {
  char text[24];
  for (auto _ : state) {
    // UINT64 may be another 64-bit type than unsigned long long, which %llX expects, hence the
    // cast.
    benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(kHexValue)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SnprintfHex64);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads as plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_None) {}
  // Stores the times before passing the runs on to the base class, which still prints the table. A
  // name reported twice keeps its last time. The adjusted time is in the run's own unit, so both
  // benchmarks of a pair must use the same unit.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // These strings must equal the registered benchmark names; a name that does not match drops its
  // ratio without a message.
  const char* const pairs[][2] = {{"RenderUsbBootPath", "SnprintfUsbBootPath"},
                                  {"FormatWideGuid", "SnprintfGuid"},
                                  {"FormatWideHex64", "SnprintfHex64"}};
  for (const auto& pair : pairs) {
    const auto ours = reporter.times.find(pair[0]);
    const auto theirs = reporter.times.find(pair[1]);
    // A command-line filter can leave out one half of a pair, which then has no ratio; a zero
    // baseline would be a division by zero.
    if (ours == reporter.times.end() || theirs == reporter.times.end() || theirs->second <= 0) continue;
    // Above 1 the driver is slower: 150 ns against 100 ns prints 1.50.
    std::printf("%-20s / %-20s = %.2f\n", pair[0], pair[1], ours->second / theirs->second);
  }
  return 0;
}
