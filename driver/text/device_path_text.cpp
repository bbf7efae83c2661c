// SPDX-License-Identifier: MIT
// The node renderer table and the walk that joins the nodes' texts into one string.
#include "device_path_text.hpp"

#include "../dispatch/firmware_services.hpp"
#include "device_path.hpp"
#include "node_renderers.hpp"

// Turns a binary device path into one string. RenderDevicePath walks the nodes, copies each into
// pool, and FindNodeRenderer picks a function from this table by type and subtype, which appends
// its text to a shared TextBuffer. A failed allocation is recorded in that buffer, tested after
// each node, and turns the whole result into null. The lookup ends at the row with a null Render,
// so that row has to stay last. MinimumLength has to cover the last fixed field a renderer reads:
// RenderPciNode reads offset 5, hence 6.
constinit const NodeRendererRow NodeRendererTable[NODE_RENDERER_ROWS + 1] = {
    {HARDWARE_DEVICE_PATH, 1, 6, RenderPciNode},
    {HARDWARE_DEVICE_PATH, 2, 5, RenderPcCardNode},
    {HARDWARE_DEVICE_PATH, 3, 24, RenderMemoryMappedNode},
    {HARDWARE_DEVICE_PATH, 4, 20, RenderVendorNode},
    {HARDWARE_DEVICE_PATH, 5, 8, RenderControllerNode},
    {HARDWARE_DEVICE_PATH, 6, 13, RenderBmcNode},
    {ACPI_DEVICE_PATH, 1, 12, RenderAcpiNode},
    {ACPI_DEVICE_PATH, 2, 16, RenderExpandedAcpiNode},
    {ACPI_DEVICE_PATH, 3, 8, RenderAcpiAdrNode},
    {MESSAGING_DEVICE_PATH, 1, 8, RenderAtapiNode},
    {MESSAGING_DEVICE_PATH, 2, 8, RenderScsiNode},
    {MESSAGING_DEVICE_PATH, 3, 24, RenderFibreNode},
    {MESSAGING_DEVICE_PATH, 21, 24, RenderFibreExNode},
    {MESSAGING_DEVICE_PATH, 22, 24, RenderSasExNode},
    {MESSAGING_DEVICE_PATH, 23, 16, RenderNvmeNode},
    {MESSAGING_DEVICE_PATH, 25, 6, RenderUfsNode},
    {MESSAGING_DEVICE_PATH, 26, 5, RenderSdNode},
    {MESSAGING_DEVICE_PATH, 29, 5, RenderEmmcNode},
    {MESSAGING_DEVICE_PATH, 4, 16, Render1394Node},
    {MESSAGING_DEVICE_PATH, 5, 6, RenderUsbNode},
    {MESSAGING_DEVICE_PATH, 16, 10, RenderUsbWwidNode},
    {MESSAGING_DEVICE_PATH, 17, 5, RenderLogicalUnitNode},
    {MESSAGING_DEVICE_PATH, 15, 11, RenderUsbClassNode},
    {MESSAGING_DEVICE_PATH, 18, 10, RenderSataNode},
    {MESSAGING_DEVICE_PATH, 6, 8, RenderI2oNode},
    {MESSAGING_DEVICE_PATH, 11, 37, RenderMacNode},
    // IPv4 and IPv6 nodes of the earlier UEFI layouts end before the gateway.
    {MESSAGING_DEVICE_PATH, 12, 19, RenderIpv4Node},
    {MESSAGING_DEVICE_PATH, 13, 43, RenderIpv6Node},
    {MESSAGING_DEVICE_PATH, 9, 48, RenderInfinibandNode},
    {MESSAGING_DEVICE_PATH, 14, 19, RenderUartNode},
    {MESSAGING_DEVICE_PATH, 10, 20, RenderVendorNode},
    {MESSAGING_DEVICE_PATH, 19, 18, RenderIscsiNode},
    {MESSAGING_DEVICE_PATH, 20, 6, RenderVlanNode},
    {MESSAGING_DEVICE_PATH, 31, 5, RenderDnsNode},
    {MESSAGING_DEVICE_PATH, 24, 4, RenderUriNode},
    {MESSAGING_DEVICE_PATH, 27, 10, RenderBluetoothNode},
    {MESSAGING_DEVICE_PATH, 28, 36, RenderWifiNode},
    {MESSAGING_DEVICE_PATH, 30, 11, RenderBluetoothLeNode},
    {MEDIA_DEVICE_PATH, 1, 42, RenderHardDriveNode},
    {MEDIA_DEVICE_PATH, 2, 24, RenderCdromNode},
    {MEDIA_DEVICE_PATH, 3, 20, RenderVendorNode},
    {MEDIA_DEVICE_PATH, 5, 20, RenderMediaProtocolNode},
    {MEDIA_DEVICE_PATH, 4, 4, RenderFilePathNode},
    {MEDIA_DEVICE_PATH, 7, 20, RenderFirmwareVolumeNode},
    {MEDIA_DEVICE_PATH, 6, 20, RenderFirmwareFileNode},
    {MEDIA_DEVICE_PATH, 8, 24, RenderOffsetRangeNode},
    {MEDIA_DEVICE_PATH, 9, 38, RenderRamDiskNode},
    {BBS_DEVICE_PATH, 1, 8, RenderBbsNode},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, RenderEndInstanceNode},
    {0, 0, 0, nullptr},
};

