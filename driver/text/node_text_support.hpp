// SPDX-License-Identifier: MIT
// What every device path node renderer shares: the bounded view of a node copy, the renderer
// signature, and the generic text forms that several node kinds fall back to.
#pragma once

#include "../include/bytes.hpp"
#include "../include/device_path_node.hpp"
#include "text_buffer.hpp"

// A node copy and its Length. A read outside the node gives 0 and a pointer outside it is null
// (which the engine prints as "<null guid>"), so no renderer can reach past the node even if a
// minimum length in NodeRendererTable were wrong.
struct NodeView {
  const UINT8* Bytes;
  UINT16 Length;

  UINT8 Type() const { return Bytes[0]; }
  UINT8 SubType() const { return Bytes[1]; }
  UINT8 U8(UINT16 offset) const { return RangeWithin(offset, 1, Length) ? Bytes[offset] : 0; }
  UINT16 U16(UINT16 offset) const { return RangeWithin(offset, 2, Length) ? ReadU16(Bytes + offset) : 0; }
  UINT32 U32(UINT16 offset) const { return RangeWithin(offset, 4, Length) ? ReadU32(Bytes + offset) : 0; }
  UINT64 U64(UINT16 offset) const { return RangeWithin(offset, 8, Length) ? ReadU64(Bytes + offset) : 0; }
  const UINT8* At(UINT16 offset, UINT16 size) const { return RangeWithin(offset, size, Length) ? Bytes + offset : nullptr; }
  const EFI_GUID* GuidAt(UINT16 offset) const { return reinterpret_cast<const EFI_GUID*>(At(offset, sizeof(EFI_GUID))); }
};

// Appends one node's text. Only the vendor renderer looks at shortcuts.
using NodeRenderer = void (*)(TextBuffer& text, const NodeView& node, bool shortcuts);

// "Name(SubType,bytes)" for a known Type, "Path(Type,SubType,bytes)" for any other: the form of
// every node kind without a row, and of nodes too short or unterminated for their own form.
void RenderUnknownNode(TextBuffer& text, const NodeView& node, bool shortcuts);

// Each of count bytes from offset as two hexadecimal digits.
void AppendNodeBytes(TextBuffer& text, const NodeView& node, UINT16 offset, UINT16 count);

// A string field of a node: its characters from an offset up to its first NUL or the node's end,
// whichever comes first. A string need not end in a NUL inside its node (the UEFI Specification
// does not terminate the URI of an HTTP-boot node). Printed with "%.*a" or "%.*s" as Count, then
// Characters, so that the print engine reads no further.
struct NodeString {
  const VOID* Characters;  // never null: an empty text when the field is empty or outside the node
  UINT16 Count;
};

NodeString NarrowStringAt(const NodeView& node, UINT16 offset);
NodeString WideStringAt(const NodeView& node, UINT16 offset);

// The offset just past an 8-bit string field and its NUL, at most the node's end.
UINT16 AfterNarrowString(const NodeView& node, UINT16 offset, const NodeString& string);
