// Fuzzes the server's address texts and its host/port parsing. Byte 0 picks what the rest is:
//   0: the bytes of an IPv4 (byte 1 even) or IPv6 socket address, written as address and IP text;
//   1: a listening address text, split into host and port and, when numeric, resolved;
//   2: a command line (arguments split at NUL), walked and joined into the listening text.
// Texts carry no NUL byte: they come from the argument vector, which cannot hold one. Host names
// are never looked up here, so no input reaches the network.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "net/endpoint.h"
#include "net/listen_address.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool hasControlOrSpace(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string zoneText(std::uint32_t scope) {
  char name[IF_NAMESIZE];
  if (::if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

// --- 0: address texts of arbitrary socket addresses ---------------------------------------

ledger::Endpoint endpointFromBytes(bool v6, std::string_view bytes) {
  ledger::Endpoint endpoint;
  if (v6) {
    sockaddr_in6 a{};
    std::memcpy(&a, bytes.data(), std::min(bytes.size(), sizeof a));
    a.sin6_family = AF_INET6;
    std::memcpy(&endpoint.storage, &a, sizeof a);
    endpoint.length = sizeof a;
  } else {
    sockaddr_in a{};
    std::memcpy(&a, bytes.data(), std::min(bytes.size(), sizeof a));
    a.sin_family = AF_INET;
    std::memcpy(&endpoint.storage, &a, sizeof a);
    endpoint.length = sizeof a;
  }
  return endpoint;
}

void requireDottedIs(const std::string& ip, const void* addressBytes) {
  in_addr back{};
  require(::inet_pton(AF_INET, ip.c_str(), &back) == 1);
  require(std::memcmp(&back, addressBytes, sizeof back) == 0);
}

void checkAddressTexts(bool v6, std::string_view bytes) {
  const ledger::Endpoint endpoint = endpointFromBytes(v6, bytes);
  const std::string text = ledger::addressText(endpoint);
  const std::string ip = ledger::ipText(endpoint);
  const std::string port = ":" + std::to_string(ledger::portOf(endpoint));
  require(!hasControlOrSpace(text));

  if (!v6) {
    requireDottedIs(ip, &reinterpret_cast<const sockaddr_in*>(endpoint.addr())->sin_addr);
    require(text == ip + port);
    return;
  }
  const auto& a = *reinterpret_cast<const sockaddr_in6*>(endpoint.addr());
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {  // dotted, never "::ffff:", and no zone
    requireDottedIs(ip, &a.sin6_addr.s6_addr[12]);
    require(text == ip + port);
    return;
  }
  in6_addr back{};
  require(::inet_pton(AF_INET6, ip.c_str(), &back) == 1);
  require(std::memcmp(&back, &a.sin6_addr, sizeof back) == 0);
  const std::string zone = a.sin6_scope_id == 0 ? "" : "%" + zoneText(a.sin6_scope_id);
  require(text == "[" + ip + zone + "]" + port);
}

// --- 1: splitting and resolving listening address texts -------------------------------------

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// An optional sign and decimal digits: the port number, or nullopt when out of range. Not called
// for other texts, which are service names.
std::optional<std::uint16_t> decimalPort(std::string_view text) {
  const bool negative = text.front() == '-';
  std::uint32_t value = 0;
  for (const char c : text.substr(text.front() == '+' || negative ? 1 : 0)) {
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 1'000'000);
  }
  if ((negative && value != 0) || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isNumericHost(const std::string& host) {
  unsigned char scratch[sizeof(in6_addr)];
  return host.empty() || host.find('%') != std::string::npos ||
         ::inet_pton(AF_INET, host.c_str(), scratch) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

bool sameEndpoint(const ledger::Endpoint& a, const ledger::Endpoint& b) {
  if (a.family() != b.family() || ledger::portOf(a) != ledger::portOf(b)) return false;
  if (a.family() == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a.addr())->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(b.addr())->sin_addr,
                       sizeof(in_addr)) == 0;
  }
  const auto& x = *reinterpret_cast<const sockaddr_in6*>(a.addr());
  const auto& y = *reinterpret_cast<const sockaddr_in6*>(b.addr());
  return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
         x.sin6_scope_id == y.sin6_scope_id;
}

// A numeric host resolves to itself: its port, and an endpoint whose address text resolves back
// to the same endpoint (v4-mapped addresses excepted: they are written as IPv4).
void checkResolution(std::string_view text, const std::string& host, std::uint16_t port) {
  const auto resolved = ledger::resolveUdpAddress(text);
  if (!resolved) return;
  const ledger::Endpoint& endpoint = resolved->endpoint;
  require(ledger::portOf(endpoint) == port);
  require(resolved->anyHost == host.empty());
  if (host.empty() || endpoint.family() != AF_INET6) return;
  const auto& a = *reinterpret_cast<const sockaddr_in6*>(endpoint.addr());
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return;
  const auto again = ledger::resolveUdpAddress(ledger::addressText(endpoint));
  require(again.has_value() && sameEndpoint(again->endpoint, endpoint));
}

void checkListeningText(std::string_view text) {
  const auto parts = ledger::splitHostPort(text);
  if (!parts) {
    return;
  }
  require(text.find(':') != std::string_view::npos);
  require(within(parts->host, text) && within(parts->port, text));
  require(parts->port.find(':') == std::string_view::npos);
  require(parts->host.find_first_of("[]") == std::string_view::npos);
  const bool bracketed = text.front() == '[';
  if (!bracketed) require(parts->host.find(':') == std::string_view::npos);
  const std::string host(parts->host);
  require(text == (bracketed ? "[" + host + "]" : host) + ":" + std::string(parts->port));

  const auto port = ledger::resolvePort(parts->port);
  if (parts->port.empty()) require(port == std::uint16_t{0});
  if (isDecimal(parts->port)) {
    const auto expected = decimalPort(parts->port);
    require(port.has_value() == expected.has_value());
    if (expected) require(*port == *expected);
  }
  if (port && isNumericHost(host)) checkResolution(text, host, *port);
}

// --- 2: the command line and the listening text it gives --------------------------------------

void checkCommandLine(std::string_view bytes) {
  std::vector<std::string> args{"tessaline_ledger"};
  for (;;) {
    const auto end = bytes.find('\0');
    args.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const auto options = ledger::parseCommandLine(argv, "192.0.2.1");

  std::string host = "192.0.2.1";
  std::string port = "2001";
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-h") host = args[i + 1];
    if (args[i] == "-p") port = args[i + 1];
  }
  require(options.hostname == host && options.port == port && !options.noArguments);

  // The joined text splits back into the host and port it was made of, whenever that is possible
  // at all: a host without brackets and a port without a colon.
  const std::string text = ledger::listeningText(host, port);
  const bool bracketed = host.find(':') != std::string::npos;
  require(text == (bracketed ? "[" + host + "]" : host) + ":" + port);
  if (host.find_first_of("[]") != std::string::npos || port.find(':') != std::string::npos) return;
  const auto parts = ledger::splitHostPort(text);
  require(parts.has_value() && parts->host == host && parts->port == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      checkAddressTexts(data[1] % 2 == 1, body);
      break;
    case 1:
      if (body.find('\0') == std::string_view::npos) checkListeningText(body);
      break;
    case 2:
      checkCommandLine(body);
      break;
  }
  return 0;
}
