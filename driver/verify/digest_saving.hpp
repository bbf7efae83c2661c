// SPDX-License-Identifier: MIT
// Whether a verification request computes only the image digests that something will read, and
// each of them once. The real driver always does; the host build can turn the saving off, so
// that tests can show it changes nothing a caller sees.
#pragma once

bool DigestSavingOn();
