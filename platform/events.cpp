// Pending notifications run highest priority first, in signal order within a priority.
#include "events.hpp"

#include <algorithm>
#include <vector>

#include "driver/include/guids.hpp"

namespace imagegate {

EFI_STATUS EventSystem::Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY function, const void* context,
                               const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && (type & EVT_NOTIFY_WAIT) != 0) return EFI_INVALID_PARAMETER;
  // A notification at TPL_APPLICATION would be held back, since DispatchPending wants a priority
  // strictly above the current one, which starts there.
  if (notifies && (function == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<Event>();
  record->type = type;
  record->tpl = notifyTpl;
  record->function = function;
  record->context = const_cast<void*>(context);
  if (group != nullptr) record->group = *group;
  record->created = eventsCreated_++;
  *event = record.get();
  // The handle is the record's address and the map owns the record, so Close ends its life.
  // Handles passed in are looked up here before anything is dereferenced.
  events_.emplace(record.get(), std::move(record));
  return EFI_SUCCESS;
}

// Any type takes the signalled state, but only notify-signal events are queued, and the queued
// flag makes two signals before the notification runs give one run.
void EventSystem::MarkSignalled(Event& event) {
  event.signalled = true;
  if ((event.type & EVT_NOTIFY_SIGNAL) != 0 && !event.queued) {
    event.queued = true;
    pending_.push_back(&event);
  }
}

EFI_STATUS EventSystem::Signal(EFI_EVENT handle) {
  auto found = events_.find(handle);
  if (found == events_.end()) return EFI_INVALID_PARAMETER;
  // Signalling one member signals the whole group, itself included.
  if (found->second->group) {
    SignalGroup(*found->second->group);
    return EFI_SUCCESS;
  }
  MarkSignalled(*found->second);
  DispatchPending();
  return EFI_SUCCESS;
}

void EventSystem::SignalGroup(const EFI_GUID& group) {
  // events_ is ordered by address, which must not decide which member runs first.
  std::vector<Event*> members;
  for (auto& [handle, event] : events_) {
    if (event->group && CompareGuid(*event->group, group)) members.push_back(event.get());
  }
  std::sort(members.begin(), members.end(), [](const Event* a, const Event* b) { return a->created < b->created; });
  // All members are marked before any runs, so a later-created member with a higher priority still
  // goes first.
  for (Event* member : members) MarkSignalled(*member);
  DispatchPending();
}

EFI_STATUS EventSystem::Close(EFI_EVENT handle) {
  auto found = events_.find(handle);
  if (found == events_.end()) return EFI_INVALID_PARAMETER;
  // pending_ holds raw pointers, so the event must leave it before the map frees the record.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), found->second.get()), pending_.end());
  events_.erase(found);
  return EFI_SUCCESS;
}

bool EventSystem::ConsumeSignal(EFI_EVENT handle) {
  auto found = events_.find(handle);
  if (found == events_.end() || !found->second->signalled) return false;
  found->second->signalled = false;
  return true;
}

bool EventSystem::HasNotifySignal(EFI_EVENT handle) const {
  auto found = events_.find(handle);
  return found != events_.end() && (found->second->type & EVT_NOTIFY_SIGNAL) != 0;
}

EFI_TPL EventSystem::Raise(EFI_TPL newTpl) {
  const EFI_TPL old = currentTpl_;
  if (newTpl > currentTpl_) currentTpl_ = newTpl;
  return old;
}

void EventSystem::Restore(EFI_TPL oldTpl) {
  if (oldTpl < currentTpl_) currentTpl_ = oldTpl;
  // Lowering the priority may let through notifications held back until now.
  DispatchPending();
}

void EventSystem::DispatchPending() {
  for (;;) {
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // The strict comparison keeps the earliest of equals: with priorities 8, 16, 16 pending and
      // 4 current, the first 16 is picked.
      if ((*it)->tpl > currentTpl_ && (next == pending_.end() || (*it)->tpl > (*next)->tpl)) next = it;
    }
    if (next == pending_.end()) return;
    Event* event = *next;
    pending_.erase(next);
    // Both flags are cleared before the call so the function can signal its own event again; that
    // run is queued and waits, because its priority is not above the raised currentTpl_.
    event->queued = false;
    event->signalled = false;
    const EFI_TPL saved = currentTpl_;
    currentTpl_ = event->tpl;
    ++notificationsRun_;
    // The notification may close its own event or create others; nothing of it is used after.
    event->function(event, event->context);
    currentTpl_ = saved;
  }
}

}  // namespace imagegate
