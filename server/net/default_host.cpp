// Default listening host: the build's literal, or the first private address of an interface.
#include "net/default_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#ifndef TESSALINE_DEFAULT_HOST
#define TESSALINE_DEFAULT_HOST ""
#endif

namespace ledger {

bool isPrivateIpv4(unsigned long address) {
  return (address >> 24) == 10 || (address >> 20) == 0xac1 || (address >> 16) == 0xc0a8;
}

std::string defaultHost() {
  if (const std::string fixed = TESSALINE_DEFAULT_HOST; !fixed.empty()) return fixed;
  ifaddrs* interfaces = nullptr;
  // When the interface list cannot be read, the loopback address is returned, the same answer as
  // when no interface qualifies.
  if (::getifaddrs(&interfaces) != 0) return "127.0.0.1";
  std::string chosen = "127.0.0.1";
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    const auto& v4 = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!isPrivateIpv4(ntohl(v4.sin_addr.s_addr))) continue;
    char text[INET_ADDRSTRLEN];
    // The first qualifying interface ends the search, so with several private addresses the
    // system's list order decides which one is used.
    chosen = ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    break;
  }
  ::freeifaddrs(interfaces);
  return chosen;
}

}  // namespace ledger
