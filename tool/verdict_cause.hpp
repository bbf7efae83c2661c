// The tool's own words for what kept an image from being verified: read from what the driver did
// (the fault it published about the headers and certificate table) and asked (the crypto-service
// calls of each signature and the image digests, as --explain decodes them), never from a rule of
// its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "driver/verify/image_fault.hpp"

namespace imagegate {

// signatures and digests are the records of SignatureExplanations and DigestExplanations; machine
// is the image's machine type, when its header holds one; unreadableDbxAt the offset of a "dbx"
// list the driver cannot read (UnreadableDbxListOffset). Nothing when the driver's records show
// no cause of failure: a signature was verified or a digest found in "db", or nothing was asked.
std::optional<std::string> RefusalCause(const nlohmann::ordered_json& signatures, const nlohmann::ordered_json& digests,
                                        const std::optional<ImageFaultTableRecord>& fault,
                                        std::optional<uint16_t> machine, std::optional<uint64_t> unreadableDbxAt);

}  // namespace imagegate
