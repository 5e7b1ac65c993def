// The stop signal `done` of the dialogue: a hand-over of one value from the main thread to the
// receiver with no buffering. The handing thread blocks until the receiver has taken it.
#pragma once

#include <condition_variable>
#include <mutex>

class StopSignal {
 public:
  // Main thread: offers the signal and waits until the receiver has taken it.
  void hand();

  // Receiver: takes the signal if it is on offer (releasing the handing thread); never blocks
  // for long. Returns true when taken: the receiver must then end.
  [[nodiscard]] bool tryTake();

 private:
  std::mutex mutex_;
  std::condition_variable taken_changed_;
  bool offered_ = false;
  bool taken_ = false;
};
