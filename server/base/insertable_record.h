// Which records an insertion can make: the datagram "key=value" must be short enough to be
// handled and must be read as the insertion of exactly that key and value. In base/ so that the
// journal, which may not include protocol/, refuses a record no datagram could have made, and a
// test holds this to the parser (tests/server/journal/insertable_record_test.cpp).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/request_limits.h"

namespace ledger {

// What splits an insertion's key from its value: the first one in the datagram.
inline constexpr char kInsertionSeparator = '=';
// A datagram holding this anywhere is a refused attempt on "version", never an insertion.
inline constexpr std::string_view kVersionAssignment = "version=";

// Whether the datagram key + "=" + value is an insertion of this key and value: at most
// kMaxDatagram bytes, no separator in the key (the first one would end it there), and no
// "version=" anywhere. As the key holds no separator, "version=" can only lie in the value or be
// a key ending in "version" followed by the separator. Every other byte, an empty key or value,
// a line end included, is an insertion's.
// Why it matters beyond tidiness: the reply to a retrieval of such a record is that same
// datagram, which another server reads as an insertion, whose reply no server answers; a record
// outside these rules could make the reply read as a request that is answered, and two servers
// could feed each other without end.
constexpr bool insertableRecord(std::string_view key, std::string_view value) {
  return key.size() + 1 + value.size() <= kMaxDatagram &&
         key.find(kInsertionSeparator) == std::string_view::npos &&
         !key.ends_with(kVersionAssignment.substr(0, kVersionAssignment.size() - 1)) &&
         value.find(kVersionAssignment) == std::string_view::npos;
}

}  // namespace ledger
