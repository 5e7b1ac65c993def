// The datagrams one batch of requests sends, queued in the order one-at-a-time handling would
// send them: each a text and where it goes. Nothing goes out while the batch is handled; the
// request loop sends it all once the batch's log lines are written. A plain queue: what a
// destination means (one address, or a set notice's audience) is the caller's. Used only on the
// request loop's thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ledger {

// Invariants:
// - `entries_` is in the order queued, and their texts lie end to end in `texts_`: the first at
//   offset 0, each next one where the one before ends, the last ending at texts_.size().
// - A text given by forEach is valid until the next add or clear (the buffer may move).
template <class Destination>
class SendBatch {
 public:
  SendBatch() = default;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues `text` (copied) for `to` (copied).
  void add(std::string_view text, const Destination& to) {
    entries_.push_back(Entry{texts_.size(), text.size(), to});
    texts_ += text;
  }

  // Calls send(text, destination) for every queued datagram, in the order queued.
  template <class Send>
  void forEach(Send&& send) const {
    for (const Entry& entry : entries_) {
      send(std::string_view(texts_.data() + entry.offset, entry.length), entry.to);
    }
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // Forgets every datagram and keeps the capacity, so that a warm batch allocates nothing.
  void clear() {
    texts_.clear();
    entries_.clear();
  }

 private:
  struct Entry {
    std::size_t offset;  // of the text in texts_
    std::size_t length;
    Destination to;
  };

  std::string texts_;
  std::vector<Entry> entries_;
};

}  // namespace ledger
