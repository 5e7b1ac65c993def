// The host the server listens on when "-h" is not given: a private-network IPv4 address of this
// machine, found at start, unless the build fixed one (TESSALINE_DEFAULT_HOST).
#pragma once

#include <string>

namespace ledger {

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16; `address` in host byte order.
bool isPrivateIpv4(unsigned long address);

// The build's fixed literal when there is one; else the first private IPv4 address of an
// interface that is up, in the system's order; else "127.0.0.1".
std::string defaultHost();

}  // namespace ledger
