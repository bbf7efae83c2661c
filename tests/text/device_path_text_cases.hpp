// SPDX-License-Identifier: MIT
// Device paths with their exact text, one or more per node kind: the table that the renderer
// tests and the `imagegate devpath` tests both run.
#pragma once

#include <string>
#include <vector>

#include "device_path_builder.hpp"

namespace imagegate::testing {

// Little-endian fields and byte runs for node data.
inline Bytes Le(uint64_t value, int width) {
  // The shift grows by 8 bits each turn, so the lowest byte comes first: Le(0x1234, 2) gives 34
  // 12. Bits above the width are dropped by the cast. The width must not exceed 8, because
  // shifting a 64-bit value by 64 or more is undefined.
  Bytes bytes;
  for (int index = 0; index < width; ++index) bytes.push_back(static_cast<uint8_t>(value >> (8 * index)));
  return bytes;
}
// Braces make a list of one element, so U8(5) is the single byte 05.
inline Bytes U8(uint8_t value) { return {value}; }
inline Bytes U16(uint16_t value) { return Le(value, 2); }
// U32(0x12345678) is 78 56 34 12, which the HardDriveMbr case expects back as 0x12345678.
inline Bytes U32(uint32_t value) { return Le(value, 4); }
inline Bytes U64(uint64_t value) { return Le(value, 8); }
// Parentheses pick the count-and-value constructor, so Zeros(3) is 00 00 00. AcpiExWithoutStrings
// uses those three bytes as three empty strings, one NUL each; other cases pad a field to its full
// width with them.
inline Bytes Zeros(size_t count) { return Bytes(count, 0); }
// Neighbouring bytes always differ, so a renderer that swaps, skips or repeats one gives a
// different text. Run(0xA0, 6) is A0 A1 A2 A3 A4 A5; a sum past 0xFF wraps to 00 in the cast.
inline Bytes Run(uint8_t first, size_t count) {
  Bytes bytes;
  for (size_t index = 0; index < count; ++index) bytes.push_back(static_cast<uint8_t>(first + index));
  return bytes;
}
inline Bytes Ascii(const std::string& text, bool nul = true) {
  Bytes bytes(text.begin(), text.end());
  // Passing false lets a case end the string at the node's last byte, with no terminator to find.
  // Ascii("") is still one byte, 00, which is how an empty string field holds its place before the
  // next one.
  if (nul) bytes.push_back(0);
  return bytes;
}
inline Bytes Wide(const std::u16string& text, bool nul = true) {
  Bytes bytes;
  // Works on UTF-16 units, not characters: a surrogate pair becomes two units and an unpaired
  // surrogate goes through unchanged. The low byte comes first, so u"AB" starts 41 00 42 00.
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The terminator is a whole UTF-16 unit, hence two zero bytes where Ascii adds one.
  if (nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}
// Path joins byte runs in order and adds no end node of its own, so it serves equally for the
// fields inside one node.
inline Bytes Cat(std::initializer_list<Bytes> parts) { return Path(parts); }

// The stored form of a GUID written as text, for a GUID whose fields are given.
inline Bytes Guid(uint32_t data1, uint16_t data2, uint16_t data3, std::initializer_list<uint8_t> data4) {
  // The first three fields are stored little-endian and data4 keeps its written order, so kGuid
  // begins 61 DF E4 8B CA 93 D2 11 AA 0D. The list must hold eight bytes to make the 16 of a GUID;
  // a different count would shift each field placed after it.
  return Cat({U32(data1), U16(data2), U16(data3), Bytes(data4)});
}

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, a GUID with no meaning to any renderer.
inline const Bytes kGuid = Guid(0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C});
// Must stay the text of kGuid's fields, since cases build their expected strings from it while
// their paths carry the bytes.
inline const std::string kGuidText = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
// The short name depends on the node type as well as the GUID: a messaging node gives VenVt100(),
// but a hardware node with the same GUID is expected to stay VenHw(...). With shortcuts off, the
// messaging node gives VenMsg(...).
inline const Bytes kVt100 = Guid(0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D});
// A 32-bit map follows this GUID in the node. The cases expect the low two bits to decide:
// 0xFFFFFFF5 ends in binary 01 and gives Hardware, 2 gives XonXoff, and 3 gives no text while its
// separator remains. With a single data byte the node falls back to the generic Msg form.
inline const Bytes kUartFlowControl = Guid(0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4});
// Needs the 24 bytes that SasVendorNode adds after it; SasShortIsGeneric supplies four and expects
// the generic Msg form.
inline const Bytes kSas = Guid(0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D});

