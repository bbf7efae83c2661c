// SPDX-License-Identifier: MIT

#include "digest_saving.hpp"

#include "driver/verify/digest_saving.hpp"

namespace {

bool DigestSaving = true;

}  // namespace

bool DigestSavingOn() { return DigestSaving; }

namespace imagegate {

void SetDigestSaving(bool on) { DigestSaving = on; }

}  // namespace imagegate
