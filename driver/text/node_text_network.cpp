// SPDX-License-Identifier: MIT
// Text of messaging device path nodes for networks: MAC, IP, iSCSI, VLAN, DNS and URI.
#include "node_renderers.hpp"

namespace {

// Renders the network nodes: the address helpers print bytes in stored order, and the node
// functions combine them with protocol names and option words in one shared text. Fixed fields are
// covered by the minimum lengths in NodeRendererTable. Parts beyond them, such as gateways, DNS
// entries, target names and URIs, depend on the node's Length and are tested or measured here.
// Both IP forms print the remote address before the local one, the reverse of their order in the
// node.
void AppendIpv4Address(TextBuffer& text, const NodeView& node, UINT16 offset) {
  TextBufferAppend(text, u"%d.%d.%d.%d", node.U8(offset), node.U8(static_cast<UINT16>(offset + 1)),
                   node.U8(static_cast<UINT16>(offset + 2)), node.U8(static_cast<UINT16>(offset + 3)));
}

// Eight groups of four digits, leading zeros kept and no group compressed.
void AppendIpv6Address(TextBuffer& text, const NodeView& node, UINT16 offset) {
  for (UINT16 group = 0; group < 8; ++group) {
    const UINT16 at = static_cast<UINT16>(offset + 2 * group);
    TextBufferAppend(text, group == 0 ? u"%02x%02x" : u":%02x%02x", node.U8(at), node.U8(static_cast<UINT16>(at + 1)));
  }
}

// IP protocol numbers 6 and 17 get names; another number prints in hex, so 1 gives 0x1.
void AppendIpProtocol(TextBuffer& text, UINT16 protocol) {
  if (protocol == 6) {
    TextBufferAppend(text, u"TCP");
  } else if (protocol == 17) {
    TextBufferAppend(text, u"UDP");
  } else {
    TextBufferAppend(text, u"0x%x", protocol);
  }
}

}  // namespace

void RenderMacNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const UINT8 interfaceType = node.U8(36);
  TextBufferAppend(text, u"MAC(");
  // Interface types 0 and 1 use six address bytes; for other types the whole 32-byte field is
  // shown, padding included. That field ends at 36, where the interface type sits.
  AppendNodeBytes(text, node, 4, interfaceType == 0 || interfaceType == 1 ? 6 : 32);
  TextBufferAppend(text, u",0x%x)", interfaceType);
}

void RenderIpv4Node(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"IPv4(");
  AppendIpv4Address(text, node, 8);
  TextBufferAppend(text, u",");
  AppendIpProtocol(text, node.U16(16));
  TextBufferAppend(text, u",%s,", node.U8(18) != 0 ? u"Static" : u"DHCP");
  AppendIpv4Address(text, node, 4);
  // Gateway at 19 and subnet mask at 23, 4 bytes each, end exactly at 27. With another length,
  // these two are left out.
  if (node.Length == 27) {
    TextBufferAppend(text, u",");
    AppendIpv4Address(text, node, 19);
    TextBufferAppend(text, u",");
    AppendIpv4Address(text, node, 23);
  }
  TextBufferAppend(text, u")");
}

void RenderIpv6Node(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"IPv6(");
  AppendIpv6Address(text, node, 20);
  TextBufferAppend(text, u",");
  AppendIpProtocol(text, node.U16(40));
  const UINT8 origin = node.U8(42);
  // Values other than 0 and 1 all print as StatefulAutoConfigure.
  TextBufferAppend(text, origin == 0   ? u",Static,"
                         : origin == 1 ? u",StatelessAutoConfigure,"
                                       : u",StatefulAutoConfigure,");
  AppendIpv6Address(text, node, 4);
  // The prefix length at 43 and the 16-byte gateway at 44 end at 60; nodes of another length stop
  // after the local address.
  if (node.Length == 60) {
    TextBufferAppend(text, u",0x%x,", node.U8(43));
    AppendIpv6Address(text, node, 44);
  }
  TextBufferAppend(text, u")");
}

void RenderIscsiNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  // The target name takes the rest of the node from offset 18 and is empty when the node ends
  // there.
  const NodeString targetName = NarrowStringAt(node, 18);
  const UINT16 options = node.U16(6);
  TextBufferAppend(text, u"iSCSI(%.*a,0x%x,0x", targetName.Count, targetName.Characters, node.U16(16));
  AppendNodeBytes(text, node, 8, 8);
  // Bit 0x0002 selects the first digest word and bit 0x0008 the second: options 0x1002 give
  // CRC32C,None,CHAP_UNI.
  TextBufferAppend(text, u",%s,", (options & 0x0002) != 0 ? u"CRC32C" : u"None");
  TextBufferAppend(text, u"%s,", (options & 0x0008) != 0 ? u"CRC32C" : u"None");
  // Bit 0x0800 is tested first, so with it set 0x1000 has no effect. CHAP_BI is the result when
  // both are clear.
  const CHAR16* authentication = (options & 0x0800) != 0 ? u"None" : (options & 0x1000) != 0 ? u"CHAP_UNI" : u"CHAP_BI";
  TextBufferAppend(text, u"%s,", authentication);
  TextBufferAppend(text, u"%s)", node.U16(4) == 0 ? u"TCP" : u"reserved");
}

void RenderVlanNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Vlan(%d)", node.U16(4));
}

void RenderDnsNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const bool ipv6 = node.U8(4) != 0;
  // Length is at least 5 by the table row, so the subtraction cannot go negative. A 37-byte node
  // has two entries, at 5 and 21; a partial last entry is dropped.
  const UINT16 entries = static_cast<UINT16>((node.Length - 5) / 16);
  TextBufferAppend(text, u"Dns(");
  for (UINT16 entry = 0; entry < entries; ++entry) {
    if (entry != 0) TextBufferAppend(text, u",");
    const UINT16 at = static_cast<UINT16>(5 + 16 * entry);
    if (ipv6) {
      AppendIpv6Address(text, node, at);
    } else {
      // An IPv4 entry still occupies a 16-byte slot, of which the first 4 bytes are printed.
      AppendIpv4Address(text, node, at);
    }
  }
  TextBufferAppend(text, u")");
}

void RenderUriNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const NodeString uri = NarrowStringAt(node, 4);
  TextBufferAppend(text, u"Uri(%.*a)", uri.Count, uri.Characters);
}
