// SPDX-License-Identifier: MIT
// ComputeImageDigest (SHA-256) of a 64 MiB image against one OpenSSL SHA-256 pass over the same
// buffer, in the same run: the digest hashes regions in place, so the two should cost the same.
// BM_DigestAgainstOnePass alternates both and reports their ratio as the counter "ratio".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/crypto/crypto_service.hpp"
#include "driver/verify/image_digest.hpp"
#include "driver/verify/pe_reader.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/dxe/firmware.hpp"
#include "tests/verify/pe_test_image.hpp"

namespace {

constexpr uint32_t SECTION_SIZE = 16u << 20;  // four sections: 64 MiB of section data

// Builds the image, starts the driver, then sets the driver's globals directly. The globals must
// come last, because the driver's records are reset before a start.
struct Setup {
  Setup() {
    imagegate::testing::TestImageSpec spec;
    spec.sections = 4;
    spec.sectionSize = SECTION_SIZE;
    image = imagegate::testing::BuildTestImage(spec);
    firmware.emplace();
    firmware->StartDriver(imagegate::LinkedDriver());
    CryptoService = crypto.Interface();
    // Points into the image vector without copying, so the vector must not be resized or moved
    // afterwards. The offset 0x40 and the pointer must name the same place.
    CurrentImage = {image.data(), image.size(), 0x40, image.data() + 0x40};
  }

  imagegate::testing::Bytes image;
  // Optional so that the firmware is created in the constructor body, after the image is built.
  std::optional<imagegate::Firmware> firmware;
  imagegate::HostCryptoService crypto;
};

// Built on the first call and then shared. The benchmarks call it before their loops, so the
// set-up is not timed.
Setup& Shared() {
  static Setup setup;
  return setup;
}

void Digest(benchmark::State& state) {
  if (!ComputeImageDigest(DIGEST_SHA256)) {
    state.SkipWithError("ComputeImageDigest failed");
    // SkipWithError does not leave the caller's loop, so the process ends here rather than time
    // failing calls.
    std::abort();
  }
  benchmark::DoNotOptimize(ImageDigest.Bytes);
}

void OnePass(const imagegate::testing::Bytes& image) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(image.data(), image.size(), digest, &size, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(digest);
}

void BM_ComputeImageDigest(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) Digest(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup.image.size()));
}

void BM_OpenSslOnePass(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) OnePass(setup.image);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup.image.size()));
}

void BM_DigestAgainstOnePass(benchmark::State& state) {
  Setup& setup = Shared();
  using Clock = std::chrono::steady_clock;
  Clock::duration digest{}, baseline{};
  for (auto _ : state) {
    // Three clock readings split each iteration: the middle one ends the digest and starts the
    // baseline. Alternating the two spreads a drift in machine speed over both. Totals of 66 ms
    // and 60 ms give a ratio of 1.10.
    const auto start = Clock::now();
    Digest(state);
    const auto middle = Clock::now();
    OnePass(setup.image);
    baseline += Clock::now() - middle;
    digest += middle - start;
  }
  state.counters["ratio"] = static_cast<double>(digest.count()) / static_cast<double>(baseline.count());
}

BENCHMARK(BM_ComputeImageDigest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslOnePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestAgainstOnePass)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
