// Many datagrams per system call on the connected socket, for -pipe, which has up to -window of
// them to send or take at a time: sendmmsg(2) and recvmmsg(2) with the same rules as the single
// send and receive of the core (udp_conn.h, datagram_receive.h).
#pragma once

#include <sys/socket.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// Sends each of `payloads` as one datagram on the connected `conn`, in order. As for one send,
// an interrupted call is made again, and the report that the server's port is unreachable is no
// failure: the datagram it came back on is sent once more, and a second report counts as sent.
[[nodiscard]] Result<void> sendDatagrams(int conn, std::span<const std::string_view> payloads);

// Room for a burst of received datagrams, each of up to the largest UDP payload.
class ReceiveBatch {
 public:
  static constexpr std::size_t kDatagrams = 64;

  ReceiveBatch();

  // The datagrams waiting on `conn`, up to kDatagrams, taken without blocking; empty when none
  // is waiting or the system reports the server's port unreachable. A datagram longer than the
  // buffer is an error, never taken in part. The views are valid until the next call.
  [[nodiscard]] Result<std::span<const std::string_view>> receive(int conn);

 private:
  std::vector<char> buffers_;
  std::vector<iovec> vectors_;
  std::vector<mmsghdr> headers_;
  std::vector<std::string_view> received_;
};
