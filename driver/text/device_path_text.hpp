// SPDX-License-Identifier: MIT
// Device paths as text, in the form of the UEFI Specification: one renderer per node kind, nodes
// joined with "/" and instances separated by ",".
#pragma once

#include "node_text_support.hpp"

// A node kind with its own text. A node shorter than MinimumLength, the fixed layout of its kind,
// is shown in the generic form of RenderUnknownNode instead, so no renderer needs a length check
// for its fixed fields.
struct NodeRendererRow {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinimumLength;
  NodeRenderer Render;  // null in the row that ends the table
};

inline constexpr UINT64 NODE_RENDERER_ROWS = 49;
extern constinit const NodeRendererRow NodeRendererTable[NODE_RENDERER_ROWS + 1];

struct NodeTypeNameRow {
  UINT8 Type;
  const CHAR16* Name;  // null in the row that ends the table
};

extern constinit const NodeTypeNameRow NodeTypeNameTable[6];

// The text of a device path as a new boot-services pool string that the caller frees with
// FreePool: "" for a path with no node before its end node, and null for a null path or when the
// pool runs out. The walk stops at the first end-of-entire-path node, or at a node whose Length
// is below 4 with the text so far.
CHAR16* RenderDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path, bool shortcuts);
