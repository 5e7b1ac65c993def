// Parsing of "-a" and the address bits its prefixes are matched against.
#include "screen/allowed_networks.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace ledger {
namespace {

// The top `bits` of a 64-bit word (0 to 64).
std::uint64_t topBits(int bits) { return bits <= 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

NetworkPrefix prefixOf(const IpBits& address, int length) {
  // An IPv4 prefix counts its bits from the top of `hi` as well.
  NetworkPrefix prefix;
  prefix.maskHi = topBits(length < 64 ? length : 64);
  prefix.maskLo = topBits(length - 64);
  prefix.network = address;
  return prefix;
}

bool hostBitsSet(const NetworkPrefix& prefix) {
  return (prefix.network.hi & ~prefix.maskHi) != 0 || (prefix.network.lo & ~prefix.maskLo) != 0;
}

const char* const kLocalNetworks[] = {
    "127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
    "169.254.0.0/16", "::1/128",    "fc00::/7",      "fe80::/10",
};

constexpr std::string_view kWant =
    "want any, local or a comma-separated list of prefixes such as 198.51.100.0/24 and "
    "2001:db8::/32";

// A prefix length: plain decimal, no sign, no leading zero, at most `most`; -1 if not.
int parseLength(std::string_view text, int most) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return -1;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= most ? value : -1;
}

// One entry that is neither `any` nor `local`; the reason it is refused, or empty.
std::string parsePrefix(std::string_view entry, NetworkPrefix& out) {
  const auto slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  const bool v6 = address.find(':') != std::string::npos;
  IpBits bits;
  if (v6) {
    in6_addr a6;
    if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
      return "'" + address + "' is not an IPv6 address";
    }
    bits = ipBitsOf(a6);
  } else {
    in_addr a4;
    if (::inet_pton(AF_INET, address.c_str(), &a4) != 1) {
      return "'" + address + "' is not an IPv4 address";
    }
    bits = ipBitsOf(a4);
  }
  // An IPv6 address in ::ffff:0:0/96 (as written) came out as IPv4: its length counts from 96.
  const bool spelledMapped = v6 && bits.v4;
  const int most = v6 && !spelledMapped ? 128 : 32;
  int length = most;
  if (slash != std::string_view::npos) {
    const std::string_view lengthText = entry.substr(slash + 1);
    const int given = parseLength(lengthText, v6 ? 128 : 32);
    if (given < 0) {
      return "prefix length '" + std::string(lengthText) + "' is not a number from 0 to " +
             (v6 ? "128" : "32");
    }
    if (spelledMapped && given < 96) {
      return "'" + std::string(entry) + "' reaches outside ::ffff:0:0/96; name IPv6 and IPv4 " +
             "networks apart";
    }
    length = spelledMapped ? given - 96 : given;
  }
  out = prefixOf(bits, length);
  if (hostBitsSet(out)) return "'" + std::string(entry) + "' has bits set past its prefix length";
  return {};
}

}  // namespace

AllowedNetworks AllowedNetworks::any() {
  AllowedNetworks networks;
  networks.all_ = true;
  return networks;
}

AllowedNetworks AllowedNetworks::local() {
  // The list is fixed and well formed: its parse cannot fail.
  return *parseAllowedNetworks(kDefaultAllowedNetworks);
}

Result<AllowedNetworks> parseAllowedNetworks(std::string_view text) {
  AllowedNetworks networks;
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected(Error{"invalid value '" + std::string(text) + "' for -a: " + reason +
                                 "; " + std::string(kWant)});
  };
  if (text.empty()) return refuse("the list is empty");
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry = text.substr(start, comma - start);
    if (entry.empty()) return refuse("an entry of the list is empty");
    if (entry == "any") {
      networks.all_ = true;
    } else if (entry == "local") {
      for (const char* local : kLocalNetworks) {
        NetworkPrefix prefix;
        parsePrefix(local, prefix);
        networks.prefixes_.push_back(prefix);
      }
    } else {
      NetworkPrefix prefix;
      if (const std::string reason = parsePrefix(entry, prefix); !reason.empty()) {
        return refuse(reason);
      }
      networks.prefixes_.push_back(prefix);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return networks;
}

}  // namespace ledger
