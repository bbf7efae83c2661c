// SPDX-License-Identifier: MIT

#include "scenario_verdict.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "driver/include/deferred_image_load.hpp"
#include "driver/include/guids.hpp"
#include "platform/dxe/execution_info_table.hpp"
#include "tool/judging/recorded_reason.hpp"
#include "tool/scenario/scenario_records.hpp"
#include "tool/text/report_text.hpp"

namespace imagegate::scenario {

VerifiedEntryTableRecord* VerifiedRecord(Firmware& firmware) {
  return static_cast<VerifiedEntryTableRecord*>(firmware.ConfigurationTable(VERIFIED_ENTRY_TABLE_GUID));
}

json DeferredImages(Firmware& firmware) {
  json listed = json::array();
  auto* deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(firmware, EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  if (deferred == nullptr) return listed;
  for (UINTN index = 0; index < 10000; ++index) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    VOID* image = nullptr;
    UINTN size = 0;
    BOOLEAN boot = FALSE;
    if (deferred->GetImageInfo(deferred, index, &path, &image, &size, &boot) != EFI_SUCCESS) break;
    listed.push_back({{"device_path", PathText(reinterpret_cast<const uint8_t*>(path))}, {"boot_option", boot == TRUE}});
  }
  return listed;
}

void DescribeVerdict(ScenarioRun& run, json& entry, EFI_STATUS status) {
  Firmware& firmware = run.platform.firmware;
  entry["verifying_db_entry"] = nullptr;
  if (!EFI_ERROR(status)) {
    // The record is cleared before each request, so a value in it now belongs to this one.
    const VerifiedEntryTableRecord* record = VerifiedRecord(firmware);
    if (record != nullptr && record->Offset != 0 && record->Size != 0) {
      json verifying = {{"offset", record->Offset}, {"size", record->Size}};
      const auto db = firmware.Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
      if (db && record->Size > sizeof(EFI_GUID) && record->Offset <= db->size() && record->Size <= db->size() - record->Offset) {
        const std::string subject = CertificateSubject(db->data() + record->Offset + sizeof(EFI_GUID), record->Size - sizeof(EFI_GUID)).value_or("");
        if (!subject.empty()) verifying["subject"] = subject;
      }
      entry["verifying_db_entry"] = verifying;
    }
    return;
  }
  // Only the entries this request added speak of its refusal; the reason among them is read by
  // the same rule as verify's.
  const std::optional<std::vector<ExecutionInfoEntry>> table = DecodeExecutionInfo(ExecutionInfoTableBytes(firmware));
  if (!table) Fail("the driver's execution-information table is malformed");
  const std::vector<ExecutionInfoEntry> added(table->begin() + static_cast<ptrdiff_t>(std::min(run.seen.execution, table->size())),
                                              table->end());
  if (const std::optional<std::string> recorded = RecordedReason(added)) {
    entry["reason"] = *recorded;
    return;
  }
  // Nothing recorded: a deferral shows in the queue the boot manager reads.
  for (const json& listed : DeferredImages(firmware)) {
    if (entry.contains("device_path") && listed["device_path"] == entry["device_path"]) {
      entry["reason"] = "deferred: held on the deferred-image queue, as it is no trusted firmware before end of DXE";
    }
  }
}

}  // namespace imagegate::scenario
