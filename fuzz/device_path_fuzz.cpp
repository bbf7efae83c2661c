// SPDX-License-Identifier: MIT
// The device path utilities over arbitrary bytes: CheckDevicePath and DevicePathByteSize, their
// bounded forms, CopyDevicePath and JoinDevicePaths. The input is split in two paths at the
// offset its first two bytes give.
//
// The bounded forms see each path in a buffer of exactly its size. The unbounded forms trust a
// path to be terminated, as a caller's path is: they see it followed by end-entire nodes far
// enough that every Length lands on one, and must agree with the bounded forms wherever the path
// ends inside its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/dispatch/firmware_services.hpp"
#include "driver/text/device_path.hpp"
#include "platform/dxe/firmware.hpp"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// "7F FF" pairs: at an even offset an end-entire node; at an odd one a node of Length 0x7FFF,
// which lands on an even offset.
constexpr size_t kTailPairs = (0x10000 + 0x8000 + 8) / 2;

const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

std::vector<uint8_t> Terminated(const std::vector<uint8_t>& bytes) {
  // Built once: filling it per input would cost more than the walks under test.
  static const std::vector<uint8_t> tail = [] {
    std::vector<uint8_t> pairs;
    for (size_t i = 0; i < kTailPairs; ++i) pairs.insert(pairs.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE});
    return pairs;
  }();
  std::vector<uint8_t> padded(bytes);
  padded.insert(padded.end(), tail.begin(), tail.end());
  return padded;
}

// The bounded size of a path, checked against the unbounded forms and the copy.
UINT64 MeasureBoth(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return 0;
  const UINT64 within = DevicePathByteSizeWithin(AsPath(bytes), bytes.size());
  Require(CheckDevicePathWithin(AsPath(bytes), bytes.size()) == (within != 0));
  Require(within == 0 || (within >= 4 && within <= bytes.size()));
  const std::vector<uint8_t> padded = Terminated(bytes);
  const UINT64 unbounded = DevicePathByteSize(AsPath(padded));
  Require(CheckDevicePath(AsPath(padded)) == (unbounded != 0));
  if (within != 0) Require(unbounded == within);
  if (unbounded != 0 && unbounded <= bytes.size()) Require(within == unbounded);

  if (within != 0) {
    EFI_DEVICE_PATH_PROTOCOL* copy = CopyDevicePath(AsPath(bytes));
    Require(copy != nullptr && std::memcmp(copy, bytes.data(), within) == 0);
    FreePool(copy);
  }
  return within;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  const std::vector<uint8_t> first(data + 2, data + 2 + split);
  const std::vector<uint8_t> second(data + 2 + split, data + size);

  imagegate::Firmware firmware;
  Require(!EFI_ERROR(firmware.StartDriver(imagegate::LinkedDriver())));
  const size_t outstanding = firmware.PoolServices().OutstandingCount();
  const UINT64 firstSize = MeasureBoth(first);
  const UINT64 secondSize = MeasureBoth(second);

  // A join takes whole paths only; the caller checks them first, as the driver does.
  const bool firstUsable = first.empty() || firstSize != 0;
  const bool secondUsable = second.empty() || secondSize != 0;
  if (firstUsable && secondUsable) {
    EFI_DEVICE_PATH_PROTOCOL* joined = JoinDevicePaths(AsPath(first), AsPath(second));
    Require(joined != nullptr);
    const UINT64 joinedSize = DevicePathByteSize(joined);
    // The join is the first path without its end node, then the second; an absent path counts
    // as the end node alone.
    const UINT64 head = firstSize == 0 ? 0 : firstSize - 4;
    const UINT64 tail = secondSize == 0 ? 4 : secondSize;
    Require(joinedSize == head + tail);
    const auto* bytes = reinterpret_cast<const uint8_t*>(joined);
    Require(head == 0 || std::memcmp(bytes, first.data(), head) == 0);
    if (secondSize != 0) Require(std::memcmp(bytes + head, second.data(), tail) == 0);
    FreePool(joined);
  }
  Require(firmware.PoolServices().OutstandingCount() == outstanding);
  Require(firmware.Misuse().empty());
  return 0;
}
