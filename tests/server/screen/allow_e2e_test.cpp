// The real server in a network namespace of the test's own, with addresses of its own
// (198.51.100.1/24 outside the default allowed networks, 10.9.0.1/24 and fd09::1/64 inside them):
// a sender outside the allowed networks gets nothing and is not registered, datagrams forged from
// the server's own address and port are never answered (also on the v4-mapped wildcard), an IPv6
// datagram forged on the wire from a v4-mapped source is neither answered nor stored, two servers
// fed one forged datagram of each reply form stop within three datagrams, and the summary line
// tells what was ignored. Each test skips when it cannot have a namespace of its own (it needs
// root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/exposition.h"
#include "common/own_network.h"
#include "common/server_process.h"
#include "common/test_needs.h"
#include "common/udp_peer.h"
#include "common/wire_frame.h"
#include "protocol/protocol.h"

namespace ledger::testing {
namespace {

constexpr const char* kInside = "10.9.0.1";
constexpr const char* kOutside = "198.51.100.1";
// The server's IPv6 address on the veth pair (fc00::/7: inside `local`), and the end of the
// pair a forger's frames go out of, to arrive at the server's end as from the wire.
constexpr const char* kInsideV6 = "fd09::1";
constexpr const char* kServerLink = "ledger0";
constexpr const char* kWireLink = "ledger1";

// The test's own network namespace (own_network.h) with the two addresses on a veth pair (or on
// the loopback where veth is missing), and with veth the IPv6 address on the server's end (no
// duplicate detection, so that it is usable at once).
class TestNetwork {
 public:
  TestNetwork() {
    if (!own_.ready()) return;
    const std::string on = std::string("ip addr add ") + kOutside + "/24 dev $D && ip addr add " +
                           kInside + "/24 dev $D";
    const std::string command =
        "{ { ip link add ledger0 type veth peer name ledger1 && ip link set ledger0 up && "
        "ip link set ledger1 up && D=ledger0 && " +
        on + "; } || { D=lo && " + on + "; }; } >/dev/null 2>&1";
    addressed_ = std::system(command.c_str()) == 0;
    const std::string v6 = std::string("ip -6 addr add ") + kInsideV6 + "/64 dev " + kServerLink +
                           " nodad >/dev/null 2>&1";
    wire_ = addressed_ && std::system(v6.c_str()) == 0;
  }
  bool ready() const { return own_.ready() && addressed_; }
  // The veth pair, with kInsideV6 on the server's end.
  bool wire() const { return ready() && wire_; }

 private:
  OwnNetwork own_;
  bool addressed_ = false;
  bool wire_ = false;
};

sockaddr_in v4Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A UDP peer (common/udp_peer.h) bound to `ip` (port 0: one the system picks), sending to any
// address and waiting two seconds for a datagram unless told otherwise.
class Peer {
 public:
  explicit Peer(const char* ip, int port = 0) : socket_(test_common::SocketAddress::of(ip, port)) {}

  void sendTo(const char* ip, int port, const std::string& payload) const {
    ASSERT_TRUE(socket_.sendTo(test_common::SocketAddress::of(ip, port), payload)) << payload;
  }
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s) const {
    return socket_.receive(timeout);
  }
  int port() const { return socket_.port(); }
  std::string text() const { return socket_.addressText(); }

 private:
  test_common::UdpPeer socket_;
};

// Sends one UDP datagram over IPv4 with any source address and port, through a raw socket.
void forgeV4(const char* fromIp, int fromPort, const char* toIp, int toPort,
             const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<std::uint16_t>(packet.size() + payload.size()));
  ::inet_pton(AF_INET, fromIp, &ip.saddr);
  ::inet_pton(AF_INET, toIp, &ip.daddr);
  udphdr udp{};
  udp.source = htons(static_cast<std::uint16_t>(fromPort));
  udp.dest = htons(static_cast<std::uint16_t>(toPort));
  udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
  udp.check = 0;  // none, as IPv4 allows
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  packet += payload;
  const sockaddr_in to = v4Address(toIp, toPort);
  const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(packet.size())) << std::strerror(errno);
}

