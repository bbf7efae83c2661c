// SPDX-License-Identifier: MIT
// Handles are kept in creation order, which is the order every search returns them in.
#include "protocol_database.hpp"

#include <algorithm>
#include <cstring>

#include "platform/doubles/device_path_extent.hpp"
#include "driver/include/guids.hpp"
#include "driver/text/device_path.hpp"

namespace imagegate {

const ProtocolInstance* ProtocolDatabase::Handle::Find(const EFI_GUID& protocol) const {
  for (const ProtocolInstance& instance : protocols) {
    if (CompareGuid(instance.protocol, protocol)) return &instance;
  }
  return nullptr;
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const { return Lookup(handle) != nullptr; }

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<EFI_HANDLE> all;
  for (const auto& record : handles_) all.push_back(record.get());
  return all;
}

std::vector<ProtocolInstance> ProtocolDatabase::ProtocolsOn(EFI_HANDLE handle) const {
  const Handle* record = Lookup(handle);
  return record == nullptr ? std::vector<ProtocolInstance>{} : record->protocols;
}

ProtocolDatabase::Handle* ProtocolDatabase::Lookup(EFI_HANDLE handle) const {
  for (const auto& record : handles_) {
    if (record.get() == handle) return record.get();
  }
  return nullptr;
}

ProtocolDatabase::Registration* ProtocolDatabase::LookupRegistration(void* key) {
  for (const auto& record : registrations_) {
    if (record.get() == key) return record.get();
  }
  return nullptr;
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const std::vector<ProtocolInstance>& instances) {
  if (handle == nullptr || instances.empty()) return EFI_INVALID_PARAMETER;
  Handle* target = nullptr;
  if (*handle != nullptr) {
    target = Lookup(*handle);
    if (target == nullptr) return EFI_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < instances.size(); ++i) {
    if (target != nullptr && target->Find(instances[i].protocol) != nullptr) return EFI_INVALID_PARAMETER;
    for (size_t j = 0; j < i; ++j) {
      if (CompareGuid(instances[i].protocol, instances[j].protocol)) return EFI_INVALID_PARAMETER;
    }
  }
  if (target == nullptr) {
    handles_.push_back(std::make_unique<Handle>());
    target = handles_.back().get();
    *handle = target;
  }
  for (const ProtocolInstance& instance : instances) target->protocols.push_back(instance);

  // Notify after the whole set is in place, so a notification sees every instance of the call.
  for (const ProtocolInstance& instance : instances) {
    for (const auto& registration : registrations_) {
      if (!CompareGuid(registration->protocol, instance.protocol) || !events_.IsOpen(registration->event)) continue;
      registration->fresh.push_back(target);
      events_.Signal(registration->event);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) const {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  const Handle* record = Lookup(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  auto* instance = record->Find(*protocol);
  if (instance == nullptr) return EFI_UNSUPPORTED;
  *interface = instance->interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    Registration* record = LookupRegistration(registration);
    if (record == nullptr) return EFI_NOT_FOUND;
    while (!record->fresh.empty()) {
      Handle* next = record->fresh.front();
      record->fresh.pop_front();
      if (auto* instance = next->Find(*protocol)) {
        *interface = instance->interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  for (const auto& [failed, status] : failedLocates_) {
    if (CompareGuid(failed, *protocol)) return status;
  }
  for (const auto& record : handles_) {
    if (auto* instance = record->Find(*protocol)) {
      *interface = instance->interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void ProtocolDatabase::FailLocateProtocol(const EFI_GUID& protocol, EFI_STATUS status) {
  std::erase_if(failedLocates_, [&](const auto& failed) { return CompareGuid(failed.first, protocol); });
  if (status != EFI_SUCCESS) failedLocates_.push_back({protocol, status});
}

EFI_STATUS ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey,
                                    std::vector<EFI_HANDLE>& found) {
  switch (searchType) {
    case AllHandles:
      for (const auto& record : handles_) found.push_back(record.get());
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const auto& record : handles_) {
        if (record->Find(*protocol) != nullptr) found.push_back(record.get());
      }
      break;
    case ByRegisterNotify: {
      Registration* record = LookupRegistration(searchKey);
      if (record == nullptr) return EFI_INVALID_PARAMETER;
      // One new handle per call, each handed out once.
      if (!record->fresh.empty()) {
        found.push_back(record->fresh.front());
        record->fresh.pop_front();
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                          void* searchKey, UINTN* bufferSize, EFI_HANDLE* buffer) {
  if (bufferSize == nullptr || (*bufferSize != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  // A ByRegisterNotify search hands its handle out as it looks: check the room first.
  if (searchType == ByRegisterNotify) {
    Registration* record = LookupRegistration(searchKey);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    if (record->fresh.empty()) return EFI_NOT_FOUND;
    if (*bufferSize < sizeof(EFI_HANDLE)) {
      *bufferSize = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  std::vector<EFI_HANDLE> found;
  const EFI_STATUS status = Search(searchType, protocol, searchKey, found);
  if (EFI_ERROR(status)) return status;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *bufferSize = needed;
  std::copy(found.begin(), found.end(), buffer);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                                void* searchKey, UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  const EFI_STATUS status = Search(searchType, protocol, searchKey, found);
  if (EFI_ERROR(status)) return status;
  void* array = nullptr;
  if (EFI_ERROR(pool_.Allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &array))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(array));
  *count = found.size();
  *buffer = static_cast<EFI_HANDLE*>(array);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                              EFI_HANDLE* device) const {
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* requested = reinterpret_cast<const UINT8*>(*devicePath);
  const UINT64 requestedSize = DevicePathExtent(*devicePath);
  if (requestedSize == 0) return EFI_INVALID_PARAMETER;

  // The handle whose own path is the longest whole-node prefix of the requested one wins.
  Handle* best = nullptr;
  UINT64 bestLength = 0;
  for (const auto& record : handles_) {
    if (record->Find(*protocol) == nullptr) continue;
    auto* pathInstance = record->Find(EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (pathInstance == nullptr) continue;
    const auto* own = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(pathInstance->interface);
    const UINT64 ownSize = DevicePathByteSize(own);
    if (ownSize == 0) continue;
    const UINT64 prefix = ownSize - DEVICE_PATH_HEADER_SIZE;
    if (prefix > requestedSize - DEVICE_PATH_HEADER_SIZE) continue;
    if (std::memcmp(own, requested, prefix) != 0) continue;
    // The prefix must end where a requested node ends, not inside one.
    UINT64 boundary = 0;
    while (boundary < prefix) {
      boundary += DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(requested + boundary));
    }
    if (boundary != prefix) continue;
    if (best == nullptr || prefix > bestLength) {
      best = record.get();
      bestLength = prefix;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(requested) + bestLength);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  if (protocol == nullptr || registration == nullptr || !events_.IsOpen(event)) return EFI_INVALID_PARAMETER;
  registrations_.push_back(std::make_unique<Registration>(Registration{*protocol, event, {}}));
  *registration = registrations_.back().get();
  return EFI_SUCCESS;
}

}  // namespace imagegate
