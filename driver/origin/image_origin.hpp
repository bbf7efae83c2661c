// SPDX-License-Identifier: MIT
// Where an image comes from, judged from its device path and the protocols on the handles
// along it. The first node with a rule decides; nothing is cached.
#pragma once

#include "../include/device_path_node.hpp"

enum ImageOrigin : UINT32 {
  ORIGIN_UNKNOWN = 0,
  ORIGIN_FIRMWARE_VOLUME = 1,
  ORIGIN_OPTION_ROM = 2,
  ORIGIN_REMOVABLE_MEDIA = 3,
  ORIGIN_FIXED_MEDIA = 4,
};

using OriginRuleFn = ImageOrigin (*)(const EFI_DEVICE_PATH_PROTOCOL* path, const EFI_DEVICE_PATH_PROTOCOL* node);

struct OriginRule {
  UINT8 Type;
  UINT8 SubType;
  OriginRuleFn Rule;  // null ends the table
};

extern constinit const OriginRule OriginRuleTable[];

ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* path);

// The protocol on the handle whose device path covers the start of *path; on success *path is
// moved past the covered part and the handle is given when asked for.
VOID* FindProtocolOnPath(const EFI_DEVICE_PATH_PROTOCOL** path, const EFI_GUID& protocol, EFI_HANDLE* handle);
