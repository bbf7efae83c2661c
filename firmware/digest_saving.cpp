// SPDX-License-Identifier: MIT
// The real driver always computes only the digests that can matter.
#include "../driver/verify/digest_saving.hpp"

bool DigestSavingOn() { return true; }
