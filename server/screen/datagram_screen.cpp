// The reply forms that are never answered, and the server's own address.
#include "screen/datagram_screen.h"

#include "protocol/protocol.h"

namespace ledger {
namespace {

// A text that begins with `head` and ends with `tail`, the two not overlapping.
bool framedBy(std::string_view text, std::string_view head, std::string_view tail) {
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

}  // namespace

bool isServerReply(std::string_view payload) {
  // Every reply form begins with 'E' or 'I'; the rest are left at the first byte.
  if (payload.empty() || (payload[0] != 'E' && payload[0] != 'I')) return false;
  return framedBy(payload, "ERROR: Query '", "' not found.") ||
         framedBy(payload, "INSERTED VALUE '", "'") ||
         framedBy(payload, kStoreFullHead, kNotInsertedTail) ||
         framedBy(payload, kJournalFullHead, kNotInsertedTail);
}

OwnAddress OwnAddress::boundTo(const Endpoint& local) {
  OwnAddress own;
  own.bound_ = ipBitsOf(local);
  own.port_ = portOf(local);
  return own;
}

OwnAddress OwnAddress::everyAddress(std::uint16_t port) {
  OwnAddress own;
  own.port_ = port;
  own.everyAddress_ = true;
  return own;
}

}  // namespace ledger
