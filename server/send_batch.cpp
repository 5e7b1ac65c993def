// The batch's outgoing datagrams, and their sending through sendmmsg.
#include "send_batch.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

#include "udp_socket.h"

namespace ledger {
namespace {

// Datagrams per sendmmsg.
constexpr std::size_t kSendChunk = 64;

}  // namespace

// Positions rather than pointers are kept because payloads_ may reallocate as later payloads are
// appended.
void SendBatch::addReply(std::string_view payload, const Endpoint& to) {
  entries_.push_back(Entry{payloads_.size(), payload.size(), &to, 0, 0});
  payloads_ += payload;
}

// A null destination marks this entry as a notice; forEach then fans it out by `known` and skips
// `sender`.
void SendBatch::addNotice(std::string_view notice, ClientId sender, std::uint64_t known) {
  entries_.push_back(Entry{payloads_.size(), notice.size(), nullptr, sender, known});
  payloads_ += notice;
}

void SendBatch::clear() {
  payloads_.clear();
  entries_.clear();
}

SendTotals sendAll(const UdpSocket& conn, const SendBatch& batch, const NoticeTargets& clients,
                   ReceiveBatch& reports) {
  SendTotals totals;
  std::array<iovec, kSendChunk> bodies;
  std::array<mmsghdr, kSendChunk> messages;
  std::size_t count = 0;
  batch.forEach(clients, [&](std::string_view payload, const Endpoint& to) {
    // A full chunk is sent before slot 0 is reused; 130 datagrams go as 64, 64, then 2 after the
    // loop.
    if (count == kSendChunk) {
      conn.sendEach(messages, reports);
      count = 0;
    }
    // iovec takes a non-const pointer, and the payload views bytes of the batch, which outlives
    // this call.
    bodies[count] = iovec{const_cast<char*>(payload.data()), payload.size()};
    msghdr& header = messages[count].msg_hdr;
    header = msghdr{};
    header.msg_name = const_cast<sockaddr*>(to.addr());
    header.msg_namelen = to.length;
    header.msg_iov = &bodies[count];
    header.msg_iovlen = 1;
    ++count;
    // This counts datagrams handed to the system, because send failures are ignored.
    ++totals.datagrams;
    totals.bytes += payload.size();
  });
  // This sends the last, partly filled chunk, whose size is count.
  conn.sendEach(std::span<mmsghdr>(messages.data(), count), reports);
  return totals;
}

}  // namespace ledger
