// The source networks the server serves ("-a"): IPv4 and IPv6 prefixes, the private and local
// ones named `local`, or `any`. Parsed once at start; the check of each datagram's sender is a
// few compares over a short array, with no allocation. Pure: no socket is touched here.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/endpoint.h"
#include "net/ip_bits.h"

namespace ledger {

inline constexpr std::string_view kDefaultAllowedNetworks = "local";

// A network: the address bits under the mask, of one family.
struct NetworkPrefix {
  IpBits network;
  std::uint64_t maskHi = 0;
  std::uint64_t maskLo = 0;

  bool contains(const IpBits& address) const {
    return address.v4 == network.v4 && ((address.hi ^ network.hi) & maskHi) == 0 &&
           ((address.lo ^ network.lo) & maskLo) == 0;
  }
};

class AllowedNetworks {
 public:
  // Every sender.
  static AllowedNetworks any();
  // 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, ::1/128, fc00::/7
  // and fe80::/10.
  static AllowedNetworks local();

  bool allowsAll() const { return all_; }
  std::span<const NetworkPrefix> prefixes() const { return prefixes_; }

  bool allows(const IpBits& address) const {
    if (all_) return true;
    for (const NetworkPrefix& prefix : prefixes_) {
      if (prefix.contains(address)) return true;
    }
    return false;
  }
  bool allows(const Endpoint& sender) const { return all_ || allows(ipBitsOf(sender)); }

 private:
  friend Result<AllowedNetworks> parseAllowedNetworks(std::string_view text);

  bool all_ = false;
  std::vector<NetworkPrefix> prefixes_;
};

// The networks "-a TEXT" names: a comma-separated list of `any`, `local` and CIDR prefixes
// (`198.51.100.0/24`, `2001:db8::/32`, or an address alone for that one host). An IPv4 prefix
// matches IPv4 senders, also those on an IPv6 socket; an IPv6 prefix matches IPv6 senders, and
// one within ::ffff:0:0/96 is taken as the IPv4 prefix it spells. Refused: an empty list or
// entry, a length out of range or not plain decimal, an address with bits set past its length,
// a zone, and anything else. The error names the option, the value and what is wrong.
[[nodiscard]] Result<AllowedNetworks> parseAllowedNetworks(std::string_view text);

}  // namespace ledger