// The same over IPv6 from ::1 to ::1; the system fills in the checksum IPv6 requires.
void forgeV6Loopback(int fromPort, int toPort, const std::string& payload) {
  const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int offset = 6;  // of the checksum in the UDP header
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset), 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
  udphdr udp{};
  udp.source = htons(static_cast<std::uint16_t>(fromPort));
  udp.dest = htons(static_cast<std::uint16_t>(toPort));
  udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
  std::string packet(sizeof udp, '\0');
  std::memcpy(packet.data(), &udp, sizeof udp);
  packet += payload;
  const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
  ::close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(packet.size())) << std::strerror(errno);
}

// A free port on `ip` in the test's namespace.
int freePortOn(const char* ip) { return Peer(ip).port(); }

std::string ignoredLine(int outside, int own, int replies, const std::string& last) {
  return "Ignored " + std::to_string(outside + own + replies) + " datagrams (" +
         std::to_string(outside) + " from outside the allowed networks, " + std::to_string(own) +
         " from this server's own address, " + std::to_string(replies) +
         " replies), the last from " + last;
}

// A server in its own directory, with the console lines read so far.
struct Ledger {
  Ledger(const std::string& host, int port, std::vector<std::string> extra = {}) : port(port) {
    std::vector<std::string> args{"-h", host, "-p", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<ServerProcess>(dir, args);
    listening =
        process->nextLine() == "UDP Server listening on " + host + ":" + std::to_string(port);
  }

  // Reads the lines written so far (the server writes a batch's lines before its replies, so
  // after a reply every line of its batch is there).
  void read() {
    while (const auto line = process->nextLine(100ms)) lines.push_back(*line);
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> matching(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  TempDir dir;
  int port;
  std::unique_ptr<ServerProcess> process;
  bool listening = false;
  std::vector<std::string> lines;
};

class AllowedNetworksServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = lacksProgram("ip")) GTEST_SKIP() << *reason;
    if (!network_.ready()) {
      GTEST_SKIP() << "no network namespace of its own with its addresses (needs root and ip)";
    }
  }
  TestNetwork network_;
};

// Outside the default networks: no reply to any form (an oversized datagram not even a line),
// no notice of a later insertion, and one summary line for them all.
TEST_F(AllowedNetworksServer, ASenderOutsideGetsNothingAndIsNotRegistered) {
  Ledger server(kInside, freePortOn(kInside));
  ASSERT_TRUE(server.listening);
  Peer outsider(kOutside);
  Peer insider(kInside);
  // Held back together so that they are one batch, told in one summary line.
  ASSERT_TRUE(server.process->pause());
  for (const std::string request : {"version", "colour=red", "/help", "colour"}) {
    outsider.sendTo(kInside, server.port, request);
  }
  outsider.sendTo(kInside, server.port, std::string(4097, 'x'));
  server.process->resume();
  insider.sendTo(kInside, server.port, "colour=blue");
  EXPECT_EQ(insider.receive(), "INSERTED VALUE 'blue'");
  insider.sendTo(kInside, server.port, "colour");
  EXPECT_EQ(insider.receive(), "colour=blue");       // the outsider's insertion never happened
  EXPECT_EQ(outsider.receive(200ms), std::nullopt);  // no reply and no set notice
  // More of them within the minute: counted for the next line, which is not yet due.
  outsider.sendTo(kInside, server.port, "version");
  insider.sendTo(kInside, server.port, "version");
  EXPECT_EQ(insider.receive(), std::string(kVersionReply));
  EXPECT_EQ(outsider.receive(100ms), std::nullopt);

  server.read();
  EXPECT_EQ(server.matching("Ignored "),
            std::vector<std::string>{ignoredLine(5, 0, 0, outsider.text())});
  // The summary is the only line that names the outsider.
  EXPECT_EQ(server.matching(kOutside).size(), 1u);
  EXPECT_EQ(server.count("Failed to read"), 0);
  EXPECT_EQ(readFile(server.dir.file("log.txt")).find(kOutside),
            readFile(server.dir.file("log.txt")).rfind(kOutside));
}

