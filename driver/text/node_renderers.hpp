// SPDX-License-Identifier: MIT
// The renderers of NodeRendererTable, one per node kind, grouped by file as the node types are.
#pragma once

#include "node_text_support.hpp"

// Hardware and ACPI nodes (node_text_hardware.cpp).
void RenderPciNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderPcCardNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderMemoryMappedNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderControllerNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// The 64-bit field starts at offset 5, right after a single byte, which makes the row's minimum 5
// + 8 = 13.
void RenderBmcNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// The low half of the HID must be the PNP code 0x41D0 before the high half is looked up: HID
// 0x0A0341D0 with UID 0 gives PciRoot(0x0). Other PNP products print as Acpi(PNP...), and other
// vendors print the raw HID.
void RenderAcpiNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// The short AcpiExp form is used just when the UID string is the only non-empty one of the three;
// otherwise AcpiEx shows the numeric ids and all three strings.
void RenderExpandedAcpiNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// One value at offset 4 is guaranteed, and (Length - 8) / 4 more follow it. A 16-byte node prints
// three values, and a remainder below 4 bytes is dropped.
void RenderAcpiAdrNode(TextBuffer& text, const NodeView& node, bool shortcuts);

// Messaging nodes for buses and storage (node_text_messaging.cpp).
void RenderAtapiNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderScsiNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderFibreNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderFibreExNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderNvmeNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderUfsNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderSdNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderEmmcNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void Render1394Node(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderUsbNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// The minimum of 10 covers just the three 16-bit fields, so the serial number may be empty and
// then prints as an empty pair of quotes.
void RenderUsbWwidNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderLogicalUnitNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderUsbClassNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderSataNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderI2oNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderInfinibandNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderUartNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderBluetoothNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// The minimum of 36 is the 4-byte header plus the whole 32-byte SSID field.
void RenderWifiNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderBluetoothLeNode(TextBuffer& text, const NodeView& node, bool shortcuts);

// Messaging nodes for networks (node_text_network.cpp).
void RenderMacNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderIpv4Node(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderIpv6Node(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderIscsiNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderVlanNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderDnsNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// A bare 4-byte header is accepted and prints as Uri().
void RenderUriNode(TextBuffer& text, const NodeView& node, bool shortcuts);

// Vendor nodes of every type, with the messaging shortcuts and the SAS forms (node_text_vendor.cpp).
void RenderVendorNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// Its table row is messaging subtype 22 with at least 24 bytes, while RenderVendorNode serves
// three rows of different types, each with a minimum of 20.
void RenderSasExNode(TextBuffer& text, const NodeView& node, bool shortcuts);

// Media, BIOS boot (BBS) and end-of-instance nodes (node_text_media.cpp).
void RenderHardDriveNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderCdromNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderMediaProtocolNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// Accepts a node that is only a header; such a node adds no name of its own.
void RenderFilePathNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderFirmwareVolumeNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// The minimum of 20 is the 4-byte header plus a 16-byte GUID.
void RenderFirmwareFileNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderOffsetRangeNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderRamDiskNode(TextBuffer& text, const NodeView& node, bool shortcuts);
// The minimum of 8 ends before the description, which may therefore be empty.
void RenderBbsNode(TextBuffer& text, const NodeView& node, bool shortcuts);
void RenderEndInstanceNode(TextBuffer& text, const NodeView& node, bool shortcuts);