// The uid is printed as given, while the hid selects the name: AcpiNode(Pnp(0x0A03), 0) becomes
// PciRoot(0x0), and an hid without a name of its own becomes Acpi(...).
inline Bytes AcpiNode(uint32_t hid, uint32_t uid) { return Node(ACPI_DEVICE_PATH, 1, Cat({U32(hid), U32(uid)})); }
// An EISA id packs three letters into the low 16 bits, five bits each with A as 1: P, N, P is 16,
// 14, 16, or 0x41D0. The product number fills the high half, so Pnp(0x0A03) is 0x0A0341D0. An id
// of zero therefore reads as @@@0000 in the AcpiEx cases. The product is widened before the shift,
// since a plain uint16_t would be promoted to signed int and a large one could reach the sign bit.
inline constexpr uint32_t Pnp(uint16_t product) { return 0x41D0u | (uint32_t{product} << 16); }
inline Bytes UsbNode(uint8_t port, uint8_t interface) { return Node(MESSAGING_DEVICE_PATH, 5, {port, interface}); }
// With no data given, the node holds the 16 GUID bytes alone, and the text has no comma after the
// GUID.
inline Bytes VendorNode(uint8_t type, const Bytes& guid, const Bytes& data = {}) {
  // The vendor subtype differs by node type: 4 for hardware, 10 for messaging, and 3 for whatever
  // else is passed. That last value is meant for media nodes, so a type outside these three would
  // get a subtype that means something different there.
  return Node(type, type == HARDWARE_DEVICE_PATH ? 4 : type == MESSAGING_DEVICE_PATH ? 10 : 3, Cat({guid, data}));
}
// The signature must be exactly 16 bytes, or the format and signature type land at the wrong
// offsets. The MBR case pads its four-byte signature with Zeros(12) for this reason.
inline Bytes HardDriveNode(uint32_t partition, uint64_t start, uint64_t size, const Bytes& signature, uint8_t format,
                           uint8_t signatureType) {
  // The data is 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes. Stored order and printed order differ: start
  // and size precede the signature here but follow it in the text, as in
  // HD(2,MBR,0x12345678,0x3F,0x1000).
  return Node(MEDIA_DEVICE_PATH, 1, Cat({U32(partition), U64(start), U64(size), signature, U8(format), U8(signatureType)}));
}
inline Bytes SasExNode(uint16_t topology) {
  // The two eight-byte runs are printed in stored order, so Run(1, 8) reads 0x0102030405060708.
  // The last field, 0x1, is printed ahead of the topology. Topology 0x0372 traces as follows: low
  // nibble 2 says the high byte counts too, bits 4 and 5 are 3 for SATA and External, bit 6 is set
  // for Expanded, and high byte 3 is printed plus one, as 0x4.
  return Node(MESSAGING_DEVICE_PATH, 22, Cat({Run(1, 8), Run(0xA0, 8), U16(topology), U16(0x1)}));
}
inline Bytes SasVendorNode(uint16_t topology) {
  // Unlike in SasExNode, the address is a little-endian integer, so its stored bytes run opposite
  // to its printed digits. The field values all differ, which exposes a mix-up: the leading 0x9 is
  // printed last, and the final 0x3 comes before the topology. Topology 0x0162 gives SAS,
  // External, Expanded and 0x2, from high byte 1 plus one.
  return VendorNode(MESSAGING_DEVICE_PATH, kSas, Cat({U32(0x9), U64(0x5000C500ABCD0001), U64(0x2), U16(topology), U16(0x3)}));
}
inline Bytes IscsiNode(uint16_t protocol, uint16_t options) {
  // The name starts after 14 fixed bytes, 2 + 2 + 8 + 2, which is why ShortIscsi with 13 is
  // generic. In the options, bits 0-1 choose the header digest, bits 2-3 the data digest and bits
  // 10-11 the authentication. So 0x0802 gives CRC32C, None, None; 0x0008 gives None, CRC32C,
  // CHAP_BI; and 0x1000, with only bit 12 set, gives CHAP_UNI.
  return Node(MESSAGING_DEVICE_PATH, 19, Cat({U16(protocol), U16(options), Run(0, 8), U16(1), Ascii("iqn.2027-01.org.example:disk")}));
}
inline Bytes UsbClassNode(uint8_t usbClass, uint8_t subClass) {
  // Vendor, product and protocol stay fixed so that the cases differ only in how class and
  // subclass choose the name. A named class leaves its number out and prints the subclass; class
  // 0xFE with subclass 1, 2 or 3 leaves out both; the UsbClass fallback prints both.
  return Node(MESSAGING_DEVICE_PATH, 15, Cat({U16(0x046D), U16(0xC52B), U8(usbClass), U8(subClass), U8(0x2)}));
}
inline Bytes RamDiskNode(const Bytes& type) {
  // Only the type GUID varies, and it selects the name. kGuid matches none of the named types, so
  // RamDisk(...) prints the GUID as a fourth value. The trailing 3 is a 16-bit field printed in
  // decimal.
  return Node(MEDIA_DEVICE_PATH, 9, Cat({U64(0x10000000), U64(0x1FFFFFFF), type, U16(3)}));
}
inline Bytes Ipv6Address(uint8_t last) {
  // Sixteen bytes in network order, so no little-endian helper is used. Ipv6Address(1) is expected
  // as FE80:0000:0000:0000:021B:21FF:FE0A:0001, with the zero groups written out in full.
  return {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1B, 0x21, 0xFF, 0xFE, 0x0A, 0x00, last};
}

