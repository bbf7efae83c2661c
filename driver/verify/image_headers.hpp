// SPDX-License-Identifier: MIT
// What an image's headers must be before any digest of it is computed or its certificate table
// read: a PE image the header reader accepts, whose PE32+-sized optional header lies inside the
// file. The verification handler and every tool that computes a digest accept an image here.
#pragma once

#include "image_fault.hpp"
#include "pe_reader.hpp"

struct ImageHeaderCheck {
  EFI_STATUS ReaderStatus;  // the header reader's
  PeImageContext Context;   // as the header reader described the image
  UINT32 Fault;             // IMAGE_FAULT_NONE once the image is accepted
};

// Describes the image; once it is accepted, CurrentImage is it, with its PE header. False, with
// the fault noted, for anything that is not such a PE image.
bool AcceptImageHeaders(const UINT8* buffer, UINT64 size, ImageHeaderCheck* check);

struct CertificateTableLocation {
  UINT32 Offset;
  UINT32 Size;  // 0 when the image has no certificate table
};

// The PE header where the DOS header puts it, when the file holds its signature there and room for
// a PE32+ optional header after it; null otherwise.
const UINT8* FindPeHeader(const UINT8* buffer, UINT64 size);

// Where the directory of the PE header found puts the certificate table. The table may still run
// past the file.
CertificateTableLocation FindCertificateTable(const UINT8* peHeader);
