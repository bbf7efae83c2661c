// SPDX-License-Identifier: MIT

#include "scenario_records.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "driver/dispatch/firmware_services.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/text/device_path_text.hpp"
#include "platform/dxe/execution_info_table.hpp"
#include "tool/judging/image_judgement.hpp"
#include "tool/judging/recorded_reason.hpp"
#include "tool/text/guid_names.hpp"
#include "tool/text/report_text.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate::scenario {

std::string PathText(const uint8_t* path) {
  if (path == nullptr) return "(no path)";
  CHAR16* text = RenderDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path), true);
  if (text == nullptr) return "(no text)";
  size_t length = 0;
  while (text[length] != 0) ++length;
  std::string out = Utf8FromUtf16(std::u16string_view(text, length));
  FreePool(text);
  return out;
}

std::string PathText(const Bytes& path) { return PathText(path.data()); }

json ExecutionInfoJson(const Firmware& firmware) {
  const std::optional<std::vector<ExecutionInfoEntry>> entries = DecodeExecutionInfo(ExecutionInfoTableBytes(firmware));
  if (!entries) Fail("the driver's execution-information table is malformed");
  json decoded = json::array();
  for (const ExecutionInfoEntry& entry : *entries) {
    json one = {{"action", ActionName(entry.action)}, {"action_value", entry.action}, {"name", Utf8FromUtf16(entry.name)}};
    one["device_path"] = entry.devicePath.empty()
                             ? json(nullptr)
                             : json{{"text", PathText(entry.devicePath)},
                                    {"hex", HexBytes(entry.devicePath.data(), entry.devicePath.size())}};
    one["signature"] = nullptr;
    if (entry.signatureList.size() >= sizeof(EFI_SIGNATURE_LIST)) {
      EFI_GUID type;
      std::memcpy(&type, entry.signatureList.data(), sizeof type);
      json signature = {{"type", GuidName(type)}};
      if (const std::optional<RecordedSignature> first = FirstRecordedSignature(entry.signatureList)) {
        signature["owner"] = GuidText(first->owner);
        signature["data"] = HexBytes(first->data.data(), first->data.size());
        if (CompareGuid(type, EFI_CERT_X509_GUID)) signature["subject"] = CertificateSubject(first->data.data(), first->data.size()).value_or("");
      }
      one["signature"] = signature;
    }
    decoded.push_back(one);
  }
  return decoded;
}

json StatusCodeJson(const StatusCodeReport& report) {
  char type[16], value[16];
  std::snprintf(type, sizeof type, "0x%08X", report.type);
  std::snprintf(value, sizeof value, "0x%08X", report.value);
  return {{"type", type}, {"value", value}, {"instance", report.instance}, {"caller", GuidText(report.callerId)},
          {"has_data", report.hasData}};
}

}  // namespace imagegate::scenario