// Read by RenderUnknownNode for nodes without a renderer or too short for theirs. A type with no
// row here is printed as a number in the Path form, and the null Name ends that search.
constinit const NodeTypeNameRow NodeTypeNameTable[6] = {
    {HARDWARE_DEVICE_PATH, u"HardwarePath"}, {ACPI_DEVICE_PATH, u"AcpiPath"}, {MESSAGING_DEVICE_PATH, u"Msg"},
    {MEDIA_DEVICE_PATH, u"MediaPath"},       {BBS_DEVICE_PATH, u"BbsPath"},   {0, nullptr},
};

namespace {

// The first row with the same type and subtype decides, and the search does not go on after a
// length mismatch. A PCI node of 5 bytes is below its minimum of 6 and gets the generic form,
// while one of 6 or more goes to RenderPciNode. The result is never null, so the caller calls it
// without a test.
NodeRenderer FindNodeRenderer(UINT8 type, UINT8 subType, UINT16 length) {
  for (const NodeRendererRow* row = NodeRendererTable; row->Render != nullptr; ++row) {
    if (row->Type != type || row->SubType != subType) continue;
    return length >= row->MinimumLength ? row->Render : RenderUnknownNode;
  }
  return RenderUnknownNode;
}

bool IsEndOfInstance(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

// Frees the partial text and yields the null that RenderDevicePath returns, so a failed walk hands
// out no half-built string.
CHAR16* GiveUp(TextBuffer& text) {
  ReleaseTextBuffer(text);
  return nullptr;
}

}  // namespace

CHAR16* RenderDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path, bool shortcuts) {
  if (path == nullptr) return nullptr;
  TextBuffer text = {};
  // No size is known here, so the path must contain an end node or a node with a Length below 4
  // for the walk to stop inside it.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndOfEntirePath(node); node = NextDevicePathNode(node)) {
    const UINT16 length = DevicePathNodeLength(node);
    // This test has to come before the step to the next node: NextDevicePathNode gives null for
    // such a length, and the loop condition would then read through it.
    if (length < DEVICE_PATH_HEADER_SIZE) break;
    // No slash at the start, before an end-of-instance node, or after the comma that such a node
    // leaves. Nodes A, B, end of instance, C therefore give A/B,C.
    if (text.Count != 0 && !IsEndOfInstance(node) && text.Text[text.Count - 1] != u',') {
      TextBufferAppend(text, u"/");
    }
    // A pool copy, so that the renderer reads the node's fields at their natural alignment.
    auto* copy = static_cast<UINT8*>(AllocateCopyPool(EfiBootServicesData, length, node));
    if (copy == nullptr) return GiveUp(text);
    FindNodeRenderer(node->Type, node->SubType, length)(text, NodeView{copy, length}, shortcuts);
    // Freed before the resource test, so the early return below does not leak the copy.
    FreePool(copy);
    if (text.OutOfResources) return GiveUp(text);
  }
  if (text.OutOfResources) return GiveUp(text);
  // With nothing appended the buffer has no storage. One zeroed character gives the caller a
  // string it can free, distinct from the null that means failure.
  if (text.Text == nullptr) return static_cast<CHAR16*>(AllocateZeroedPool(sizeof(CHAR16)));
  // Ownership of the buffer's storage passes to the caller here, so it must not be released on
  // this path.
  return text.Text;
}
