// SPDX-License-Identifier: MIT
// Bounded byte dumps and string measures over a node copy, and the generic form of a node, shared
// by the node renderers.
#include "node_text_support.hpp"

#include "device_path_text.hpp"

// Gives the renderers bounded access to the variable parts of a node. Byte dumps stop at the
// node's Length even when count asks for more, and the string helpers return a pointer with a
// count instead of relying on a NUL. RenderUnknownNode builds on the dump to show a node that has
// no usable renderer.
void AppendNodeBytes(TextBuffer& text, const NodeView& node, UINT16 offset, UINT16 count) {
  for (UINT16 index = 0; index < count; ++index) {
    if (!RangeWithin(offset + static_cast<UINT64>(index), 1, node.Length)) return;
    TextBufferAppend(text, u"%02x", node.U8(static_cast<UINT16>(offset + index)));
  }
}

// The result points into the node copy, so it must be used before RenderDevicePath frees that
// copy.
NodeString NarrowStringAt(const NodeView& node, UINT16 offset) {
  UINT16 count = 0;
  while (RangeWithin(offset + static_cast<UINT64>(count), 1, node.Length) &&
         node.U8(static_cast<UINT16>(offset + count)) != 0) {
    ++count;
  }
  const UINT8* characters = count != 0 ? node.At(offset, count) : nullptr;
  // An empty result points at a literal, so Characters is not null even when the offset lies at
  // the node's end.
  return {characters != nullptr ? static_cast<const VOID*>(characters) : "", count};
}

// Count is in 16-bit units, and an odd last byte is ignored: 5 bytes of text hold at most 2
// characters.
NodeString WideStringAt(const NodeView& node, UINT16 offset) {
  UINT16 count = 0;
  while (RangeWithin(offset + 2 * static_cast<UINT64>(count), 2, node.Length) &&
         node.U16(static_cast<UINT16>(offset + 2 * count)) != 0) {
    ++count;
  }
  const UINT8* characters = count != 0 ? node.At(offset, static_cast<UINT16>(2 * count)) : nullptr;
  return {characters != nullptr ? static_cast<const VOID*>(characters) : u"", count};
}

UINT16 AfterNarrowString(const NodeView& node, UINT16 offset, const NodeString& string) {
  // Summed in 32 bits so it cannot wrap. Offset 16 with 3 characters gives 20; in a 19-byte node
  // the result is 19, where the next string is empty.
  const UINT32 after = static_cast<UINT32>(offset) + string.Count + 1;
  return after < node.Length ? static_cast<UINT16>(after) : node.Length;
}

// A media node of subtype 20 with data bytes 01 02 prints as MediaPath(20,0102).
void RenderUnknownNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const CHAR16* name = nullptr;
  for (const NodeTypeNameRow* row = NodeTypeNameTable; row->Name != nullptr; ++row) {
    if (row->Type == node.Type()) {
      name = row->Name;
      break;
    }
  }
  if (name != nullptr) {
    TextBufferAppend(text, u"%s(%d", name, node.SubType());
  } else {
    TextBufferAppend(text, u"Path(%d,%d", node.Type(), node.SubType());
  }
  if (node.Length > DEVICE_PATH_HEADER_SIZE) {
    TextBufferAppend(text, u",");
    AppendNodeBytes(text, node, DEVICE_PATH_HEADER_SIZE, static_cast<UINT16>(node.Length - DEVICE_PATH_HEADER_SIZE));
  }
  TextBufferAppend(text, u")");
}
