// SPDX-License-Identifier: MIT
// Pending notifications run highest priority first, in signal order within a priority.
#include "events.hpp"

#include <algorithm>

#include "driver/include/guids.hpp"

namespace imagegate {

EFI_STATUS EventSystem::Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY function, const void* context,
                               const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && (type & EVT_NOTIFY_WAIT) != 0) return EFI_INVALID_PARAMETER;
  if (notifies && (function == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<Event>();
  record->type = type;
  record->tpl = notifyTpl;
  record->function = function;
  record->context = const_cast<void*>(context);
  if (group != nullptr) record->group = *group;
  *event = record.get();
  events_.push_back(std::move(record));
  return EFI_SUCCESS;
}

EventSystem::EventList::const_iterator EventSystem::Position(EFI_EVENT handle) const {
  return std::find_if(events_.begin(), events_.end(),
                      [handle](const std::unique_ptr<Event>& event) { return event.get() == handle; });
}

EventSystem::Event* EventSystem::Find(EFI_EVENT handle) const {
  const auto found = Position(handle);
  return found == events_.end() ? nullptr : found->get();
}

void EventSystem::MarkSignalled(Event& event) {
  event.signalled = true;
  if ((event.type & EVT_NOTIFY_SIGNAL) != 0 && !event.queued) {
    event.queued = true;
    pending_.push_back(&event);
  }
}

EFI_STATUS EventSystem::Signal(EFI_EVENT handle) {
  Event* found = Find(handle);
  if (found == nullptr) return EFI_INVALID_PARAMETER;
  if (found->group) {
    SignalGroup(*found->group);
    return EFI_SUCCESS;
  }
  MarkSignalled(*found);
  DispatchPending();
  return EFI_SUCCESS;
}

void EventSystem::SignalGroup(const EFI_GUID& group) {
  for (auto& event : events_) {
    if (event->group && CompareGuid(*event->group, group)) MarkSignalled(*event);
  }
  DispatchPending();
}

EFI_STATUS EventSystem::Close(EFI_EVENT handle) {
  const auto found = Position(handle);
  if (found == events_.end()) return EFI_INVALID_PARAMETER;
  pending_.erase(std::remove(pending_.begin(), pending_.end(), found->get()), pending_.end());
  events_.erase(found);
  return EFI_SUCCESS;
}

bool EventSystem::ConsumeSignal(EFI_EVENT handle) {
  Event* found = Find(handle);
  if (found == nullptr || !found->signalled) return false;
  found->signalled = false;
  return true;
}

bool EventSystem::HasNotifySignal(EFI_EVENT handle) const {
  const Event* found = Find(handle);
  return found != nullptr && (found->type & EVT_NOTIFY_SIGNAL) != 0;
}

EFI_TPL EventSystem::Raise(EFI_TPL newTpl) {
  const EFI_TPL old = currentTpl_;
  if (newTpl > currentTpl_) currentTpl_ = newTpl;
  return old;
}

void EventSystem::Restore(EFI_TPL oldTpl) {
  if (oldTpl < currentTpl_) currentTpl_ = oldTpl;
  DispatchPending();
}

void EventSystem::DispatchPending() {
  for (;;) {
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)->tpl > currentTpl_ && (next == pending_.end() || (*it)->tpl > (*next)->tpl)) next = it;
    }
    if (next == pending_.end()) return;
    Event* event = *next;
    pending_.erase(next);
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
