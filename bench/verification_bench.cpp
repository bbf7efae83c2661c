// SPDX-License-Identifier: MIT
// One in-process verification of a signed 64 MiB image, as the driver makes it through its
// verification handler (a "db" of one certificate, a "dbx" shaped like the published one: 400
// SHA-256 digests and a few certificates), against one OpenSSL SHA-256 pass over the same buffer
// in the same run. BM_VerifyAgainstOnePass reports their ratio as the counter "ratio". Each
// verification runs with the driver's digest saving on (saving:1, as the real driver runs) and
// off (saving:0: every image digest of the loop computed), to show what the saving is worth.
// BM_RefuseUnsignedAgainstOnePass does the same for the image unsigned, which is refused and
// whose execution-information record carries its SHA-512 digest, against one SHA-512 pass; as
// the "dbx" lists SHA-256 digests, the image's SHA-256 digest is needed too, and
// BM_RefuseUnsignedAgainstBothPasses sets it against one SHA-256 and one SHA-512 pass.
//
// The image is built here and signed by osslsigncode with the test signer of tests/fixtures/pki.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/crypto/crypto_service.hpp"
#include "platform/dxe/digest_saving.hpp"
#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/guids.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver/verify/verify_handler.hpp"
#include "platform/dxe/firmware.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "tests/verify/pe_test_image.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t SECTION_SIZE = 16u << 20;  // four sections: 64 MiB of section data
constexpr int DBX_DIGESTS = 400;

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.good()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::string Fixture(const std::string& relative) { return std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative; }

Bytes SignedLargeImage() {
  imagegate::testing::TestImageSpec spec;
  spec.sections = 4;
  spec.sectionSize = SECTION_SIZE;
  Bytes image = imagegate::testing::BuildTestImage(spec);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "imagegate-verification-bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path unsigned_ = dir / "large.efi", signed_ = dir / "large.signed.efi", chain = dir / "chain.pem";
  std::filesystem::remove(signed_);
  std::ofstream(unsigned_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  const Bytes leaf = ReadFile(Fixture("pki/leaf.crt")), inter = ReadFile(Fixture("pki/inter.crt"));
  std::ofstream chainFile(chain, std::ios::binary);
  chainFile.write(reinterpret_cast<const char*>(leaf.data()), leaf.size());
  chainFile.write(reinterpret_cast<const char*>(inter.data()), inter.size());
  chainFile.close();
  const std::string command = "osslsigncode sign -certs " + chain.string() + " -key " + Fixture("pki/leaf.key") +
                              " -h sha256 -in " + unsigned_.string() + " -out " + signed_.string() + " >/dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "osslsigncode could not sign the benchmark image\n");
    std::exit(2);
  }
  return ReadFile(signed_.string());
}

Bytes UnsignedLargeImage() {
  imagegate::testing::TestImageSpec spec;
  spec.sections = 4;
  spec.sectionSize = SECTION_SIZE;
  return imagegate::testing::BuildTestImage(spec);
}

struct Setup {
  Setup() : image(SignedLargeImage()), unsignedImage(UnsignedLargeImage()), devices(firmware) {
    devices.AddBlockDevice(imagegate::paths::SataDiskPartition(), false);
    crypto.Install(firmware);
    firmware.StartDriver(imagegate::LinkedDriver());
    const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    firmware.Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes,
                             imagegate::BuildCertificateListBytes(ReadFile(Fixture("pki/root.der"))));
    std::vector<Bytes> digests(DBX_DIGESTS, Bytes(32));
    for (Bytes& digest : digests) RAND_bytes(digest.data(), static_cast<int>(digest.size()));
    Bytes dbx = imagegate::BuildSignatureListBytes(EFI_CERT_SHA256_GUID, digests, 32);
    for (const char* certificate : {"pki/other.der", "pki/tsa.der", "pki/ec-leaf.der"}) {
      const Bytes list = imagegate::BuildCertificateListBytes(ReadFile(Fixture(certificate)));
      dbx.insert(dbx.end(), list.begin(), list.end());
    }
    firmware.Variables().Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, dbx);
    static UINT64 readyInterface = 0;
    EFI_HANDLE handle = nullptr;
    firmware.InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface}});
  }

  Bytes image;
  Bytes unsignedImage;
  imagegate::Firmware firmware;
  imagegate::DeviceDoubles devices;
  imagegate::HostCryptoService crypto;
  const imagegate::paths::PathBytes path = imagegate::paths::SataDiskFile();
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void Verify(benchmark::State& state, Setup& setup) {
  const auto* file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(setup.path.data());
  if (VerifyImageHandler(0, file, setup.image.data(), setup.image.size(), false) != EFI_SUCCESS) {
    state.SkipWithError("the signed image was refused");
    std::abort();
  }
}

void Refuse(benchmark::State& state, Setup& setup) {
  const auto* file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(setup.path.data());
  if (VerifyImageHandler(0, file, setup.unsignedImage.data(), setup.unsignedImage.size(), false) == EFI_SUCCESS) {
    state.SkipWithError("the unsigned image was allowed");
    std::abort();
  }
}

void OnePass(const Bytes& image, const EVP_MD* algorithm = EVP_sha256()) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(image.data(), image.size(), digest, &size, algorithm, nullptr);
  benchmark::DoNotOptimize(digest);
}

void BM_VerifySignedImage(benchmark::State& state) {
  Setup& setup = Shared();
  imagegate::SetDigestSaving(state.range(0) != 0);
  for (auto _ : state) Verify(state, setup);
  imagegate::SetDigestSaving(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup.image.size()));
}

void BM_OpenSslSha256OnePass(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) OnePass(setup.image);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup.image.size()));
}

// Runs the request and its baseline in turn, each iteration, and reports the ratio of their times.
template <typename Request, typename Baseline>
void RatioAgainstBaseline(benchmark::State& state, const Request& request, const Baseline& baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration requestTime{}, baselineTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    request();
    const auto middle = Clock::now();
    baseline();
    baselineTime += Clock::now() - middle;
    requestTime += middle - start;
  }
  state.counters["ratio"] = static_cast<double>(requestTime.count()) / static_cast<double>(baselineTime.count());
}

void BM_VerifyAgainstOnePass(benchmark::State& state) {
  Setup& setup = Shared();
  imagegate::SetDigestSaving(state.range(0) != 0);
  RatioAgainstBaseline(state, [&] { Verify(state, setup); }, [&] { OnePass(setup.image); });
  imagegate::SetDigestSaving(true);
}

void BM_RefuseUnsignedAgainstOnePass(benchmark::State& state) {
  Setup& setup = Shared();
  RatioAgainstBaseline(state, [&] { Refuse(state, setup); }, [&] { OnePass(setup.unsignedImage, EVP_sha512()); });
}

void BM_RefuseUnsignedAgainstBothPasses(benchmark::State& state) {
  Setup& setup = Shared();
  RatioAgainstBaseline(state, [&] { Refuse(state, setup); }, [&] {
    OnePass(setup.unsignedImage, EVP_sha256());
    OnePass(setup.unsignedImage, EVP_sha512());
  });
}

BENCHMARK(BM_VerifySignedImage)->ArgName("saving")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslSha256OnePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAgainstOnePass)->ArgName("saving")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RefuseUnsignedAgainstOnePass)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RefuseUnsignedAgainstBothPasses)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
