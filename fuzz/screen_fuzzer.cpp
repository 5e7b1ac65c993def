// Fuzzes the datagram screen's pure logic. The input is "-a" text, a NUL, then senders of 17
// bytes each (byte 0 even: IPv4 from the next 4 bytes, as plain IPv4 and as v4-mapped IPv6;
// odd: IPv6 from the next 16), the rest a payload:
//   - the parser never crashes; a list it takes holds prefixes of contiguous masks with no bit
//     set past them, and each, written back as text, parses to itself;
//   - every sender is allowed exactly when some prefix matches it bit by bit (a reference walk
//     over the prefix length), plain IPv4 and v4-mapped alike;
//   - the payload is a reply (the protocol's isServerReply, which the screen asks) exactly when
//     the server's own reply forms could have produced it, checked by rebuilding each form
//     around its middle from texts written out here.
#include <arpa/inet.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/protocol.h"
#include "screen/allowed_networks.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

int lengthOf(const ledger::NetworkPrefix& p) {
  return std::popcount(p.maskHi) + std::popcount(p.maskLo);
}

bool contiguous(std::uint64_t mask) { return (mask & (~mask >> 1)) == 0 || ~mask == 0; }

std::string textOf(const ledger::NetworkPrefix& p) {
  char text[INET6_ADDRSTRLEN];
  if (p.network.v4) {
    in_addr a;
    a.s_addr = htonl(static_cast<std::uint32_t>(p.network.hi >> 32));
    ::inet_ntop(AF_INET, &a, text, sizeof text);
  } else {
    in6_addr a;
    for (int i = 0; i < 8; ++i) {
      a.s6_addr[i] = static_cast<std::uint8_t>(p.network.hi >> (56 - 8 * i));
      a.s6_addr[8 + i] = static_cast<std::uint8_t>(p.network.lo >> (56 - 8 * i));
    }
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return std::string(text) + "/" + std::to_string(lengthOf(p));
}

bool bit(const ledger::IpBits& a, int i) {
  return i < 64 ? (a.hi >> (63 - i)) & 1 : (a.lo >> (127 - i)) & 1;
}

bool referenceAllows(const ledger::AllowedNetworks& networks, const ledger::IpBits& address) {
  if (networks.allowsAll()) return true;
  for (const auto& p : networks.prefixes()) {
    if (p.network.v4 != address.v4) continue;
    bool same = true;
    for (int i = 0; i < lengthOf(p) && same; ++i) same = bit(p.network, i) == bit(address, i);
    if (same) return true;
  }
  return false;
}

bool referenceReply(std::string_view text) {
  const struct {
    std::string_view head, tail;
  } forms[] = {{"ERROR: Query '", "' not found."},
               {"INSERTED VALUE '", "'"},
               {"ERROR: Store full, '", "' not inserted."},
               {"ERROR: Journal full, '", "' not inserted."}};
  for (const auto& f : forms) {
    if (text.size() < f.head.size() + f.tail.size()) continue;
    const std::string_view middle =
        text.substr(f.head.size(), text.size() - f.head.size() - f.tail.size());
    if (std::string(f.head) + std::string(middle) + std::string(f.tail) == text) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::string_view rest =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const auto parsed = ledger::parseAllowedNetworks(text);
  if (!parsed) {
    require(parsed.error().text.starts_with("invalid value '" + std::string(text) + "' for -a: "));
  } else {
    for (const auto& p : parsed->prefixes()) {
      require(contiguous(p.maskHi) && contiguous(p.maskLo));
      require(p.maskLo == 0 || ~p.maskHi == 0);
      require((p.network.hi & ~p.maskHi) == 0 && (p.network.lo & ~p.maskLo) == 0);
      require(!p.network.v4 || (lengthOf(p) <= 32 && p.network.lo == 0));
      const auto again = ledger::parseAllowedNetworks(textOf(p));
      require(again && again->prefixes().size() == 1);
      const auto& q = again->prefixes()[0];
      require(q.network == p.network && q.maskHi == p.maskHi && q.maskLo == p.maskLo);
    }
  }

  while (rest.size() >= 17) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
    ledger::Endpoint plain;
    ledger::Endpoint mapped;
    if (bytes[0] % 2 == 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      std::memcpy(&a.sin_addr, bytes + 1, 4);
      plain = ledger::Endpoint::of(a);
      sockaddr_in6 m{};
      m.sin6_family = AF_INET6;
      m.sin6_addr.s6_addr[10] = 0xff;
      m.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&m.sin6_addr.s6_addr[12], bytes + 1, 4);
      mapped = ledger::Endpoint::of(m);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      std::memcpy(&a.sin6_addr, bytes + 1, 16);
      plain = mapped = ledger::Endpoint::of(a);
    }
    if (parsed) {
      const bool allowed = parsed->allows(plain);
      require(allowed == referenceAllows(*parsed, ledger::ipBitsOf(plain)));
      require(allowed == parsed->allows(mapped));
    }
    rest.remove_prefix(17);
  }
  require(ledger::isServerReply(rest) == referenceReply(rest));
  return 0;
}
