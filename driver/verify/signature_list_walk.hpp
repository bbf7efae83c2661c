// A checked walk over the EFI_SIGNATURE_LISTs of a signature database value. A list that is not
// well formed ends the walk, so no caller loops, divides by zero or reads outside the value.
#pragma once

#include "../include/bytes.hpp"
#include "../include/signature_list.hpp"

struct SignatureListView {
  EFI_GUID SignatureType;
  UINT32 SignatureSize;
  UINT64 Count;
  UINT64 FirstEntryOffset;  // from the start of the value
};

class SignatureListWalk {
 public:
  SignatureListWalk(const UINT8* data, UINT64 size) : Data(data), Remaining(size), Offset(0) {}

  // The next list, or false at the end of the value or at a malformed list.
  bool Next(SignatureListView* view) {
    if (Remaining < sizeof(EFI_SIGNATURE_LIST)) return false;
    const UINT8* list = Data + Offset;
    const UINT32 listSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
    const UINT32 headerSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
    const UINT32 signatureSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
    if (listSize > Remaining) return false;
    if (headerSize > listSize || listSize - headerSize < sizeof(EFI_SIGNATURE_LIST)) return false;
    if (signatureSize < sizeof(EFI_SIGNATURE_DATA)) return false;
    CopyBytes(&view->SignatureType, list, sizeof(EFI_GUID));
    view->SignatureSize = signatureSize;
    view->Count = (listSize - headerSize - sizeof(EFI_SIGNATURE_LIST)) / signatureSize;
    view->FirstEntryOffset = Offset + sizeof(EFI_SIGNATURE_LIST) + headerSize;
    Offset += listSize;
    Remaining -= listSize;
    return true;
  }

 private:
  const UINT8* Data;
  UINT64 Remaining;
  UINT64 Offset;
};
