// SPDX-License-Identifier: MIT
// The platform both verification fuzz targets run in: a fresh simulated platform per input with
// the OpenSSL crypto service, the driver started and past end of DXE, an image on a SATA disk,
// and the verification armed over the given "db", "dbx" and "dbt".
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto/crypto_service.hpp"
#include "platform/doubles/device_doubles.hpp"
#include "platform/doubles/device_paths.hpp"
#include "driver/include/guids.hpp"
#include "driver/verify/verification_settings.hpp"
#include "driver/verify/verify_handler.hpp"
#include "platform/dxe/firmware.hpp"

namespace imagegate::fuzzing {

inline std::vector<uint8_t> ReadFixture(const std::string& relative) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  if (!file.good()) std::abort();
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

struct Databases {
  std::vector<uint8_t> db, dbx, dbt;
};

// Judges one image as the verification handler would, then checks that the driver neither
// misused the platform nor left pool behind beyond the execution-information table it publishes.
inline void VerifyOnce(const std::vector<uint8_t>& image, const Databases& databases) {
  Firmware firmware;
  DeviceDoubles devices(firmware);
  devices.AddBlockDevice(paths::SataDiskPartition(), false);
  HostCryptoService crypto(&firmware.Faults());
  crypto.Install(firmware);
  firmware.StartDriver(LinkedDriver());
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  firmware.Variables().Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, databases.db);
  firmware.Variables().Set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, databases.dbx);
  firmware.Variables().Set(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, databases.dbt);
  static UINT64 readyInterface = 0;
  EFI_HANDLE handle = nullptr;
  firmware.InstallProtocols(&handle, {{VERIFICATION_READY_PROTOCOL_GUID, &readyInterface}});

  // A buffer of exactly the image's size, so that any read past its end is caught.
  std::vector<uint8_t> buffer(image);
  const paths::PathBytes path = paths::SataDiskFile();
  const auto* file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  const EFI_STATUS verdict = VerifyImageHandler(0, file, buffer.data(), buffer.size(), false);
  if (verdict != EFI_SUCCESS && verdict != EFI_ACCESS_DENIED) std::abort();
  if (!firmware.Misuse().empty()) std::abort();
}

}  // namespace imagegate::fuzzing
