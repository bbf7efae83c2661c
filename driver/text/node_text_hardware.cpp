// SPDX-License-Identifier: MIT
// Text of hardware and ACPI device path nodes.
#include "node_renderers.hpp"
#include "print_engine.hpp"

namespace {

// The compressed EISA name of PNP in the low half of an ACPI HID.
constexpr UINT32 PNP_EISA_ID = 0x41D0;

// Three letters from the low 16 bits of a compressed EISA id and the product number from its
// high 16 bits, such as PNP0A03. The buffer is 11 characters.
void FormatEisaId(CHAR16 (&buffer)[11], UINT32 id) {
  FormatWide(buffer, sizeof buffer, u"%c%c%c%04X", static_cast<CHAR16>(((id >> 10) & 0x1F) + 0x40),
             static_cast<CHAR16>(((id >> 5) & 0x1F) + 0x40), static_cast<CHAR16>((id & 0x1F) + 0x40), id >> 16);
}

}  // namespace

void RenderPciNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Pci(0x%x,0x%x)", node.U8(5), node.U8(4));
}

void RenderPcCardNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"PcCard(0x%x)", node.U8(4));
}

void RenderMemoryMappedNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"MemoryMapped(0x%x,0x%lx,0x%lx)", node.U32(4), node.U64(8), node.U64(16));
}

void RenderControllerNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Ctrl(0x%x)", node.U32(4));
}

void RenderBmcNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"BMC(0x%x,0x%lx)", node.U8(4), node.U64(5));
}

void RenderAcpiNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const UINT32 hid = node.U32(4);
  const UINT32 uid = node.U32(8);
  if ((hid & 0xFFFF) != PNP_EISA_ID) {
    TextBufferAppend(text, u"Acpi(0x%08x,0x%x)", hid, uid);
    return;
  }
  const CHAR16* format = nullptr;
  switch (hid >> 16) {
    case 0x0A03: format = u"PciRoot(0x%x)"; break;
    case 0x0A08: format = u"PcieRoot(0x%x)"; break;
    case 0x0604: format = u"Floppy(0x%x)"; break;
    case 0x0301: format = u"Keyboard(0x%x)"; break;
    case 0x0501: format = u"Serial(0x%x)"; break;
    case 0x0401: format = u"ParallelPort(0x%x)"; break;
    default: TextBufferAppend(text, u"Acpi(PNP%04x,0x%x)", hid >> 16, uid); return;
  }
  TextBufferAppend(text, format, uid);
}

void RenderExpandedAcpiNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  // The three strings follow one another from offset 16, each after the previous one's NUL; a
  // string that runs to the node's end leaves the ones after it empty.
  constexpr UINT16 hidAt = 16;
  const NodeString hidString = NarrowStringAt(node, hidAt);
  const UINT16 uidAt = AfterNarrowString(node, hidAt, hidString);
  const NodeString uidString = NarrowStringAt(node, uidAt);
  const NodeString cidString = NarrowStringAt(node, AfterNarrowString(node, uidAt, uidString));

  const UINT32 uid = node.U32(8);
  const UINT32 cid = node.U32(12);
  CHAR16 hidText[11];
  CHAR16 cidText[11];
  FormatEisaId(hidText, node.U32(4));
  FormatEisaId(cidText, cid);
  if (hidString.Count == 0 && cidString.Count == 0 && uidString.Count != 0) {
    if (cid == 0) {
      TextBufferAppend(text, u"AcpiExp(%s,0,%.*a)", hidText, uidString.Count, uidString.Characters);
    } else {
      TextBufferAppend(text, u"AcpiExp(%s,%s,%.*a)", hidText, cidText, uidString.Count, uidString.Characters);
    }
    return;
  }
  TextBufferAppend(text, u"AcpiEx(%s,%s,0x%x,%.*a,%.*a,%.*a)", hidText, cidText, uid, hidString.Count,
                   hidString.Characters, cidString.Count, cidString.Characters, uidString.Count, uidString.Characters);
}

void RenderAcpiAdrNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"AcpiAdr(0x%x", node.U32(4));
  const UINT16 further = static_cast<UINT16>((node.Length - 8) / 4);
  for (UINT16 index = 0; index < further; ++index) {
    TextBufferAppend(text, u",0x%x", node.U32(static_cast<UINT16>(8 + 4 * index)));
  }
  TextBufferAppend(text, u")");
}