TEST_F(AllowedNetworksServer, TheSameSenderAllowedThroughTheOptionIsServed) {
  Ledger server(kInside, freePortOn(kInside), {"-a", "local,198.51.100.0/24"});
  ASSERT_TRUE(server.listening);
  Peer outsider(kOutside);
  Peer insider(kInside);
  outsider.sendTo(kInside, server.port, "version");
  EXPECT_EQ(outsider.receive(), std::string(kVersionReply));
  insider.sendTo(kInside, server.port, "colour=blue");
  EXPECT_EQ(insider.receive(), "INSERTED VALUE 'blue'");
  EXPECT_EQ(outsider.receive(), std::string(kInside) + " set value for colour");
  server.read();
  EXPECT_EQ(server.count("Ignored "), 0);
  EXPECT_EQ(server.count("New client connected: " + outsider.text()), 1);
}

// A datagram forged from the server's own address and port: not answered, nobody registered,
// no loop: the log grows by the summary line alone.
TEST_F(AllowedNetworksServer, ADatagramFromItsOwnAddressIsNotAnswered) {
  Ledger server(kInside, freePortOn(kInside));
  ASSERT_TRUE(server.listening);
  const std::string own = std::string(kInside) + ":" + std::to_string(server.port);
  ASSERT_TRUE(server.process->pause());
  forgeV4(kInside, server.port, kInside, server.port, "version");
  forgeV4(kInside, server.port, kInside, server.port, "colour=red");
  server.process->resume();
  Peer insider(kInside);
  // Two batches at least after the forged ones: the second writes the summary if the first
  // had them too.
  insider.sendTo(kInside, server.port, "colour");
  EXPECT_EQ(insider.receive(), "ERROR: Query 'colour' not found.");
  insider.sendTo(kInside, server.port, "version");
  EXPECT_EQ(insider.receive(), std::string(kVersionReply));
  server.read();
  EXPECT_EQ(server.matching(own), std::vector<std::string>{ignoredLine(0, 2, 0, own)});
  EXPECT_EQ(server.lines.size(), 6u) << "the summary and the insider's five lines";
}

// On every address the destination of each datagram tells the server's own address: datagrams
// from an address to itself, IPv4 and IPv6, are ignored. One from another address of this
// machine at the server's port is answered once, and that reply, from the address to itself, is
// ignored: no loop. The v4-mapped wildcard is every IPv4 address, screened as 0.0.0.0.
TEST_F(AllowedNetworksServer, OnEveryAddressADatagramFromItselfIsNotAnswered) {
  for (const char* host : {"", "0.0.0.0", "::ffff:0.0.0.0"}) {
    SCOPED_TRACE(std::string("-h '") + host + "'");
    const int port = freePortOn("0.0.0.0");
    Ledger server(host, port);
    ASSERT_TRUE(server.listening);
    const bool v6 = *host == '\0';
    const std::string loopback = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(server.process->pause());
    forgeV4(kInside, port, kInside, port, "version");
    if (v6) forgeV6Loopback(port, port, "version");
    forgeV4("127.0.0.1", port, kInside, port, "version");
    server.process->resume();
    Peer insider(kInside);
    for (int i = 0; i < 2; ++i) {
      insider.sendTo(kInside, port, "version");
      EXPECT_EQ(insider.receive(), std::string(kVersionReply));
    }
    server.read();
    // The summary came at the start of the next batch; the reply to the last forged one, which
    // came back to the server before the insider's second request, waits for the next line.
    const std::string last =
        v6 ? "[::1]:" + std::to_string(port) : std::string(kInside) + ":" + std::to_string(port);
    EXPECT_EQ(server.matching("Ignored "),
              std::vector<std::string>{ignoredLine(0, v6 ? 2 : 1, 0, last)});
    EXPECT_EQ(server.matching("Received message from " + loopback),
              std::vector<std::string>{"Received message from " + loopback + ": version"});
    EXPECT_EQ(server.count("Received message from "), 3);
  }
}

