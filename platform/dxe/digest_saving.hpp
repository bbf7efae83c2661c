// SPDX-License-Identifier: MIT
// The host build's switch for the driver's digest saving: on unless a test turns it off to
// compare a request's outputs with and without it.
#pragma once

namespace imagegate {

void SetDigestSaving(bool on);

}  // namespace imagegate
