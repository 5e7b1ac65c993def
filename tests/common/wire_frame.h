// A UDP datagram over IPv6 in an Ethernet frame, built byte by byte as a sender on the wire
// writes it (any source address, the UDP checksum that IPv6 requires), and sent out of an
// interface through an AF_PACKET socket, so that the kernel at the other end of the link takes
// it as it would a stranger's. For tests in a network namespace of their own (AF_PACKET needs
// root); the server's sources never use it.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace ledger::testing {

using HardwareAddress = std::array<std::uint8_t, 6>;

struct Udp6Datagram {
  HardwareAddress toMac{};
  HardwareAddress fromMac{};
  const char* fromIp = "::";
  std::uint16_t fromPort = 0;
  const char* toIp = "::";
  std::uint16_t toPort = 0;
  std::string_view payload;
};

namespace wire_detail {

inline void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// The one's-complement sum of `bytes` as big-endian 16-bit words (an odd last byte padded).
inline std::uint32_t sum16(std::string_view bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t high = static_cast<std::uint8_t>(bytes[i]);
    const std::uint32_t low = i + 1 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 1]) : 0;
    sum += high << 8 | low;
  }
  return sum;
}

inline std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

}  // namespace wire_detail

// The whole frame: Ethernet header, IPv6 header (hop limit 64, next header UDP), UDP header
// with its checksum over the IPv6 pseudo-header, and the payload. Literals that do not parse
// give an empty frame.
inline std::string udp6Frame(const Udp6Datagram& d) {
  in6_addr from{};
  in6_addr to{};
  if (::inet_pton(AF_INET6, d.fromIp, &from) != 1 || ::inet_pton(AF_INET6, d.toIp, &to) != 1) {
    return {};
  }
  const std::string_view fromBytes(reinterpret_cast<const char*>(from.s6_addr), 16);
  const std::string_view toBytes(reinterpret_cast<const char*>(to.s6_addr), 16);
  const auto udpLength = static_cast<std::uint16_t>(8 + d.payload.size());

  std::string udp;
  wire_detail::put16(udp, d.fromPort);
  wire_detail::put16(udp, d.toPort);
  wire_detail::put16(udp, udpLength);
  wire_detail::put16(udp, 0);
  udp += d.payload;
  // Pseudo-header: source, destination, upper-layer length (32 bits), three zeros, UDP (17).
  std::string pseudo;
  pseudo += fromBytes;
  pseudo += toBytes;
  wire_detail::put16(pseudo, 0);
  wire_detail::put16(pseudo, udpLength);
  wire_detail::put16(pseudo, 0);
  wire_detail::put16(pseudo, IPPROTO_UDP);
  std::uint16_t checksum = wire_detail::fold(wire_detail::sum16(udp, wire_detail::sum16(pseudo)));
  if (checksum == 0) checksum = 0xffff;  // 0 means none, which IPv6 refuses
  udp[6] = static_cast<char>(checksum >> 8);
  udp[7] = static_cast<char>(checksum & 0xff);

  std::string frame(reinterpret_cast<const char*>(d.toMac.data()), 6);
  frame.append(reinterpret_cast<const char*>(d.fromMac.data()), 6);
  wire_detail::put16(frame, ETH_P_IPV6);
  frame += static_cast<char>(0x60);  // version 6, traffic class and flow label 0
  frame.append(3, '\0');
  wire_detail::put16(frame, udpLength);
  frame += static_cast<char>(IPPROTO_UDP);
  frame += static_cast<char>(64);
  frame += fromBytes;
  frame += toBytes;
  frame += udp;
  return frame;
}

// The Ethernet address of `interface` in the current network namespace.
inline std::optional<HardwareAddress> hardwareAddress(const char* interface) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq request{};
  std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
  const bool got = ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
  ::close(fd);
  if (!got) return std::nullopt;
  HardwareAddress address;
  std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
  return address;
}

// Sends `frame` as it is out of `interface`; empty on success, else what failed.
inline std::string sendFrame(const char* interface, const std::string& frame) {
  const unsigned index = ::if_nametoindex(interface);
  if (index == 0) return std::string("no interface ") + interface;
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket AF_PACKET: ") + std::strerror(errno);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_ifindex = static_cast<int>(index);
  link.sll_protocol = htons(ETH_P_IPV6);
  link.sll_halen = 6;
  std::memcpy(link.sll_addr, frame.data(), 6);
  const ssize_t sent = ::sendto(fd, frame.data(), frame.size(), 0,
                                reinterpret_cast<const sockaddr*>(&link), sizeof link);
  const int error = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(frame.size())) {
    return std::string("sendto AF_PACKET: ") + std::strerror(error);
  }
  return {};
}

}  // namespace ledger::testing