// The metrics file `path`, read until `sample` has `value` (bounded); whether it came to.
bool waitForSample(const std::string& path, const std::string& sample, double value) {
  for (int i = 0; i < 60; ++i) {
    std::string why;
    const auto parsed = parseExposition(readFile(path), why);
    if (parsed && parsed->samples.contains(sample) && parsed->samples.at(sample) == value) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Sends one UDP datagram over IPv6 as a frame from the wire: out of the far end of the veth
// pair, to the Ethernet address of the server's end.
void injectFromWire(const char* fromIp, int fromPort, const char* toIp, int toPort,
                    const std::string& payload) {
  const auto serverMac = hardwareAddress(kServerLink);
  const auto wireMac = hardwareAddress(kWireLink);
  ASSERT_TRUE(serverMac && wireMac);
  const std::string frame =
      udp6Frame({*serverMac, *wireMac, fromIp, static_cast<std::uint16_t>(fromPort), toIp,
                 static_cast<std::uint16_t>(toPort), payload});
  ASSERT_FALSE(frame.empty());
  const std::string failed = sendFrame(kWireLink, frame);
  ASSERT_TRUE(failed.empty()) << failed;
}

// An IPv6 datagram from the wire whose source is v4-mapped (::ffff:127.0.0.1, which `local`
// allows once folded to IPv4) reaches a socket on every address (dual-stack) or on the veth's
// IPv6 address: it gets no reply at the loopback address it names, is not stored, does not make
// that address a client (so no set notice goes there), and is counted as from outside. A
// datagram from a native IPv6 address on the same wire, in the same way, is served: the frames
// do reach the server.
TEST_F(AllowedNetworksServer, AMappedSourceForgedOverIpv6IsNeitherAnsweredNorStored) {
  if (!network_.wire()) GTEST_SKIP() << "no veth pair with an IPv6 address in the namespace";
  for (const char* host : {"", "::", kInsideV6}) {
    SCOPED_TRACE(std::string("-h '") + host + "'");
    const int port = freePortOn("::");
    TempDir metricsDir;
    const std::string metrics = metricsDir.file("metrics.prom");
    Ledger server(host, port, {"-s", metrics});
    ASSERT_TRUE(server.listening);
    // What the forged source names: a local-only service on the loopback.
    Peer victim("127.0.0.1");
    const std::string victimText = victim.text();
    injectFromWire("::ffff:127.0.0.1", victim.port(), kInsideV6, port, "planted=by the forger");
    injectFromWire("fd09::2", 40000, kInsideV6, port, "wire=reached the server");
    EXPECT_TRUE(waitForSample(
        metrics, "tessaline_ledger_ignored_datagrams_total{reason=\"outside_networks\"}", 1))
        << readFile(metrics);

    Peer client(kInsideV6);
    std::optional<std::string> control;
    for (int i = 0; i < 30 && control != "wire=reached the server"; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      client.sendTo(kInsideV6, port, "wire");
      control = client.receive();
    }
    EXPECT_EQ(control, "wire=reached the server");
    client.sendTo(kInsideV6, port, "planted");
    EXPECT_EQ(client.receive(), "ERROR: Query 'planted' not found.");
    client.sendTo(kInsideV6, port, "colour=blue");  // a set notice to every client known
    EXPECT_EQ(client.receive(), "INSERTED VALUE 'blue'");

    server.read();
    EXPECT_EQ(server.matching(victimText),
              std::vector<std::string>{ignoredLine(1, 0, 0, victimText)});
    EXPECT_EQ(server.count("New client connected: [fd09::2]:40000"), 1);
    // The loopback address got nothing: on a dual-stack socket it asks for the version, and the
    // version is the first datagram it has (a reply or notice sent it before would come first).
    if (*host == '\0' || std::string(host) == "::") {
      victim.sendTo("127.0.0.1", port, "version");
      EXPECT_EQ(victim.receive(), std::string(kVersionReply));
    } else {
      EXPECT_EQ(victim.receive(200ms), std::nullopt);
    }
  }
}

// Two servers, A and B, and one datagram forged from B to A: whatever A answers, B's answer
// and A's next end the exchange within three datagrams, the last one ignored as a reply.
TEST_F(AllowedNetworksServer, TwoServersStopWithinThreeDatagramsOfEachReplyForm) {
  const struct {
    const char* name;
    std::string starter;  // forged from B to A
    std::string atA;      // inserted at A first, if not empty
    std::string atB;      // inserted at B first, if not empty
    int datagrams;        // what the starter causes between them
  } cases[] = {
      {"help page", "/help", "", "", 2},              // B inserts it, A ignores the ack
      {"version text", "version", "", "", 2},         // B does not find it
      {"version refusal", "version=2", "", "", 2},    // B does not find it
      {"not found", "missing", "", "", 1},            // B ignores it
      {"key=value", "colour", "colour=blue", "", 2},  // B inserts it, A ignores the ack
      {"inserted", "colour=green", "", "", 1},        // B ignores it
      // B holds the version text as a key: it answers key=value, A inserts, B ignores the ack.
      {"version text, a key at B", "version", "", std::string(kVersionReply) + "=1", 3},
      {"refusal, a key at B", "version=2", "", std::string(kVersionRefusal) + "=1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger a(kInside, freePortOn(kInside));
    Ledger b("127.0.0.1", freePortOn("127.0.0.1"));
    ASSERT_TRUE(a.listening && b.listening);
    const std::string aText = std::string(kInside) + ":" + std::to_string(a.port);
    const std::string bText = "127.0.0.1:" + std::to_string(b.port);
    Peer setup("127.0.0.2");
    const auto insert = [&](const char* ip, int port, const std::string& request) {
      if (request.empty()) return;
      setup.sendTo(ip, port, request);
      ASSERT_TRUE(setup.receive());
    };
    insert(kInside, a.port, c.atA);
    insert("127.0.0.1", b.port, c.atB);
    forgeV4("127.0.0.1", b.port, kInside, a.port, c.starter);
    // The side that gets the last datagram tells it in its summary; ask until it has.
    Ledger& last = c.datagrams % 2 == 1 ? b : a;
    Peer probe("127.0.0.3");
    for (int i = 0; i < 30 && last.count("Ignored ") == 0; ++i) {
      probe.sendTo(&last == &a ? kInside : "127.0.0.1", last.port, "version");
      ASSERT_TRUE(probe.receive());
      last.read();
    }
    a.read();
    b.read();
    const int handled =
        a.count("Received message from " + bText) + b.count("Received message from " + aText);
    const auto told = last.matching("Ignored ");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], ignoredLine(0, 0, 1, &last == &a ? bText : aText));
    // Caused by the starter: every datagram handled after it, and the one ignored.
    const int caused = handled - 1 + 1;
    EXPECT_EQ(caused, c.datagrams);
  }
}

TEST(ServerStart, BadAllowedNetworksAreRefusedBeforeTheLogIsTouched) {
  for (const char* value : {"", "10.0.0.0/33", "10.0.0.1/8", "2001:db8::/129", "locals", "local,",
                            "fe80::1%eth0/64", "10.0.0.0/8 "}) {
    TempDir dir;
    {
      std::FILE* old = std::fopen(dir.file("log.txt").c_str(), "w");
      std::fputs("kept\n", old);
      std::fclose(old);
    }
    ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0", "-a", value});
    EXPECT_EQ(server.waitExit(), 2) << value;
    const std::string error = server.drainStderr(500ms);
    EXPECT_EQ(
        error.rfind(std::string("tessaline_ledger: invalid value '") + value + "' for -a: ", 0), 0u)
        << error;
    EXPECT_EQ(error.back(), '\n');
    EXPECT_EQ(readFile(dir.file("log.txt")), "kept\n");
  }
}

}  // namespace
}  // namespace ledger::testing
