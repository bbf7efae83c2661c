// SPDX-License-Identifier: MIT
// Makes a chosen platform call fail: the Nth counted call only (transient) or the Nth and every
// later one (persistent). Every call site that can fail asks the same injector, so one count
// covers a whole scenario.
#pragma once

#include <cstdint>

namespace imagegate {

enum class FaultMode { Transient, Persistent };

class FaultInjector {
 public:
  // nth counts from the next call: 1 makes the very next counted call fail.
  void Arm(uint64_t nth, FaultMode mode) {
    target_ = calls_ + nth;
    mode_ = mode;
  }
  void Disarm() { target_ = 0; }

  // Counts one call and tells whether it must fail.
  bool NextCallFails() {
    ++calls_;
    if (target_ == 0) return false;
    return mode_ == FaultMode::Transient ? calls_ == target_ : calls_ >= target_;
  }

  uint64_t Calls() const { return calls_; }

 private:
  uint64_t calls_ = 0;
  uint64_t target_ = 0;
  FaultMode mode_ = FaultMode::Transient;
};

}  // namespace imagegate
