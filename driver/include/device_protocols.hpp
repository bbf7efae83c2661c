// SPDX-License-Identifier: MIT
// The device protocols of the UEFI Specification whose presence or records tell where an image
// comes from: PCI I/O (its Attributes), Block I/O and Block I/O 2 (their media record) and Load File.
#pragma once

#include "uefi_tables.hpp"

// The fixed UINT32 base gives the operation the width the firmware expects for this argument.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
};

// The device's option ROM image is part of the platform firmware.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;

// Each access member is a pair of Read and Write functions.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_UNUSED_SERVICE Read;
  EFI_UNUSED_SERVICE Write;
};

// The firmware supplies this table, so the order and size of its members are a binary contract.
// Members typed EFI_UNUSED_SERVICE only hold their 8-byte slots; removing one would make a call to
// Attributes land on a different function.
struct EFI_PCI_IO_PROTOCOL {
  EFI_UNUSED_SERVICE PollMem;
  EFI_UNUSED_SERVICE PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_ACCESS Pci;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE Map;
  EFI_UNUSED_SERVICE Unmap;
  EFI_UNUSED_SERVICE AllocateBuffer;
  EFI_UNUSED_SERVICE FreeBuffer;
  EFI_UNUSED_SERVICE Flush;
  EFI_UNUSED_SERVICE GetLocation;
  EFI_STATUS(EFIAPI* Attributes)
  (EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes, UINT64* Result);
  EFI_UNUSED_SERVICE GetBarAttributes;
  EFI_UNUSED_SERVICE SetBarAttributes;
  UINT64 RomSize;
  VOID* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
// Three access pairs of 16 bytes follow the two poll slots: 16 + 3 * 16 = 64.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

using EFI_LBA = UINT64;

// The five one-byte flags fill offsets 4 to 8, and three padding bytes bring BlockSize to 12; four
// more after IoAlign bring LastBlock to 24.
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // The number of the last block, not a count: 2047 with 512-byte blocks means 2048 blocks, or 1
  // MiB.
  EFI_LBA LastBlock;
  // This field and the next exist only from revision 2 of Block I/O, and
  // OptimalTransferLengthGranularity only from revision 3.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_UNUSED_SERVICE Reset;
  // MediaId must match the one in Media, so a read meant for a swapped medium fails; BufferSize
  // must be a multiple of BlockSize.
  EFI_STATUS(EFIAPI* ReadBlocks)
  (EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer);
  EFI_UNUSED_SERVICE WriteBlocks;
  EFI_UNUSED_SERVICE FlushBlocks;
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

// There is no Revision member, so Media sits at offset 0 instead of 8: a pointer to one Block I/O
// table must not be read as the other.
struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_UNUSED_SERVICE Reset;
  EFI_UNUSED_SERVICE ReadBlocksEx;
  EFI_UNUSED_SERVICE WriteBlocksEx;
  EFI_UNUSED_SERVICE FlushBlocksEx;
};
static_assert(offsetof(EFI_BLOCK_IO2_PROTOCOL, Media) == 0);
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_UNUSED_SERVICE LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);
