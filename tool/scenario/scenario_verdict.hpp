// SPDX-License-Identifier: MIT
// Why a load was allowed or refused, as the platform can tell: the "db" entry that verified it,
// the reason the driver recorded, or the deferred-image queue it was put on.
#pragma once

#include "driver/verify/verify_handler.hpp"
#include "tool/scenario/scenario_run.hpp"

namespace imagegate::scenario {

// The verified-entry record the driver publishes, or null before it does.
VerifiedEntryTableRecord* VerifiedRecord(Firmware& firmware);

// The deferred images, enumerated with GetImageInfo as a boot manager does.
json DeferredImages(Firmware& firmware);

// Puts "verifying_db_entry" and, for a refusal, "reason" into the load's entry.
void DescribeVerdict(ScenarioRun& run, json& entry, EFI_STATUS status);

}  // namespace imagegate::scenario
