// SPDX-License-Identifier: MIT
// Text of media, BIOS boot (BBS) and end-of-instance device path nodes.
#include "node_renderers.hpp"

namespace {

// Renders media, BBS and end-of-instance nodes by reading fields at fixed offsets, counted from
// the start of the node header, and appending formatted text. RenderDevicePath reaches these
// functions through NodeRendererTable, whose minimum lengths cover the fixed fields. File path
// names and BBS descriptions have no fixed length and are measured against the node's end first. A
// RAM disk node is matched by GUID against a small table that supplies its format. The functions
// return nothing: a failed append shows up in the TextBuffer, which the walk tests.
constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
constexpr EFI_GUID EFI_VIRTUAL_CD_GUID = {0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_DISK_GUID = {0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
constexpr EFI_GUID EFI_PERSISTENT_VIRTUAL_CD_GUID = {0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

// Each Format must consume the same arguments in the same order, two 64-bit values and then one
// integer, because RenderRamDiskNode passes them to whichever row matches.
struct RamDiskKind {
  const EFI_GUID* Guid;
  const CHAR16* Format;
};

constexpr RamDiskKind RamDiskKinds[] = {
    {&EFI_VIRTUAL_DISK_GUID, u"VirtualDisk(0x%lx,0x%lx,%d)"},
    {&EFI_VIRTUAL_CD_GUID, u"VirtualCD(0x%lx,0x%lx,%d)"},
    {&EFI_PERSISTENT_VIRTUAL_DISK_GUID, u"PersistentVirtualDisk(0x%lx,0x%lx,%d)"},
    {&EFI_PERSISTENT_VIRTUAL_CD_GUID, u"PersistentVirtualCD(0x%lx,0x%lx,%d)"},
};

// BBS device types 1 to 6.
constexpr const CHAR16* BbsDeviceTypeNames[] = {u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};

}  // namespace

// The signature type at offset 41 decides the middle of the text; the start and size at 8 and 16
// are common to all forms. Partition 1 with type 1, signature 0x1234, start 0x800 and size 0x1000
// gives HD(1,MBR,0x00001234,0x800,0x1000).
void RenderHardDriveNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const UINT32 partition = node.U32(4);
  const UINT8 signatureType = node.U8(41);
  if (signatureType == 1) {
    TextBufferAppend(text, u"HD(%d,%s,0x%08x,", partition, u"MBR", node.U32(24));
  } else if (signatureType == 2) {
    // A GPT signature uses all 16 bytes at offset 24 as a GUID, where the MBR form reads only the
    // first 4.
    TextBufferAppend(text, u"HD(%d,%s,%g,", partition, u"GPT", node.GuidAt(24));
  } else {
    // For other signature types the type number stands in place of the name, and 0 in place of the
    // signature.
    TextBufferAppend(text, u"HD(%d,%d,0,", partition, signatureType);
  }
  TextBufferAppend(text, u"0x%lx,0x%lx)", node.U64(8), node.U64(16));
}

void RenderCdromNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"CDROM(0x%x,0x%lx,0x%lx)", node.U32(4), node.U64(8), node.U64(16));
}

void RenderMediaProtocolNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Media(%g)", node.GuidAt(4));
}

void RenderFilePathNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const NodeString pathName = WideStringAt(node, 4);
  // The count limits the print because the name may run to the node's end without a NUL.
  TextBufferAppend(text, u"%.*s", pathName.Count, pathName.Characters);
}

void RenderFirmwareVolumeNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Fv(%g)", node.GuidAt(4));
}

void RenderFirmwareFileNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"FvFile(%g)", node.GuidAt(4));
}

void RenderOffsetRangeNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  TextBufferAppend(text, u"Offset(0x%lx,0x%lx)", node.U64(8), node.U64(16));
}

void RenderRamDiskNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  // The addresses are stored as low and high u32 halves, which read as one little-endian u64.
  const UINT64 start = node.U64(4);
  const UINT64 end = node.U64(12);
  // The type GUID takes offsets 20 to 35, so the instance sits at 36 and ends at the row's minimum
  // of 38.
  const UINT16 instance = node.U16(36);
  const UINT8* type = node.At(20, sizeof(EFI_GUID));
  for (const RamDiskKind& kind : RamDiskKinds) {
    if (!BytesEqual(type, kind.Guid, sizeof(EFI_GUID))) continue;
    TextBufferAppend(text, kind.Format, start, end, instance);
    return;
  }
  // An unlisted type keeps its GUID in the text, so the kind is not lost.
  TextBufferAppend(text, u"RamDisk(0x%lx,0x%lx,%d,%g)", start, end, instance, node.GuidAt(20));
}

void RenderBbsNode(TextBuffer& text, const NodeView& node, bool /*shortcuts*/) {
  const NodeString description = NarrowStringAt(node, 8);
  const UINT16 deviceType = node.U16(4);
  // The range test guards the index: type 1 reads entry 0, Floppy, and type 6 reads entry 5,
  // Network. Type 0 or 7 prints as a hex number.
  if (deviceType >= 1 && deviceType <= 6) {
    TextBufferAppend(text, u"BBS(%s,%.*a", BbsDeviceTypeNames[deviceType - 1], description.Count,
                     description.Characters);
  } else {
    TextBufferAppend(text, u"BBS(0x%x,%.*a", deviceType, description.Count, description.Characters);
  }
  // Closes both forms above, which leave the parenthesis open.
  TextBufferAppend(text, u",0x%x)", node.U16(6));
}

// RenderDevicePath looks for this comma as the last character to leave out the slash before the
// next instance.
void RenderEndInstanceNode(TextBuffer& text, const NodeView& /*node*/, bool /*shortcuts*/) { TextBufferAppend(text, u","); }
