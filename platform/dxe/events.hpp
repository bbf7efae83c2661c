// SPDX-License-Identifier: MIT
// Events, event groups and task priority levels as the DXE core provides them: a notification
// runs when its event is signalled and the current priority is below the event's, so one
// signalled from inside another notification at the same priority runs after that one returns.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "driver/include/uefi_tables.hpp"

namespace imagegate {

class EventSystem {
 public:
  EFI_STATUS Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY function, const void* context,
                    const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Close(EFI_EVENT event);

  // Signals every member of a group once, as EfiEventGroupSignal does.
  void SignalGroup(const EFI_GUID& group);

  bool IsOpen(EFI_EVENT event) const { return Find(event) != nullptr; }
  // Takes the signalled state of a plain (non-notify) event, as CheckEvent would.
  bool ConsumeSignal(EFI_EVENT event);
  bool HasNotifySignal(EFI_EVENT event) const;

  EFI_TPL Raise(EFI_TPL newTpl);
  void Restore(EFI_TPL oldTpl);
  EFI_TPL CurrentTpl() const { return currentTpl_; }

  uint64_t NotificationsRun() const { return notificationsRun_; }

 private:
  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY function;
    void* context;
    std::optional<EFI_GUID> group;
    bool signalled = false;
    bool queued = false;
  };

  using EventList = std::vector<std::unique_ptr<Event>>;
  EventList::const_iterator Position(EFI_EVENT handle) const;
  Event* Find(EFI_EVENT handle) const;
  void MarkSignalled(Event& event);
  void DispatchPending();

  // In creation order, which is the order a group's members are queued in: an order taken from
  // the records' heap addresses would change with whatever the allocator reuses.
  EventList events_;
  std::deque<Event*> pending_;
  EFI_TPL currentTpl_ = TPL_APPLICATION;
  uint64_t notificationsRun_ = 0;
};

}  // namespace imagegate
