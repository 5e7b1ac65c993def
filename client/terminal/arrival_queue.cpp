// An eventfd counts the pushes; the queue itself is guarded by a mutex.
#include "terminal/arrival_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>

#include <cstdint>
#include <iterator>

Result<ArrivalQueue> ArrivalQueue::create() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(sysError("eventfd", errno));
  return ArrivalQueue(std::move(wake));
}

void ArrivalQueue::push(Arrival arrival) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(arrival));
  }
  // The count is added only after the lock is released, so a main thread woken by it finds the
  // arrival already queued.
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::vector<Arrival> ArrivalQueue::takeAll() {
  std::uint64_t count = 0;
  // Reading resets the eventfd's count to zero before the lock is taken. An arrival pushed in
  // between is taken now, but its count stays, so the next takeAll may return an empty vector.
  while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  std::vector<Arrival> taken(std::make_move_iterator(queued_.begin()),
                             std::make_move_iterator(queued_.end()));
  queued_.clear();
  return taken;
}
