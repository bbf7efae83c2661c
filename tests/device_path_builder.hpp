// SPDX-License-Identifier: MIT
// Builds device paths byte by byte for tests, including malformed ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/include/device_path_node.hpp"

namespace imagegate::testing {

using Bytes = std::vector<uint8_t>;

// A node whose Length field says `length`, whatever the data holds.
inline Bytes NodeWithLength(UINT8 type, UINT8 subType, UINT16 length, const Bytes& data) {
  // The Length field is little-endian: 0x0104 is stored as 04 01.
  Bytes node = {type, subType, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  node.insert(node.end(), data.begin(), data.end());
  return node;
}

inline Bytes Node(UINT8 type, UINT8 subType, const Bytes& data = {}) {
  // Length counts the 4 header bytes too: the file node for "ab" has 6 data bytes, terminator
  // included, and says 10.
  return NodeWithLength(type, subType, static_cast<UINT16>(4 + data.size()), data);
}

inline Bytes FileNode(const std::u16string& name) {
  Bytes data;
  for (char16_t c : name) {
    // Each UTF-16 unit goes low byte first, whatever the host's byte order; the two zero bytes
    // after the loop are the terminator.
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

inline Bytes PciNode(uint8_t function, uint8_t device) { return Node(HARDWARE_DEVICE_PATH, 1, {function, device}); }
inline Bytes EndNode() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }
inline Bytes EndInstanceNode() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE); }

inline Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  // Nodes are joined as given and no end node is added, so a test can leave it out.
  for (const Bytes& node : nodes) path.insert(path.end(), node.begin(), node.end());
  return path;
}

// The result points into the vector, which must outlive it and not be resized meanwhile.
inline const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

}  // namespace imagegate::testing
