// SPDX-License-Identifier: MIT
// Text of vendor device path nodes (hardware, messaging, media): the messaging shortcuts for
// terminal types, UART flow control, SAS and the debug port, the generic form, and SAS Ex.
#include "node_renderers.hpp"

namespace {

constexpr UINT16 VENDOR_GUID_AT = 4;
constexpr UINT16 VENDOR_DATA_AT = 20;

constexpr EFI_GUID EFI_PC_ANSI_GUID = {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID EFI_VT_100_GUID = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID EFI_VT_100_PLUS_GUID = {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
constexpr EFI_GUID EFI_VT_UTF8_GUID = {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
constexpr EFI_GUID EFI_UART_FLOW_CONTROL_GUID = {0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
constexpr EFI_GUID EFI_SAS_DEVICE_PATH_GUID = {0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
constexpr EFI_GUID EFI_DEBUGPORT_GUID = {0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};

// The fixed layouts of the shortcuts that read vendor data.
constexpr UINT16 UART_FLOW_CONTROL_LENGTH = 24;
constexpr UINT16 SAS_LENGTH = 44;

bool VendorGuidIs(const NodeView& node, const EFI_GUID& guid) {
  const UINT8* stored = node.At(VENDOR_GUID_AT, sizeof(EFI_GUID));
  return stored != nullptr && BytesEqual(stored, &guid, sizeof(EFI_GUID));
}

// The three SAS topology words and the drive bay, or a raw topology that has no such reading.
// SAS puts a comma after every field, SAS Ex only between them.
void AppendSasTopology(TextBuffer& text, UINT16 topology, bool trailingComma) {
  if ((topology & 0x8F) == 0) {
    TextBufferAppend(text, trailingComma ? u"NoTopology,0,0,0," : u"NoTopology,0,0,0");
    return;
  }
  if ((topology & 0x0F) > 2 || (topology & 0x80) != 0) {
    TextBufferAppend(text, trailingComma ? u"0x%x,0,0,0," : u"0x%x,0,0,0", topology);
    return;
  }
  TextBufferAppend(text, u"%s,%s,%s,", (topology & 0x10) != 0 ? u"SATA" : u"SAS",
                   (topology & 0x20) != 0 ? u"External" : u"Internal", (topology & 0x40) != 0 ? u"Expanded" : u"Direct");
  if ((topology & 0x0F) == 1) {
    TextBufferAppend(text, trailingComma ? u"0," : u"0");
  } else {
    TextBufferAppend(text, trailingComma ? u"0x%x," : u"0x%x", (topology >> 8) + 1);
  }
}

void RenderSasForm(TextBuffer& text, const NodeView& node) {
  TextBufferAppend(text, u"SAS(0x%lx,0x%lx,0x%x,", node.U64(24), node.U64(32), node.U16(42));
  AppendSasTopology(text, node.U16(40), true);
  TextBufferAppend(text, u"0x%x)", node.U32(20));
}

struct FixedShortcut {
  const EFI_GUID* Guid;
  const CHAR16* Text;
};

constexpr FixedShortcut FixedShortcuts[] = {
    {&EFI_PC_ANSI_GUID, u"VenPcAnsi()"}, {&EFI_VT_100_GUID, u"VenVt100()"},     {&EFI_VT_100_PLUS_GUID, u"VenVt100Plus()"},
    {&EFI_VT_UTF8_GUID, u"VenUtf8()"},   {&EFI_DEBUGPORT_GUID, u"DebugPort()"},
};

// True when the node took a shortcut's text (which may be no text at all).
bool RenderMessagingShortcut(TextBuffer& text, const NodeView& node) {
  for (const FixedShortcut& shortcut : FixedShortcuts) {
    if (!VendorGuidIs(node, *shortcut.Guid)) continue;
    TextBufferAppend(text, shortcut.Text);
    return true;
  }
  if (VendorGuidIs(node, EFI_UART_FLOW_CONTROL_GUID)) {
    if (node.Length < UART_FLOW_CONTROL_LENGTH) {
      RenderUnknownNode(text, node, true);
      return true;
    }
    const UINT32 map = node.U32(VENDOR_DATA_AT) & 0x3;
    // The value 3 has no name and, as the table has it, no text either.
    if (map != 3) TextBufferAppend(text, u"UartFlowCtrl(%s)", map == 0 ? u"None" : map == 1 ? u"Hardware" : u"XonXoff");
    return true;
  }
  if (VendorGuidIs(node, EFI_SAS_DEVICE_PATH_GUID)) {
    if (node.Length < SAS_LENGTH) {
      RenderUnknownNode(text, node, true);
    } else {
      RenderSasForm(text, node);
    }
    return true;
  }
  return false;
}

}  // namespace

void RenderVendorNode(TextBuffer& text, const NodeView& node, bool shortcuts) {
  if (node.Type() == MESSAGING_DEVICE_PATH && shortcuts && RenderMessagingShortcut(text, node)) return;
  const CHAR16* prefix = node.Type() == HARDWARE_DEVICE_PATH ? u"Hw" : node.Type() == MESSAGING_DEVICE_PATH ? u"Msg" : u"Media";
  TextBufferAppend(text, u"Ven%s(%g", prefix, node.GuidAt(VENDOR_GUID_AT));
  if (node.Length != VENDOR_DATA_AT) {
    TextBufferAppend(text, u",");
    AppendNodeBytes(text, node, VENDOR_DATA_AT, static_cast<UINT16>(node.Length - VENDOR_DATA_AT));
  }
  TextBufferAppend(text, u")");
}

void RenderSasExNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"SasEx(0x");
  AppendNodeBytes(text, node, 4, 8);
  TextBufferAppend(text, u",0x");
  AppendNodeBytes(text, node, 12, 8);
  TextBufferAppend(text, u",0x%x,", node.U16(22));
  AppendSasTopology(text, node.U16(20), false);
  TextBufferAppend(text, u")");
}
