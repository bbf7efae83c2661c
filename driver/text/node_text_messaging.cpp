// SPDX-License-Identifier: MIT
// Text of messaging device path nodes for buses, storage links and wireless links.
#include "node_renderers.hpp"

// Renders messaging nodes for buses, storage and wireless links, each function reading fixed
// offsets of one node copy and appending to the shared text. NodeRendererTable leads here only for
// nodes long enough for the fixed fields, so those are read without length tests. Most functions
// are a single format call; the USB class and UART ones choose words by value and have fallbacks
// for values they do not know. Byte order matters: some identifiers print as little-endian
// numbers, others byte by byte. In the Ata form, any value other than 1 counts as Primary or
// Master.
void RenderAtapiNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Ata(%s,%s,0x%x)", node.U8(4) == 1 ? u"Secondary" : u"Primary",
                   node.U8(5) == 1 ? u"Slave" : u"Master", node.U16(6));
}

void RenderScsiNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Scsi(0x%x,0x%x)", node.U16(4), node.U16(6));
}

void RenderFibreNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Fibre(0x%lx,0x%lx)", node.U64(8), node.U64(16));
}

// Both 8-byte fields print in stored order, unlike RenderFibreNode, which reads them as numbers.
// Bytes 01 02 03 04 05 06 07 08 give 0x0102030405060708 here and 0x807060504030201 there.
void RenderFibreExNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"FibreEx(0x");
  AppendNodeBytes(text, node, 8, 8);
  TextBufferAppend(text, u",0x");
  AppendNodeBytes(text, node, 16, 8);
  TextBufferAppend(text, u")");
}

// Offsets run down from 15 to 8, so stored bytes 01 to 08 print as 08-07-06-05-04-03-02-01.
void RenderNvmeNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  // The EUI-64 is stored last byte first.
  TextBufferAppend(text, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", node.U32(4), node.U8(15),
                   node.U8(14), node.U8(13), node.U8(12), node.U8(11), node.U8(10), node.U8(9), node.U8(8));
}

void RenderUfsNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"UFS(0x%x,0x%x)", node.U8(4), node.U8(5));
}

void RenderSdNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"SD(0x%x)", node.U8(4));
}

void RenderEmmcNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"eMMC(0x%x)", node.U8(4));
}

// Zero-padded to 16 digits and without a 0x prefix: 0x1234 prints as I1394(0000000000001234).
void Render1394Node(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"I1394(%016lx)", node.U64(8));
}

void RenderUsbNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"USB(0x%x,0x%x)", node.U8(4), node.U8(5));
}

// The printed order differs from the stored one: the field at offset 4 comes third, after those at
// 6 and 8.
void RenderUsbWwidNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const NodeString serial = WideStringAt(node, 10);
  // The count is in characters, not bytes, and bounds a serial number that has no NUL before the
  // node's end.
  TextBufferAppend(text, u"UsbWwid(0x%x,0x%x,0x%x,\"%.*s\")", node.U16(6), node.U16(8), node.U16(4), serial.Count,
                   serial.Characters);
}

void RenderLogicalUnitNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Unit(0x%x)", node.U8(4));
}

// Three forms, each leaving out what its name already says. Class 8, subclass 6, protocol 0x50
// gives UsbMassStorage(vendor,product,0x6,0x50). Class 0xFE with subclass 1 to 3 is named by both
// values, so only the protocol follows the ids.
void RenderUsbClassNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const UINT16 vendor = node.U16(4);
  const UINT16 product = node.U16(6);
  const UINT8 usbClass = node.U8(8);
  const UINT8 subClass = node.U8(9);
  const UINT8 protocol = node.U8(10);
  const CHAR16* name = nullptr;
  switch (usbClass) {
    case 0x01: name = u"UsbAudio"; break;
    case 0x02: name = u"UsbCDCControl"; break;
    case 0x03: name = u"UsbHID"; break;
    case 0x06: name = u"UsbImage"; break;
    case 0x07: name = u"UsbPrinter"; break;
    case 0x08: name = u"UsbMassStorage"; break;
    case 0x09: name = u"UsbHub"; break;
    case 0x0A: name = u"UsbCDCData"; break;
    case 0x0B: name = u"UsbSmartCard"; break;
    case 0x0E: name = u"UsbVideo"; break;
    case 0xDC: name = u"UsbDiagnostic"; break;
    case 0xE0: name = u"UsbWireless"; break;
    // Leaves name null, which sends the node on to the 0xFE test and then to the numeric form.
    default: break;
  }
  if (name != nullptr) {
    TextBufferAppend(text, u"%s(0x%x,0x%x,0x%x,0x%x)", name, vendor, product, subClass, protocol);
    return;
  }
  if (usbClass == 0xFE && subClass >= 1 && subClass <= 3) {
    const CHAR16* application = subClass == 1   ? u"UsbDeviceFirmwareUpdate"
                                : subClass == 2 ? u"UsbIrdaBridge"
                                                : u"UsbTestAndMeasurement";
    TextBufferAppend(text, u"%s(0x%x,0x%x,0x%x)", application, vendor, product, protocol);
    return;
  }
  // Nothing is implied by this name, so all five fields are shown, including the class; class 0xFE
  // with subclass 4 ends here.
  TextBufferAppend(text, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", vendor, product, usbClass, subClass, protocol);
}

void RenderSataNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Sata(0x%x,0x%x,0x%x)", node.U16(4), node.U16(6), node.U16(8));
}

void RenderI2oNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"I2O(0x%x)", node.U32(4));
}

// The 16 bytes at offset 8 print as a GUID, and the last 64-bit field ends at 48, the row's
// minimum.
void RenderInfinibandNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", node.U32(4), node.GuidAt(8), node.U64(24),
                   node.U64(32), node.U64(40));
}

// Zero in a field stands for the default and prints as DEFAULT, or D for parity and stop bits.
// Baud rate 115200, 8 data bits, parity 1 and stop bits 1 give Uart(115200,8,N,1).
void RenderUartNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const UINT64 baudRate = node.U64(8);
  const UINT8 dataBits = node.U8(16);
  const UINT8 parity = node.U8(17);
  const UINT8 stopBits = node.U8(18);
  if (baudRate == 0) {
    TextBufferAppend(text, u"Uart(DEFAULT,");
  } else {
    TextBufferAppend(text, u"Uart(%ld,", baudRate);
  }
  if (dataBits == 0) {
    TextBufferAppend(text, u"DEFAULT,");
  } else {
    TextBufferAppend(text, u"%d,", dataBits);
  }
  constexpr CHAR16 ParityLetters[] = u"DNEOMS";
  // The array also holds a terminating NUL at index 6, so the bound is 6, the number of letters;
  // larger values print x.
  TextBufferAppend(text, u"%c,", parity < 6 ? ParityLetters[parity] : u'x');
  // Each choice carries the closing parenthesis. Value 2 means 1.5 and value 3 means 2, so the
  // number cannot be printed as it is.
  const CHAR16* stop = stopBits == 0 ? u"D)" : stopBits == 1 ? u"1)" : stopBits == 2 ? u"1.5)" : stopBits == 3 ? u"2)" : u"x)";
  TextBufferAppend(text, u"%s", stop);
}

// Address bytes print in stored order, not reversed as in RenderNvmeNode.
void RenderBluetoothNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Bluetooth(%02x%02x%02x%02x%02x%02x)", node.U8(4), node.U8(5), node.U8(6), node.U8(7),
                   node.U8(8), node.U8(9));
}

void RenderWifiNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  // The SSID fills 32 bytes and needs no NUL when it is that long.
  constexpr UINT16 ssidBytes = 32;
  // The extra zeroed byte ends the string when all 32 SSID bytes are in use; without it %a would
  // read past the array.
  CHAR8 ssid[ssidBytes + 1] = {};
  for (UINT16 index = 0; index < ssidBytes; ++index) ssid[index] = static_cast<CHAR8>(node.U8(static_cast<UINT16>(4 + index)));
  TextBufferAppend(text, u"Wi-Fi(%a)", ssid);
}

// Six address bytes in stored order, then the byte at offset 10 on its own, which makes the
// minimum 11.
void RenderBluetoothLeNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"BluetoothLE(%02x%02x%02x%02x%02x%02x,0x%02x)", node.U8(4), node.U8(5), node.U8(6),
                   node.U8(7), node.U8(8), node.U8(9), node.U8(10));
}
