// What the receiver thread has for the terminal (each received datagram's text and each failed
// receive), handed to the main thread, which alone draws on the terminal. The receiver never
// waits here; the main thread learns of new texts through a descriptor it waits on beside the
// terminal.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

// One text from the receiver thread: a received datagram or the error of a failed receive.
struct Arrival {
  int fd;            // where the text goes: standard output or standard error
  std::string text;  // ready to print, line end included
};

class ArrivalQueue {
 public:
  [[nodiscard]] static Result<ArrivalQueue> create();

  // Receiver thread: queues `arrival` and wakes the main thread.
  void push(Arrival arrival);

  // Main thread: every arrival queued so far, oldest first.
  [[nodiscard]] std::vector<Arrival> takeAll();

  // Readable while arrivals are queued.
  [[nodiscard]] int wakeFd() const { return wake_.get(); }

  ArrivalQueue(ArrivalQueue&& other) noexcept : wake_(std::move(other.wake_)) {}

 private:
  explicit ArrivalQueue(UniqueFd wake) : wake_(std::move(wake)) {}

  UniqueFd wake_;  // an eventfd
  std::mutex mutex_;
  std::deque<Arrival> queued_;
};
