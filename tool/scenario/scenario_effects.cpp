// SPDX-License-Identifier: MIT

#include "scenario_effects.hpp"

#include <algorithm>

#include "driver/include/guids.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "tool/scenario/scenario_records.hpp"
#include "tool/text/guid_names.hpp"
#include "tool/text/report_text.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate::scenario {

namespace {

Bytes DatabaseOf(ScenarioPlatform& platform) {
  return platform.firmware.Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID).value_or(Bytes{});
}

json MeasurementsSince(const MeasurementServiceDouble& measurement, size_t seen) {
  json calls = json::array();
  for (size_t i = seen; i < measurement.Calls().size(); ++i) {
    const MeasurementServiceDouble::Call& call = measurement.Calls()[i];
    json one = {{"kind", call.kind == MeasurementServiceDouble::Call::Image ? "image" : "partition-table"}};
    if (call.kind == MeasurementServiceDouble::Call::Image) {
      one["size"] = call.size;
      one["image_type"] = call.imageType;
    }
    one["device_path"] = call.hasPath || call.kind == MeasurementServiceDouble::Call::PartitionTable
                             ? json(PathText(call.path))
                             : json(nullptr);
    calls.push_back(one);
  }
  return calls;
}

// What the driver appended to "db" (audit mode enrols failed signers): the lists past the old end.
json ListsAppended(const Bytes& db, const Bytes& seen) {
  json enrolled = json::array();
  const uint8_t* appended = db.data() + seen.size();
  SignatureListWalk walk(appended, db.size() - seen.size());
  SignatureListView list;
  uint64_t listStart = 0;
  while (walk.Next(&list)) {
    json one = {{"type", GuidName(list.SignatureType)}, {"size", walk.ListOffset() - listStart}};
    if (CompareGuid(list.SignatureType, EFI_CERT_X509_GUID) && list.Count != 0 && list.SignatureSize > sizeof(EFI_GUID)) {
      one["subject"] = CertificateSubject(appended + list.FirstEntryOffset + sizeof(EFI_GUID),
                                          list.SignatureSize - sizeof(EFI_GUID)).value_or("");
    }
    enrolled.push_back(one);
    listStart = walk.ListOffset();
  }
  return enrolled;
}

}  // namespace

EffectsMark MarkEffects(ScenarioPlatform& platform) {
  Firmware& firmware = platform.firmware;
  return {.execution = ExecutionInfoJson(firmware).size(),
          .measured = platform.measurement ? platform.measurement->Calls().size() : 0,
          .queries = platform.policy ? platform.policy->Queries().size() : 0,
          .status = firmware.StatusCodes().size(),
          .console = firmware.Terminal().Output().size(),
          .db = DatabaseOf(platform)};
}

void CollectEffects(ScenarioPlatform& platform, const EffectsMark& seen, json& entry) {
  Firmware& firmware = platform.firmware;
  const json table = ExecutionInfoJson(firmware);
  json added = json::array();
  for (size_t i = seen.execution; i < table.size(); ++i) added.push_back(table[i]);
  if (!added.empty()) entry["execution_info"] = added;
  if (platform.measurement) {
    const json calls = MeasurementsSince(*platform.measurement, seen.measured);
    if (!calls.empty()) entry["measurements"] = calls;
  }
  if (platform.policy) {
    json queries = json::array();
    for (size_t i = seen.queries; i < platform.policy->Queries().size(); ++i) queries.push_back(PathText(platform.policy->Queries()[i]));
    if (!queries.empty()) entry["connect_policy_queries"] = queries;
  }
  json codes = json::array();
  for (size_t i = seen.status; i < firmware.StatusCodes().size(); ++i) codes.push_back(StatusCodeJson(firmware.StatusCodes()[i]));
  if (!codes.empty()) entry["status_codes"] = codes;
  const Bytes db = DatabaseOf(platform);
  if (entry.value("do", "") != "set-variables" && db.size() > seen.db.size() &&
      std::equal(seen.db.begin(), seen.db.end(), db.begin())) {
    entry["db_appended"] = ListsAppended(db, seen.db);
  }
  const std::u16string& console = firmware.Terminal().Output();
  if (console.size() > seen.console) entry["console"] = Utf8FromUtf16(std::u16string_view(console).substr(seen.console));
}

}  // namespace imagegate::scenario
