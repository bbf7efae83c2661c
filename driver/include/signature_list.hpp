// SPDX-License-Identifier: MIT
// The records of a signature database value ("db", "dbx", "dbt", "dbr", "KEK"): a sequence of
// EFI_SIGNATURE_LISTs, each a header, SignatureHeaderSize bytes, then entries of SignatureSize.
#pragma once

#include "uefi_types.hpp"

// Signature lists may start at any byte of a variable, so callers read them with ReadU32 at these
// offsets rather than through a pointer to the struct.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;    // the whole list: this header, the signature header and every entry
  UINT32 SignatureHeaderSize;  // bytes between this header and the first entry
  UINT32 SignatureSize;        // each entry, its owner GUID included
};
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureType) == 0);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);

// An entry: its owner, followed by SignatureSize - 16 bytes of signature data.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
};
static_assert(offsetof(EFI_SIGNATURE_DATA, SignatureOwner) == 0);
static_assert(sizeof(EFI_SIGNATURE_DATA) == 16);
