// Texts handed from the receiver thread to the main thread, which alone draws on the terminal.
// The receiver never waits here; the main thread learns of new texts through a descriptor it
// waits on beside the terminal.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "unique_fd.h"

struct Notice {
  int fd;            // where the text goes: standard output or standard error
  std::string text;  // ready to print, line end included
};

class NoticeQueue {
 public:
  [[nodiscard]] static Result<NoticeQueue> create();

  // Receiver thread: queues `notice` and wakes the main thread.
  void push(Notice notice);

  // Main thread: every notice queued so far, oldest first.
  [[nodiscard]] std::vector<Notice> takeAll();

  // Readable while notices are queued.
  [[nodiscard]] int wakeFd() const { return wake_.get(); }

  NoticeQueue(NoticeQueue&& other) noexcept : wake_(std::move(other.wake_)) {}

 private:
  explicit NoticeQueue(UniqueFd wake) : wake_(std::move(wake)) {}

  UniqueFd wake_;  // an eventfd
  std::mutex mutex_;
  std::deque<Notice> queued_;
};
