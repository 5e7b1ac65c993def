// Rendezvous on a mutex and a condition variable.
#include "dialogue/stop_signal.h"

void StopSignal::hand() {
  std::unique_lock lock(mutex_);
  offered_ = true;
  taken_changed_.wait(lock, [this] { return taken_; });
}

bool StopSignal::tryTake() {
  std::lock_guard lock(mutex_);
  if (!offered_ || taken_) return false;
  taken_ = true;
  taken_changed_.notify_all();
  return true;
}
