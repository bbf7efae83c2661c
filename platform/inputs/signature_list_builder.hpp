// SPDX-License-Identifier: MIT
// Builds EFI_SIGNATURE_LISTs for signature databases on the host side: the "db", "dbx" and "dbt"
// values that tests and the command line give the simulated platform.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

// The owner GUID written into entries when none is given.
inline constexpr EFI_GUID DEFAULT_SIGNATURE_OWNER = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// One list of the given type whose entries each hold entrySize data bytes (shorter data is
// padded with zeros, longer data cut).
std::vector<uint8_t> BuildSignatureListBytes(const EFI_GUID& type, const std::vector<std::vector<uint8_t>>& entries,
                                             uint32_t entrySize, const EFI_GUID& owner = DEFAULT_SIGNATURE_OWNER);

// One EFI_CERT_X509_GUID list per certificate, as certificates of different sizes need.
std::vector<uint8_t> BuildCertificateListBytes(const std::vector<uint8_t>& der,
                                               const EFI_GUID& owner = DEFAULT_SIGNATURE_OWNER);

}  // namespace imagegate
