// SPDX-License-Identifier: MIT
// A checked walk over the EFI_SIGNATURE_LISTs of a signature database value. A list that is not
// well formed ends the walk, so no caller loops, divides by zero or reads outside the value; the
// walk then tells it was cut short, for a caller to which a list it cannot read must not count
// as no list.
#pragma once

#include "../include/bytes.hpp"
#include "../include/signature_list.hpp"
#include "fixed_size_entries.hpp"

struct SignatureListView {
  EFI_GUID SignatureType;
  UINT32 SignatureSize;
  UINT64 Count;
  UINT64 FirstEntryOffset;  // from the start of the value
};

class SignatureListWalk {
 public:
  // With tooSmallEntriesMalformed, a list of a fixed-size type whose entries are too small for it
  // is malformed too (the walk of "dbx"); otherwise it is a list like any other.
  SignatureListWalk(const UINT8* data, UINT64 size, bool tooSmallEntriesMalformed = false)
      : Data(data), Remaining(size), Offset(0), TooSmallEntriesMalformed(tooSmallEntriesMalformed), CutShort(false) {}

  // The next list, or false at the end of the value or at a malformed list.
  bool Next(SignatureListView* view) {
    if (Remaining == 0) return false;
    if (Remaining < sizeof(EFI_SIGNATURE_LIST)) return Malformed();
    const UINT8* list = Data + Offset;
    const UINT32 listSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
    const UINT32 headerSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
    const UINT32 signatureSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
    if (listSize > Remaining) return Malformed();
    if (headerSize > listSize || listSize - headerSize < sizeof(EFI_SIGNATURE_LIST)) return Malformed();
    if (signatureSize < sizeof(EFI_SIGNATURE_DATA)) return Malformed();
    CopyBytes(&view->SignatureType, list, sizeof(EFI_GUID));
    if (TooSmallEntriesMalformed && EntriesTooSmallForType(view->SignatureType, signatureSize)) return Malformed();
    view->SignatureSize = signatureSize;
    view->Count = (listSize - headerSize - sizeof(EFI_SIGNATURE_LIST)) / signatureSize;
    view->FirstEntryOffset = Offset + sizeof(EFI_SIGNATURE_LIST) + headerSize;
    Offset += listSize;
    Remaining -= listSize;
    return true;
  }

  // True once a malformed list has ended the walk.
  bool EndedAtMalformedList() const { return CutShort; }
  // Where the walk stands: once a malformed list has ended it, that list's offset in the value.
  UINT64 ListOffset() const { return Offset; }

 private:
  bool Malformed() {
    CutShort = true;
    return false;
  }

  const UINT8* Data;
  UINT64 Remaining;
  UINT64 Offset;
  bool TooSmallEntriesMalformed;
  bool CutShort;
};
