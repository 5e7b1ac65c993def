// From the command line's host and port to a bindable address: the text, its split, the port
// and the host resolution, and the texts of their failures.
#include "net/listen_address.h"

#include <gtest/gtest.h>

namespace ledger {
namespace {

// listeningText adds brackets to any host that holds a colon, without checking it. An already
// bracketed host gets a second pair, and empty or flag-like texts pass through as they are.
TEST(ListenAddress, HostsWithAColonAreBracketed) {
  EXPECT_EQ(listeningText("127.0.0.1", "2001"), "127.0.0.1:2001");
  EXPECT_EQ(listeningText("::1", "2001"), "[::1]:2001");
  EXPECT_EQ(listeningText("[::1]", "2001"), "[[::1]]:2001");
  EXPECT_EQ(listeningText("", ""), ":");
  EXPECT_EQ(listeningText("-p", "3000"), "-p:3000");
}

// splitHostPort only splits the text; the host and port are checked later. So an empty host, an
// empty port and a host such as "-p" are accepted here, and a zone suffix stays part of the host.
TEST(ListenAddress, SplitHostPort) {
  const struct {
    std::string_view text;
    std::string_view host;
    std::string_view port;
  } good[] = {
      {"127.0.0.1:2001", "127.0.0.1", "2001"},
      {"[::1]:2001", "::1", "2001"},
      {":2001", "", "2001"},
      {"host:", "host", ""},
      {"[fe80::1%lo]:7", "fe80::1%lo", "7"},
      {"-p:3000", "-p", "3000"},
  };
  for (const auto& c : good) {
    const auto parts = splitHostPort(c.text);
    ASSERT_TRUE(parts) << c.text << ": " << parts.error().text;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
  }
  // Each error text quotes the whole input after "address". An unbracketed host with several
  // colons is refused rather than guessed at, and so is a bracket anywhere but around the host.
  const struct {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {"nocolon", "address nocolon: missing port"},
      {"::1:2001", "address ::1:2001: too many colons"},
      {"[[::1]]:2001", "address [[::1]]:2001: unexpected '[' or ']'"},
      {"[::1:2001", "address [::1:2001: missing ']'"},
      {"a]:1", "address a]:1: unexpected '[' or ']'"},
  };
  for (const auto& c : bad) {
    const auto parts = splitHostPort(c.text);
    ASSERT_FALSE(parts) << c.text;
    EXPECT_EQ(parts.error().text, c.error);
  }
}

// resolvePort accepts one leading '+', and "-0" as zero, but no other sign, no whitespace and no
// trailing characters. Numbers past 65535 fail, even one too large for any integer type. A text
// that is not a number is looked up as a service name.
TEST(ListenAddress, PortNumbersAndUnknownNames) {
  const struct {
    std::string_view text;
    int port;  // -1: fails
  } cases[] = {
      {"2001", 2001},
      {"+2001", 2001},
      {"0", 0},
      {"", 0},  // the system picks the port
      {"65535", 65535},
      {"65536", -1},
      {"-1", -1},
      {"-0", 0},
      {"99999999999999999999", -1},
      {"2001x", -1},
      {" 2001", -1},
      {"no-such-service-here", -1},
  };
  for (const auto& c : cases) {
    const auto port = resolvePort(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(port) << c.text;
    } else {
      ASSERT_TRUE(port) << c.text << ": " << port.error().text;
      EXPECT_EQ(*port, c.port) << c.text;
    }
  }
  // An out-of-range number fails with the same "address ..." wording that splitHostPort uses.
  EXPECT_EQ(resolvePort("70000").error().text, "address 70000: invalid port");
}

// Names are looked up in the services table, /etc/services, which Debian's
// netbase provides (README's set-up line installs it, the package depends on it).
TEST(ListenAddress, ServiceNamesComeFromTheServicesTable) {
  const auto port = resolvePort("domain");
  // The message names the likely cause, so a missing services table can be told apart from a
  // lookup fault.
  ASSERT_TRUE(port) << port.error().text << " (is /etc/services missing? Debian package netbase)";
  EXPECT_EQ(*port, 53);
}

// The empty host resolves to the IPv6 wildcard and sets anyHost. A numeric zone index is written
// back as the interface's name, and a '+' port comes back without its sign.
TEST(ListenAddress, ResolvesNumericHostsNamesAndTheEmptyHost) {
  const struct {
    std::string_view text;
    std::string_view address;
    bool anyHost;
  } cases[] = {
      {"127.0.0.1:2001", "127.0.0.1:2001", false},
      {"[::1]:+2001", "[::1]:2001", false},
      {"[fe80::1%lo]:7", "[fe80::1%lo]:7", false},
      {"[fe80::1%1]:7", "[fe80::1%lo]:7", false},
      {"localhost:9", "127.0.0.1:9", false},
      {":2001", "[::]:2001", true},
      {":", "[::]:0", true},
  };
  // Results are compared through addressText, so these expectations also depend on that text
  // format.
  for (const auto& c : cases) {
    const auto resolved = resolveUdpAddress(c.text);
    ASSERT_TRUE(resolved) << c.text << ": " << resolved.error().text;
    EXPECT_EQ(addressText(resolved->endpoint), c.address) << c.text;
    EXPECT_EQ(resolved->anyHost, c.anyHost) << c.text;
  }
}

// Failures come from the split, the port or the host lookup, and every one must be a non-empty
// single line, fit to log as one.
TEST(ListenAddress, ResolutionFailures) {
  for (const std::string_view text :
       {"[[::1]]:2001", "-p:3000", "127.0.0.1:65536", "127.0.0.1:-5", "[fe80::1%nosuchif0]:7",
        "[::1%]:7", "127.0.0.1:nosuchservice"}) {
    const auto resolved = resolveUdpAddress(text);
    ASSERT_FALSE(resolved) << text;
    EXPECT_FALSE(resolved.error().text.empty());
    EXPECT_EQ(resolved.error().text.find('\n'), std::string::npos) << text;
  }
  // A flag-like host passes the split and fails only in the host lookup, whose message starts with
  // "lookup -p: ".
  EXPECT_EQ(resolveUdpAddress("-p:3000").error().text.rfind("lookup -p: ", 0), 0u);
}

}  // namespace
}  // namespace ledger