struct TextCase {
  // Also becomes the GoogleTest parameter name, so it must be unique in the table and made of
  // letters and digits. The pointer is stored as is, so it should point at a string literal.
  const char* name;
  Bytes path;  // the whole path, end node included
  // Lets one path appear twice with different texts, as the kVt100 messaging node does.
  bool shortcuts;
  // What the renderer gives, even for a path the command refuses as malformed; there it covers the
  // nodes before the walk stopped.
  std::string text;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// TextCase. Without it, a failure message would dump the raw bytes of the struct.
inline void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

// A path of the given nodes and an end node, rendered with shortcuts.
inline TextCase Case(const char* name, std::initializer_list<Bytes> nodes, std::string text, bool shortcuts = true) {
  Bytes path = Path(nodes);
  // Kept in a variable because both iterators of the insert must come from the same vector;
  // calling EndNode() twice there would mix two.
  const Bytes end = EndNode();
  // The end node is added whatever the nodes hold. After a node with a bad length it still lies in
  // the buffer, and WalkStopsAtLengthZeroFirst expects the walk never to get that far.
  path.insert(path.end(), end.begin(), end.end());
  return {name, path, shortcuts, std::move(text)};
}

// Builds a new table on each call. Position matters for one reader: the pool exhaustion test takes
// element 2 and asserts that it is UsbBootPath, so a case inserted above that one must come with a
// new index there. Each case added runs through both the renderer and the command tests.
inline std::vector<TextCase> DevicePathTextCases() {
  // Network nodes store the local address first, but the text puts the remote one first. The IPv6
  // cases therefore pass Ipv6Address(2) and then Ipv6Address(1), and expect this string ahead of
  // ipv6Local.
  const std::string ipv6Remote = "FE80:0000:0000:0000:021B:21FF:FE0A:0001";
  const std::string ipv6Local = "FE80:0000:0000:0000:021B:21FF:FE0A:0002";
  // A node too short for its kind is expected in generic form, with its subtype in decimal and its
  // data in hex: ShortPci has one data byte of two and gives HardwarePath(1,02). Lengths are
  // chosen around such limits. The IPv4 fields up to the static flag take 15 bytes and the later
  // layout takes 23, so the cases that add 7 or 9 zeros to the 15 make 22 and 24 and expect no
  // gateway or mask.
  return {
      // Whole paths and the walk.
      Case("EndOnly", {}, ""),
      Case("PciRootThenPci", {AcpiNode(Pnp(0x0A03), 0), PciNode(0, 1)}, "PciRoot(0x0)/Pci(0x1,0x0)"),
      Case("UsbBootPath",
           {AcpiNode(Pnp(0x0A03), 0), PciNode(0, 0x14), UsbNode(3, 0),
            HardDriveNode(1, 0x800, 0x100000, kGuid, 2, 2), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")},
           "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,GPT," + kGuidText + ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"),
      Case("TwoInstances", {PciNode(0, 1), PciNode(2, 3), EndInstanceNode(), PciNode(0, 4)},
           "Pci(0x1,0x0)/Pci(0x3,0x2),Pci(0x4,0x0)"),
      Case("FileNameEndingInCommaTakesNoSlash", {FileNode(u"a,"), PciNode(0, 1)}, "a,Pci(0x1,0x0)"),
      Case("WalkStopsAtLengthBelow4", {PciNode(0, 1), NodeWithLength(1, 1, 2, {}), PciNode(0, 2)}, "Pci(0x1,0x0)"),
      Case("WalkStopsAtLengthZeroFirst", {NodeWithLength(1, 1, 0, {}), PciNode(0, 2)}, ""),
      // Hardware.
      Case("Pci", {PciNode(2, 0x1F)}, "Pci(0x1F,0x2)"),
      Case("PcCard", {Node(1, 2, {5})}, "PcCard(0x5)"),
      Case("MemoryMapped", {Node(1, 3, Cat({U32(0xB), U64(0xFED00000), U64(0xFED00FFF)}))},
           "MemoryMapped(0xB,0xFED00000,0xFED00FFF)"),
      Case("VenHwWithoutData", {VendorNode(1, kGuid)}, "VenHw(" + kGuidText + ")"),
      Case("VenHwWithData", {VendorNode(1, kGuid, {0xAB, 0xCD})}, "VenHw(" + kGuidText + ",ABCD)"),
      Case("Ctrl", {Node(1, 5, U32(3))}, "Ctrl(0x3)"),
      Case("BmcWithUnalignedAddress", {Node(1, 6, Cat({U8(1), U64(0xFED1234500000001)}))}, "BMC(0x1,0xFED1234500000001)"),
      // ACPI.
      Case("PcieRoot", {AcpiNode(Pnp(0x0A08), 1)}, "PcieRoot(0x1)"),
      Case("Floppy", {AcpiNode(Pnp(0x0604), 0)}, "Floppy(0x0)"),
      Case("Keyboard", {AcpiNode(Pnp(0x0301), 0)}, "Keyboard(0x0)"),
      Case("Serial", {AcpiNode(Pnp(0x0501), 2)}, "Serial(0x2)"),
      Case("ParallelPort", {AcpiNode(Pnp(0x0401), 0)}, "ParallelPort(0x0)"),
      Case("AcpiOtherPnp", {AcpiNode(Pnp(0x0C09), 0x10)}, "Acpi(PNP0C09,0x10)"),
      Case("AcpiNotPnp", {AcpiNode(0x0000ABCD, 5)}, "Acpi(0x0000ABCD,0x5)"),
      Case("AcpiExpWithoutCid", {Node(2, 2, Cat({U32(Pnp(0x0A03)), U32(0), U32(0), Ascii(""), Ascii("UID7"), Ascii("")}))},
           "AcpiExp(PNP0A03,0,UID7)"),
      Case("AcpiExpWithCid",
           {Node(2, 2, Cat({U32(Pnp(0x0A08)), U32(0), U32(Pnp(0x0A03)), Ascii(""), Ascii("UID7"), Ascii("")}))},
           "AcpiExp(PNP0A08,PNP0A03,UID7)"),
      Case("AcpiEx", {Node(2, 2, Cat({U32(Pnp(0x0A03)), U32(7), U32(0), Ascii("HIDS"), Ascii("UIDS"), Ascii("CIDS")}))},
           "AcpiEx(PNP0A03,@@@0000,0x7,HIDS,CIDS,UIDS)"),
      Case("AcpiExWithoutStrings", {Node(2, 2, Cat({U32(Pnp(0x0A03)), U32(7), U32(0), Zeros(3)}))},
           "AcpiEx(PNP0A03,@@@0000,0x7,,,)"),
      // A string field ends at its first NUL or at the node's end: the strings after one that runs
      // to the end are empty.
      Case("AcpiExpUidRunsToTheNodesEnd", {Node(2, 2, Cat({U32(0), U32(0), U32(0), Ascii(""), Ascii("AB", false)}))},
           "AcpiExp(@@@0000,0,AB)"),
      Case("AcpiExHidRunsToTheNodesEnd", {Node(2, 2, Cat({U32(Pnp(0x0A03)), U32(7), U32(0), Ascii("HID", false)}))},
           "AcpiEx(PNP0A03,@@@0000,0x7,HID,,)"),
      Case("AcpiAdr", {Node(2, 3, Cat({U32(0x80010100), U32(1), U32(2)}))}, "AcpiAdr(0x80010100,0x1,0x2)"),
      Case("AcpiAdrIgnoresPartialWord", {Node(2, 3, Cat({U32(0x80010100), U16(0xFFFF)}))}, "AcpiAdr(0x80010100)"),
      // Messaging: buses and storage.
      Case("AtaSecondaryMaster", {Node(3, 1, Cat({U8(1), U8(0), U16(2)}))}, "Ata(Secondary,Master,0x2)"),
      Case("AtaPrimarySlave", {Node(3, 1, Cat({U8(0), U8(1), U16(0)}))}, "Ata(Primary,Slave,0x0)"),
      Case("Scsi", {Node(3, 2, Cat({U16(1), U16(2)}))}, "Scsi(0x1,0x2)"),
      Case("Fibre", {Node(3, 3, Cat({U32(0), U64(0x1122334455667788), U64(0)}))}, "Fibre(0x1122334455667788,0x0)"),
      Case("FibreEx", {Node(3, 21, Cat({U32(0), Run(1, 8), Run(0, 8)}))}, "FibreEx(0x0102030405060708,0x0001020304050607)"),
      Case("SasExNoTopology", {SasExNode(0x0000)}, "SasEx(0x0102030405060708,0xA0A1A2A3A4A5A6A7,0x1,NoTopology,0,0,0)"),
      Case("SasExSasInternalDirect", {SasExNode(0x0001)}, "SasEx(0x0102030405060708,0xA0A1A2A3A4A5A6A7,0x1,SAS,Internal,Direct,0)"),
      Case("SasExSataExternalExpanded", {SasExNode(0x0372)},
           "SasEx(0x0102030405060708,0xA0A1A2A3A4A5A6A7,0x1,SATA,External,Expanded,0x4)"),
      Case("SasExRawTopology", {SasExNode(0x0003)}, "SasEx(0x0102030405060708,0xA0A1A2A3A4A5A6A7,0x1,0x3,0,0,0)"),
      Case("NvmeEuiLastByteFirst", {Node(3, 23, Cat({U32(1), Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}))},
           "NVMe(0x1,77-66-55-44-33-22-11-00)"),
      Case("Ufs", {Node(3, 25, {1, 2})}, "UFS(0x1,0x2)"),
      Case("Sd", {Node(3, 26, {1})}, "SD(0x1)"),
      Case("Emmc", {Node(3, 29, {2})}, "eMMC(0x2)"),
      Case("I1394", {Node(3, 4, Cat({U32(0), U64(0xABC)}))}, "I1394(0000000000000ABC)"),
      Case("Usb", {UsbNode(3, 0)}, "USB(0x3,0x0)"),
      Case("UsbWwid", {Node(3, 16, Cat({U16(0), U16(0x1234), U16(0x5678), Wide(u"AB12")}))},
           "UsbWwid(0x1234,0x5678,0x0,\"AB12\")"),
      Case("UsbWwidSerialRunsToTheNodesEnd", {Node(3, 16, Cat({U16(1), U16(0x781), U16(0x5567), Wide(u"AB12", false)}))},
           "UsbWwid(0x781,0x5567,0x1,\"AB12\")"),
      Case("UsbWwidWithoutSerial", {Node(3, 16, Cat({U16(0), U16(0x1234), U16(0x5678)}))}, "UsbWwid(0x1234,0x5678,0x0,\"\")"),
      Case("ShortUsbWwid", {Node(3, 16, Cat({U16(0), U16(0x1234), U8(0x78)}))}, "Msg(16,0000341278)"),
      Case("Unit", {Node(3, 17, {5})}, "Unit(0x5)"),
      Case("UsbAudio", {UsbClassNode(0x01, 0x01)}, "UsbAudio(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbCdcControl", {UsbClassNode(0x02, 0x01)}, "UsbCDCControl(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbImage", {UsbClassNode(0x06, 0x01)}, "UsbImage(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbPrinter", {UsbClassNode(0x07, 0x01)}, "UsbPrinter(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbHub", {UsbClassNode(0x09, 0x01)}, "UsbHub(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbCdcData", {UsbClassNode(0x0A, 0x01)}, "UsbCDCData(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbSmartCard", {UsbClassNode(0x0B, 0x01)}, "UsbSmartCard(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbVideo", {UsbClassNode(0x0E, 0x01)}, "UsbVideo(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbDiagnostic", {UsbClassNode(0xDC, 0x01)}, "UsbDiagnostic(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbHid", {UsbClassNode(0x03, 0x01)}, "UsbHID(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbMassStorage", {UsbClassNode(0x08, 0x06)}, "UsbMassStorage(0x46D,0xC52B,0x6,0x2)"),
      Case("UsbWireless", {UsbClassNode(0xE0, 0x01)}, "UsbWireless(0x46D,0xC52B,0x1,0x2)"),
      Case("UsbDeviceFirmwareUpdate", {UsbClassNode(0xFE, 1)}, "UsbDeviceFirmwareUpdate(0x46D,0xC52B,0x2)"),
      Case("UsbIrdaBridge", {UsbClassNode(0xFE, 2)}, "UsbIrdaBridge(0x46D,0xC52B,0x2)"),
      Case("UsbTestAndMeasurement", {UsbClassNode(0xFE, 3)}, "UsbTestAndMeasurement(0x46D,0xC52B,0x2)"),
      Case("UsbClassFeOtherSubclass", {UsbClassNode(0xFE, 4)}, "UsbClass(0x46D,0xC52B,0xFE,0x4,0x2)"),
      Case("UsbClassVendorSpecific", {UsbClassNode(0xFF, 0)}, "UsbClass(0x46D,0xC52B,0xFF,0x0,0x2)"),
      Case("Sata", {Node(3, 18, Cat({U16(0), U16(0xFFFF), U16(0)}))}, "Sata(0x0,0xFFFF,0x0)"),
      Case("I2o", {Node(3, 6, U32(7))}, "I2O(0x7)"),
      Case("Infiniband", {Node(3, 9, Cat({U32(1), kGuid, U64(2), U64(3), U64(4)}))},
           "Infiniband(0x1," + kGuidText + ",0x2,0x3,0x4)"),
      Case("Uart", {Node(3, 14, Cat({U32(0), U64(115200), U8(8), U8(1), U8(1)}))}, "Uart(115200,8,N,1)"),
      Case("UartDefaults", {Node(3, 14, Cat({U32(0), U64(0), U8(0), U8(0), U8(0)}))}, "Uart(DEFAULT,DEFAULT,D,D)"),
      Case("UartOtherValues", {Node(3, 14, Cat({U32(0), U64(9600), U8(7), U8(5), U8(2)}))}, "Uart(9600,7,S,1.5)"),
      Case("UartUnknownParityAndStopBits", {Node(3, 14, Cat({U32(0), U64(300), U8(5), U8(6), U8(4)}))}, "Uart(300,5,x,x)"),
      Case("UartEvenTwoStopBits", {Node(3, 14, Cat({U32(0), U64(1), U8(6), U8(2), U8(3)}))}, "Uart(1,6,E,2)"),
      Case("Bluetooth", {Node(3, 27, Run(0xA0, 6))}, "Bluetooth(A0A1A2A3A4A5)"),
      Case("WifiShortSsid", {Node(3, 28, Cat({Ascii("home"), Zeros(27)}))}, "Wi-Fi(home)"),
      Case("WifiFullSsid", {Node(3, 28, Ascii("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", false))},
           "Wi-Fi(ABCDEFGHIJKLMNOPQRSTUVWXYZ012345)"),
      Case("BluetoothLe", {Node(3, 30, Cat({Run(0xA0, 6), U8(1)}))}, "BluetoothLE(A0A1A2A3A4A5,0x01)"),
      // Messaging: networks.
      Case("MacSixBytes", {Node(3, 11, Cat({Run(0, 6), Zeros(26), U8(1)}))}, "MAC(000102030405,0x1)"),
      Case("MacAllBytes", {Node(3, 11, Cat({Run(0, 32), U8(6)}))},
           "MAC(000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F,0x6)"),
      Case("Ipv4WithGatewayAndMask",
           {Node(3, 12, Cat({Bytes{192, 168, 0, 2}, Bytes{192, 168, 0, 1}, U16(68), U16(67), U16(6), U8(1),
                             Bytes{192, 168, 0, 254}, Bytes{255, 255, 255, 0}}))},
           "IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)"),
      Case("Ipv4EarlierLayout", {Node(3, 12, Cat({Bytes{10, 0, 0, 2}, Bytes{10, 0, 0, 1}, U16(0), U16(0), U16(17), U8(0)}))},
           "IPv4(10.0.0.1,UDP,DHCP,10.0.0.2)"),
      // Only the exact lengths of the later layouts carry their extra fields.
      Case("Ipv4OfNeitherLength",
           {Node(3, 12, Cat({Bytes{10, 0, 0, 2}, Bytes{10, 0, 0, 1}, U16(0), U16(0), U16(17), U8(0), Zeros(7)}))},
           "IPv4(10.0.0.1,UDP,DHCP,10.0.0.2)"),
      Case("Ipv4LongerThanTheLaterLayout",
           {Node(3, 12, Cat({Bytes{10, 0, 0, 2}, Bytes{10, 0, 0, 1}, U16(0), U16(0), U16(17), U8(0), Zeros(9)}))},
           "IPv4(10.0.0.1,UDP,DHCP,10.0.0.2)"),
      Case("Ipv6OfNeitherLength",
           {Node(3, 13, Cat({Ipv6Address(2), Ipv6Address(1), U16(0), U16(0), U16(17), U8(0), Zeros(16)}))},
           "IPv6(" + ipv6Remote + ",UDP,Static," + ipv6Local + ")"),
      Case("Ipv4OtherProtocol",
           {Node(3, 12, Cat({Bytes{10, 0, 0, 2}, Bytes{10, 0, 0, 1}, U16(0), U16(0), U16(1), U8(0), Zeros(4)}))},
           "IPv4(10.0.0.1,0x1,DHCP,10.0.0.2)"),
      Case("Ipv6WithPrefixAndGateway",
           {Node(3, 13, Cat({Ipv6Address(2), Ipv6Address(1), U16(0), U16(0), U16(6), U8(1), U8(64), Ipv6Address(0xFE)}))},
           "IPv6(" + ipv6Remote + ",TCP,StatelessAutoConfigure," + ipv6Local + ",0x40,FE80:0000:0000:0000:021B:21FF:FE0A:00FE)"),
      Case("Ipv6EarlierLayoutStatic", {Node(3, 13, Cat({Ipv6Address(2), Ipv6Address(1), U16(0), U16(0), U16(17), U8(0)}))},
           "IPv6(" + ipv6Remote + ",UDP,Static," + ipv6Local + ")"),
      Case("Ipv6Stateful", {Node(3, 13, Cat({Ipv6Address(2), Ipv6Address(1), U16(0), U16(0), U16(0), U8(2), U8(0)}))},
           "IPv6(" + ipv6Remote + ",0x0,StatefulAutoConfigure," + ipv6Local + ")"),
      Case("VenVt100WithShortcuts", {VendorNode(3, kVt100)}, "VenVt100()"),
      Case("VenVt100WithoutShortcuts", {VendorNode(3, kVt100)}, "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)", false),
      Case("VenPcAnsi", {VendorNode(3, Guid(0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}))},
           "VenPcAnsi()"),
      Case("VenVt100Plus", {VendorNode(3, Guid(0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}))},
           "VenVt100Plus()"),
      Case("VenUtf8", {VendorNode(3, Guid(0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}))},
           "VenUtf8()"),
      Case("DebugPort", {VendorNode(3, Guid(0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}))},
           "DebugPort()"),
      Case("VenHwTakesNoShortcut", {VendorNode(1, kVt100)}, "VenHw(DFA66065-B419-11D3-9A2D-0090273FC14D)"),
      Case("VenMediaTakesNoShortcut", {VendorNode(4, kUartFlowControl, U32(3))},
           "VenMedia(37499A9D-542F-4C89-A026-35DA142094E4,03000000)"),
      Case("VenMsgUnknownGuidWithData", {VendorNode(3, kGuid, {0x01})}, "VenMsg(" + kGuidText + ",01)"),
      Case("UartFlowCtrlNone", {VendorNode(3, kUartFlowControl, U32(0))}, "UartFlowCtrl(None)"),
      Case("UartFlowCtrlHardware", {VendorNode(3, kUartFlowControl, U32(0xFFFFFFF5))}, "UartFlowCtrl(Hardware)"),
      Case("UartFlowCtrlXonXoff", {VendorNode(3, kUartFlowControl, U32(2))}, "UartFlowCtrl(XonXoff)"),
      Case("UartFlowCtrlValue3AddsNoText", {PciNode(0, 1), VendorNode(3, kUartFlowControl, U32(3)), PciNode(0, 2)},
           "Pci(0x1,0x0)//Pci(0x2,0x0)"),
      Case("UartFlowCtrlWithoutMapIsGeneric", {VendorNode(3, kUartFlowControl, {0x01})},
           "Msg(10,9D9A49372F54894CA02635DA142094E401)"),
      Case("UartFlowCtrlWithoutShortcuts", {VendorNode(3, kUartFlowControl, U32(1))},
           "VenMsg(37499A9D-542F-4C89-A026-35DA142094E4,01000000)", false),
      Case("SasNoTopology", {SasVendorNode(0x0000)}, "SAS(0x5000C500ABCD0001,0x2,0x3,NoTopology,0,0,0,0x9)"),
      Case("SasSataInternalDirect", {SasVendorNode(0x0011)}, "SAS(0x5000C500ABCD0001,0x2,0x3,SATA,Internal,Direct,0,0x9)"),
      Case("SasSasExternalExpandedBay", {SasVendorNode(0x0162)},
           "SAS(0x5000C500ABCD0001,0x2,0x3,SAS,External,Expanded,0x2,0x9)"),
      Case("SasRawTopology", {SasVendorNode(0x0080)}, "SAS(0x5000C500ABCD0001,0x2,0x3,0x80,0,0,0,0x9)"),
      Case("SasShortIsGeneric", {VendorNode(3, kSas, U32(0))}, "Msg(10,B4DD87D48B00D911AFDC001083FFCA4D00000000)"),
      Case("IscsiCrcHeaderNoAuthentication", {IscsiNode(0, 0x0802)},
           "iSCSI(iqn.2027-01.org.example:disk,0x1,0x0001020304050607,CRC32C,None,None,TCP)"),
      Case("IscsiChapUni", {IscsiNode(0, 0x1000)},
           "iSCSI(iqn.2027-01.org.example:disk,0x1,0x0001020304050607,None,None,CHAP_UNI,TCP)"),
      Case("IscsiChapBiDataDigestReserved", {IscsiNode(1, 0x0008)},
           "iSCSI(iqn.2027-01.org.example:disk,0x1,0x0001020304050607,None,CRC32C,CHAP_BI,reserved)"),
      Case("IscsiNameRunsToTheNodesEnd", {Node(3, 19, Cat({Zeros(14), Ascii("iq", false)}))},
           "iSCSI(iq,0x0,0x0000000000000000,None,None,CHAP_BI,TCP)"),
      Case("ShortIscsi", {Node(3, 19, Zeros(13))}, "Msg(19,00000000000000000000000000)"),
      Case("Vlan", {Node(3, 20, U16(100))}, "Vlan(100)"),
      Case("DnsIpv4", {Node(3, 31, Cat({U8(0), Bytes{10, 0, 0, 1}, Zeros(12), Bytes{10, 0, 0, 2}, Zeros(12)}))},
           "Dns(10.0.0.1,10.0.0.2)"),
      Case("DnsIpv6", {Node(3, 31, Cat({U8(1), Ipv6Address(1)}))}, "Dns(" + ipv6Remote + ")"),
      Case("DnsWithoutEntries", {Node(3, 31, U8(0))}, "Dns()"),
      Case("Uri", {Node(3, 24, Ascii("http://boot.example/shimx64.efi"))}, "Uri(http://boot.example/shimx64.efi)"),
      // The UEFI Specification does not terminate an HTTP-boot URI.
      Case("UriRunsToTheNodesEnd", {Node(3, 24, Ascii("http://a/b.efi", false))}, "Uri(http://a/b.efi)"),
      Case("UriEmpty", {Node(3, 24)}, "Uri()"),
      // Media and BBS.
      Case("HardDriveGpt", {HardDriveNode(1, 0x800, 0x100000, kGuid, 2, 2)}, "HD(1,GPT," + kGuidText + ",0x800,0x100000)"),
      Case("HardDriveMbr", {HardDriveNode(2, 0x3F, 0x1000, Cat({U32(0x12345678), Zeros(12)}), 1, 1)},
           "HD(2,MBR,0x12345678,0x3F,0x1000)"),
      Case("HardDriveNoSignature", {HardDriveNode(3, 0x10, 0x20, Zeros(16), 0, 0)}, "HD(3,0,0,0x10,0x20)"),
      Case("Cdrom", {Node(4, 2, Cat({U32(0), U64(0x10), U64(0x20)}))}, "CDROM(0x0,0x10,0x20)"),
      Case("VenMedia", {VendorNode(4, kGuid)}, "VenMedia(" + kGuidText + ")"),
      Case("MediaProtocol", {Node(4, 5, kGuid)}, "Media(" + kGuidText + ")"),
      Case("FilePath", {FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}, "\\EFI\\BOOT\\BOOTX64.EFI"),
      Case("FirmwareVolume", {Node(4, 7, kGuid)}, "Fv(" + kGuidText + ")"),
      Case("FirmwareFile", {Node(4, 6, kGuid)}, "FvFile(" + kGuidText + ")"),
      Case("OffsetRange", {Node(4, 8, Cat({U32(0), U64(0x0), U64(0xFFF)}))}, "Offset(0x0,0xFFF)"),
      Case("VirtualDisk", {RamDiskNode(Guid(0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}))},
           "VirtualDisk(0x10000000,0x1FFFFFFF,3)"),
      Case("VirtualCd", {RamDiskNode(Guid(0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}))},
           "VirtualCD(0x10000000,0x1FFFFFFF,3)"),
      Case("PersistentVirtualDisk",
           {RamDiskNode(Guid(0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}))},
           "PersistentVirtualDisk(0x10000000,0x1FFFFFFF,3)"),
      Case("PersistentVirtualCd",
           {RamDiskNode(Guid(0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}))},
           "PersistentVirtualCD(0x10000000,0x1FFFFFFF,3)"),
      Case("RamDiskOtherType", {RamDiskNode(kGuid)}, "RamDisk(0x10000000,0x1FFFFFFF,3," + kGuidText + ")"),
      Case("BbsNamedType", {Node(5, 1, Cat({U16(2), U16(0), Ascii("SATA disk")}))}, "BBS(HD,SATA disk,0x0)"),
      Case("BbsOtherType", {Node(5, 1, Cat({U16(7), U16(0x100), Ascii("boot")}))}, "BBS(0x7,boot,0x100)"),
      Case("BbsDescriptionRunsToTheNodesEnd", {Node(5, 1, Cat({U16(7), U16(0), Ascii("b", false)}))}, "BBS(0x7,b,0x0)"),
      Case("ShortBbs", {Node(5, 1, Cat({U16(7), U8(0)}))}, "BbsPath(1,070000)"),
      // Kinds without a row, and nodes too short for their kind.
      Case("MessagingSubType32", {Node(3, 32, {0x01, 0x02})}, "Msg(32,0102)"),
      Case("AcpiSubType4WithoutData", {Node(2, 4)}, "AcpiPath(4)"),
      Case("TypeWithoutName", {Node(6, 1, {0xAB})}, "Path(6,1,AB)"),
      Case("EndTypeOtherSubType", {Node(0x7F, 2)}, "Path(127,2)"),
      Case("ShortPci", {Node(1, 1, {0x02})}, "HardwarePath(1,02)"),
      Case("ShortMac", {Node(3, 11, Run(0, 6))}, "Msg(11,000102030405)"),
      Case("ShortHardDrive", {Node(4, 1, U32(1))}, "MediaPath(1,01000000)"),
      Case("ShortVendor", {Node(1, 4, {0x01})}, "HardwarePath(4,01)"),
      Case("FileNodeWithoutName", {PciNode(0, 1), Node(4, 4)}, "Pci(0x1,0x0)/"),
      Case("FileNodeOddLength", {Node(4, 4, {'A', 0, 0})}, "A"),
      Case("FileNameRunsToTheNodesEnd", {Node(4, 4, Wide(u"AB", false))}, "AB"),
  };
}

}  // namespace imagegate::testing
