// SPDX-License-Identifier: MIT
// The handle and protocol database with protocol-install notifications: install, look up by
// handle, protocol, registration or device path.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "driver/include/uefi_tables.hpp"
#include "events.hpp"
#include "pool.hpp"

namespace imagegate {

struct ProtocolInstance {
  EFI_GUID protocol;
  void* interface;
};

class ProtocolDatabase {
 public:
  ProtocolDatabase(EventSystem& events, Pool& pool) : events_(events), pool_(pool) {}

  // Installs all the instances on one handle, or none of them. A null *handle gets a new handle.
  EFI_STATUS Install(EFI_HANDLE* handle, const std::vector<ProtocolInstance>& instances);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) const;
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey,
                          UINTN* bufferSize, EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey,
                                UINTN* count, EFI_HANDLE** buffer);
  EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                              EFI_HANDLE* device) const;
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration);

  // LocateProtocol (without a registration) for this protocol fails with the status from now on,
  // as for a service that exists but cannot be reached; EFI_SUCCESS lifts it.
  void FailLocateProtocol(const EFI_GUID& protocol, EFI_STATUS status);

  bool IsHandle(EFI_HANDLE handle) const;
  // Every handle in creation order, and what is installed on one.
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<ProtocolInstance> ProtocolsOn(EFI_HANDLE handle) const;

 private:
  struct Handle {
    std::vector<ProtocolInstance> protocols;
    const ProtocolInstance* Find(const EFI_GUID& protocol) const;
  };
  struct Registration {
    EFI_GUID protocol;
    EFI_EVENT event;
    std::deque<Handle*> fresh;  // handles given the protocol since registration, not yet located
  };

  Handle* Lookup(EFI_HANDLE handle) const;
  Registration* LookupRegistration(void* key);
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, void* searchKey,
                    std::vector<EFI_HANDLE>& found);

  EventSystem& events_;
  Pool& pool_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::vector<std::pair<EFI_GUID, EFI_STATUS>> failedLocates_;
};

}  // namespace imagegate
