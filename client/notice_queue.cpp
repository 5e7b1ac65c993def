// An eventfd counts the pushes; the queue itself is guarded by a mutex.
#include "notice_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>

#include <cstdint>
#include <iterator>

Result<NoticeQueue> NoticeQueue::create() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(sysError("eventfd", errno));
  return NoticeQueue(std::move(wake));
}

void NoticeQueue::push(Notice notice) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(notice));
  }
  const std::uint64_t one = 1;
  // Each push adds one to the eventfd counter; only an interrupted write is retried.
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::vector<Notice> NoticeQueue::takeAll() {
  std::uint64_t count = 0;
  // Reading resets the counter before the lock is taken, so a push that lands after the read makes
  // the descriptor readable again, at worst leading to one takeAll that finds nothing.
  while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  std::vector<Notice> taken(std::make_move_iterator(queued_.begin()),
                            std::make_move_iterator(queued_.end()));
  queued_.clear();
  return taken;
}
