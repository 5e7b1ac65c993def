// Resolution of the listening address. Error texts name the address or the lookup that failed.
#include "net/listen_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

namespace ledger {
namespace {

Error addressError(std::string_view text, std::string_view why) {
  std::string errorText = "address ";
  errorText += text;
  errorText += ": ";
  errorText += why;
  return Error{std::move(errorText)};
}

Error lookupError(std::string_view what, int gaiCode) {
  std::string errorText = "lookup ";
  errorText += what;
  errorText += ": ";
  errorText += ::gai_strerror(gaiCode);
  return Error{std::move(errorText)};
}

// Accepts one optional sign followed by at least one digit; "+", "-" and "1a" are not decimal, so
// resolvePort looks them up as service names.
bool isDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

[[nodiscard]] Result<AddrInfoList> lookup(const std::string& host) {
  addrinfo hints{};
  // AF_UNSPEC lets the resolver return entries of both families; lookupHost chooses among them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (code != 0) return std::unexpected(lookupError(host, code == EAI_SYSTEM ? EAI_FAIL : code));
  return AddrInfoList(list);
}

void setPort(Endpoint& endpoint, std::uint16_t port) {
  if (endpoint.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(endpoint.addr())->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(endpoint.addr())->sin6_port = htons(port);
  }
}

// Copies ai_addrlen bytes, so the endpoint keeps the resolver's address length.
Endpoint endpointFrom(const addrinfo& info) { return Endpoint::of(*info.ai_addr, info.ai_addrlen); }

// "fe80::1%eth0" or "fe80::1%2": the zone names an interface, or is its index.
[[nodiscard]] Result<Endpoint> parseZonedV6(std::string_view host) {
  // Reached only when the host contains '%', so "fe80::1%eth0" splits into the address "fe80::1"
  // and the zone "eth0".
  const auto percent = host.find('%');
  const std::string address(host.substr(0, percent));
  const std::string zone(host.substr(percent + 1));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // An empty zone, as in "fe80::1%", or an address part that is not IPv6 fails with the resolver's
  // no-such-name text.
  if (zone.empty() || ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) {
    return std::unexpected(lookupError(host, EAI_NONAME));
  }
  // The zone is first tried as an interface name; only when no interface has that name is it read
  // as a decimal index, so "2" becomes scope 2, while an unknown name that is not all digits is an
  // error.
  std::uint32_t scope = ::if_nametoindex(zone.c_str());
  if (scope == 0) {
    const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    if (ec != std::errc() || end != zone.data() + zone.size()) {
      return std::unexpected(Error{"unknown network interface " + zone});
    }
  }
  a.sin6_scope_id = scope;
  return Endpoint::of(a);
}

// A numeric host (IPv4, IPv6, or IPv6 with a zone); nullopt when the host is a name to look up.
std::optional<Result<Endpoint>> parseNumericHost(const std::string& host) {
  sockaddr_in v4{};
  // IPv4 is tried first, then plain IPv6; inet_pton rejects '%', so only zoned addresses reach
  // parseZonedV6.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return Endpoint::of(v4);
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return Endpoint::of(v6);
  }
  if (host.find('%') != std::string::npos) return parseZonedV6(host);
  // Anything else, such as "localhost", is passed to the resolver as a name.
  return std::nullopt;
}

// A host name: the first IPv4 address the resolver gives, else its first address.
[[nodiscard]] Result<Endpoint> lookupHost(const std::string& host) {
  auto list = lookup(host);
  if (!list) return std::unexpected(list.error());
  // The first entry is the fallback, and getaddrinfo's success means there is one; the first IPv4
  // entry replaces it, so a name with both kinds of address listens on IPv4.
  const addrinfo* chosen = list->get();
  for (const addrinfo* info = list->get(); info != nullptr; info = info->ai_next) {
    if (info->ai_family == AF_INET) {
      chosen = info;
      break;
    }
  }
  return endpointFrom(*chosen);
}

}  // namespace

std::string listeningText(std::string_view hostname, std::string_view port) {
  std::string text;
  // Any colon marks an IPv6 literal, so "::1" with "8000" gives "[::1]:8000".
  const bool bracket = hostname.find(':') != std::string_view::npos;
  if (bracket) text += '[';
  text += hostname;
  if (bracket) text += ']';
  text += ':';
  text += port;
  return text;
}

Result<HostPort> splitHostPort(std::string_view text) {
  // The text is split at the last colon, so an IPv6 host must be bracketed: "[::1]:80" gives host
  // "::1", while "::1:80" fails with too many colons.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(addressError(text, "missing port"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::unexpected(addressError(text, "missing ']'"));
    // One bracket pair is stripped: "[]:80" leaves an empty host, which means every address, and
    // "[[::1]]:80" is refused below.
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(addressError(text, "unexpected '[' or ']'"));
    }
    return HostPort{host, port};
  }
  if (host.find(':') != std::string_view::npos) {
    return std::unexpected(addressError(text, "too many colons"));
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(addressError(text, "unexpected '[' or ']'"));
  }
  return HostPort{host, port};
}

Result<std::uint16_t> resolvePort(std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  // A port that is empty, as in "host:", resolves to 0.
  if (isDecimal(port)) {
    std::string_view digits = port;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "-0" is accepted as 0 while any other negative value is invalid; "+80" gives 80, and both
    // "65536" and an overlong digit string that from_chars cannot hold fail.
    if (negative && value == 0 && ec == std::errc()) return std::uint16_t{0};
    if (negative || ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return std::unexpected(addressError(port, "invalid port"));
    }
    return static_cast<std::uint16_t>(value);
  }
  // A name only: the service table, never the numeric parsing that would accept " 2001".
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  // Any nonzero return, as well as a missing entry, is reported as an unknown port.
  if (::getservbyname_r(name.c_str(), "udp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return std::unexpected(Error{"lookup udp/" + name + ": unknown port"});
  }
  // s_port holds the port in network order inside an int, so it is narrowed to 16 bits and then
  // converted to host order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

Result<ListenAddress> resolveUdpAddress(std::string_view text) {
  auto parts = splitHostPort(text);
  if (!parts) return std::unexpected(parts.error());
  auto port = resolvePort(parts->port);
  if (!port) return std::unexpected(port.error());

  ListenAddress result;
  // An empty host, as in ":8000", binds the IPv6 wildcard :: and sets anyHost.
  if (parts->host.empty()) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    result.endpoint = Endpoint::of(any);
    result.anyHost = true;
  } else {
    const std::string host(parts->host);
    auto numeric = parseNumericHost(host);
    // A numeric host never reaches the resolver; if it fails to parse, for example because of a
    // bad zone, that error is returned and no lookup is tried.
    auto endpoint = numeric ? std::move(*numeric) : lookupHost(host);
    if (!endpoint) return std::unexpected(endpoint.error());
    result.endpoint = *endpoint;
  }
  // Both the numeric and the resolved endpoints carry port 0 up to this point, so the port is set
  // here, once, for either path.
  setPort(result.endpoint, *port);
  return result;
}

}  // namespace ledger
