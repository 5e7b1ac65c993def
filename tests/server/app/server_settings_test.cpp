// The server's settings as main gets them: every option's last value turned into its type, the
// defaults where an option is absent, and which bad value is reported when several are, in the
// order the server has always checked them (-m, -l, -a, -b, -r, -k, then -t), with the exact text
// main prints after "tessaline_ledger: ".
#include "app/server_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/smallest_store_bound.h"
#include "store/record_store.h"

namespace ledger {
namespace {

constexpr std::uint64_t kUsable = 200ull << 20;

// Defaults with a fixed memory figure and CPU count, counting how often each is asked for.
struct FakeMachine {
  std::uint64_t usable = kUsable;
  std::size_t cpus = 6;
  int memoryAsked = 0;
  int cpusAsked = 0;
  SettingsDefaults defaults() {
    return {"10.1.2.3",
            [this] {
              ++memoryAsked;
              return usable;
            },
            [this] {
              ++cpusAsked;
              return cpus;
            }};
  }
};

std::string joined(const std::vector<const char*>& args) {
  std::string text;
  for (const char* a : args) text += std::string(a) + " ";
  return text;
}

TEST(ServerSettings, AbsentOptionsGiveTheDefaults) {
  FakeMachine machine;
  const auto settings = parseServerSettings(std::vector<const char*>{"srv"}, machine.defaults());
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->hostname, "10.1.2.3");
  EXPECT_EQ(settings->port, "2001");
  EXPECT_EQ(settings->journal, "");
  EXPECT_EQ(settings->metrics, "");
  EXPECT_TRUE(settings->noArguments);
  EXPECT_EQ(settings->maxClients, kDefaultMaxClients);
  EXPECT_EQ(settings->logDetail, LogDetail::all);
  EXPECT_FALSE(settings->allowed.allowsAll());
  EXPECT_EQ(settings->allowed.prefixes().size(), AllowedNetworks::local().prefixes().size());
  EXPECT_EQ(settings->storeBound, kUsable / 4 * 3);
  EXPECT_EQ(settings->logRotation.size, 0u);
  EXPECT_EQ(settings->logRotation.keep, 4u);
  EXPECT_EQ(settings->threads, 1u);
  EXPECT_EQ(machine.memoryAsked, 1);
  EXPECT_EQ(machine.cpusAsked, 0);
}

TEST(ServerSettings, EveryOptionBecomesItsValue) {
  FakeMachine machine;
  const std::vector<const char*> args{"srv", "-h",     "::1", "-p", "3000", "-j",     "r.journal",
                                      "-s",  "m.prom", "-m",  "12", "-l",   "events", "-a",
                                      "any", "-b",     "64M", "-r", "1K",   "-k",     "7",
                                      "-m",  "13",     "-t",  "3"};
  const auto settings = parseServerSettings(args, machine.defaults());
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->hostname, "::1");
  EXPECT_EQ(settings->port, "3000");
  EXPECT_EQ(settings->journal, "r.journal");
  EXPECT_EQ(settings->metrics, "m.prom");
  EXPECT_FALSE(settings->noArguments);
  EXPECT_EQ(settings->maxClients, 13u);
  EXPECT_EQ(settings->logDetail, LogDetail::events);
  EXPECT_TRUE(settings->allowed.allowsAll());
  EXPECT_EQ(settings->storeBound, 64ull << 20);
  EXPECT_EQ(settings->logRotation.size, 1024u);
  EXPECT_EQ(settings->logRotation.keep, 7u);
  EXPECT_EQ(settings->threads, 3u);
  EXPECT_EQ(machine.memoryAsked, 0);
}

// A count is taken as given within 1 to 1024; "auto" is the CPUs the process may run on, asked
// of the machine only then and held to that range; anything else is refused, the machine not
// asked either.
TEST(ServerSettings, ThreadsFromTheOptionOrTheCpus) {
  const std::string want = ": want a whole number of threads from 1 to 1024, or auto";
  const struct {
    std::vector<const char*> args;
    std::size_t cpus;
    std::size_t threads;  // 0: refused
    int cpusAsked;
  } cases[] = {
      {{"srv"}, 8, 1, 0},
      {{"srv", "-t", "1"}, 8, 1, 0},
      {{"srv", "-t", "4"}, 8, 4, 0},
      {{"srv", "-t", "1024"}, 8, 1024, 0},
      {{"srv", "-t", "016"}, 8, 16, 0},
      {{"srv", "-t", "auto"}, 1, 1, 1},
      {{"srv", "-t", "auto"}, 8, 8, 1},
      {{"srv", "-t", "auto"}, 1024, 1024, 1},
      {{"srv", "-t", "auto"}, 4096, 1024, 1},
      {{"srv", "-t", "auto"}, 0, 1, 1},
      {{"srv", "-t", "auto", "-t", "2"}, 8, 2, 0},
      {{"srv", "-t", "x", "-t", "auto"}, 8, 8, 1},
      {{"srv", "-t", "0"}, 8, 0, 0},
      {{"srv", "-t", "1025"}, 8, 0, 0},
      {{"srv", "-t", "-1"}, 8, 0, 0},
      {{"srv", "-t", "x"}, 8, 0, 0},
      {{"srv", "-t", "4x"}, 8, 0, 0},
      {{"srv", "-t", ""}, 8, 0, 0},
      {{"srv", "-t", "AUTO"}, 8, 0, 0},
      {{"srv", "-t", "auto "}, 8, 0, 0},
      {{"srv", "-t", "99999999999999999999999"}, 8, 0, 0},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.cpus = c.cpus;
    const auto settings = parseServerSettings(c.args, machine.defaults());
    EXPECT_EQ(machine.cpusAsked, c.cpusAsked) << joined(c.args) << c.cpus;
    if (c.threads != 0) {
      ASSERT_TRUE(settings) << joined(c.args) << settings.error().text;
      EXPECT_EQ(settings->threads, c.threads) << joined(c.args) << c.cpus;
      continue;
    }
    ASSERT_FALSE(settings) << joined(c.args);
    EXPECT_EQ(settings.error().text,
              "invalid value '" + std::string(c.args.back()) + "' for -t" + want);
  }
}

// The machine's memory is read only when -b leaves the bound to it, and "-b 0" is no bound.
TEST(ServerSettings, StoreBoundFromTheOptionOrTheMachine) {
  const struct {
    std::vector<const char*> args;
    std::uint64_t bound;
    int memoryAsked;
  } cases[] = {
      {{"srv", "-b", "1G"}, 1ull << 30, 0},
      {{"srv", "-b", "0"}, RecordStore::kNoBound, 0},
      {{"srv", "-b", "18446744073709551615"}, UINT64_MAX, 0},
      {{"srv", "-b", ""}, kUsable / 4 * 3, 1},
      {{"srv", "-b", "1G", "-b", ""}, kUsable / 4 * 3, 1},
      {{"srv", "-b", "x", "-b", "4M"}, 4ull << 20, 0},
      {{"srv", "-a", "10.0.0.0/8"}, kUsable / 4 * 3, 1},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    const auto settings = parseServerSettings(c.args, machine.defaults());
    ASSERT_TRUE(settings) << joined(c.args) << settings.error().text;
    EXPECT_EQ(settings->storeBound, c.bound) << joined(c.args);
    EXPECT_EQ(machine.memoryAsked, c.memoryAsked) << joined(c.args);
  }
}

// A bound, given or the default, below what the empty store needs to take the longest record is
// refused as a bad -b naming the smallest; at it and above it is the bound, and 0 stays none.
TEST(ServerSettings, ABoundTooSmallForOneRecordIsRefused) {
  const std::uint64_t smallest = smallestStoreBound();
  const std::string want = "want at least " + storeBoundText(smallest) +
                           ", room for the empty store and one record of the longest request, or "
                           "0 for none";
  const auto tooSmall = [&](const std::string& value) {
    return "invalid value '" + value + "' for -b: " + want;
  };
  const std::string kibi = std::to_string((smallest + 1023) / 1024);
  const std::string belowKibi = std::to_string((smallest + 1023) / 1024 - 1) + "K";
  const std::string justBelow = std::to_string(smallest - 1);
  const std::string exactly = std::to_string(smallest);
  const std::string justAbove = std::to_string(smallest + 1);
  const struct {
    std::string value;
    std::uint64_t bound;  // 0: refused
  } given[] = {
      {"1", 0},
      {"512K", 0},
      {belowKibi, 0},
      {justBelow, 0},
      {exactly, smallest},
      {justAbove, smallest + 1},
      {kibi + "K", std::stoull(kibi) * 1024},
      {"1M", 1ull << 20},
      {"0", RecordStore::kNoBound},
  };
  for (const auto& c : given) {
    FakeMachine machine;
    const auto settings = parseServerSettings(
        std::vector<const char*>{"srv", "-b", c.value.c_str()}, machine.defaults());
    EXPECT_EQ(machine.memoryAsked, 0) << c.value;
    if (c.bound != 0) {
      ASSERT_TRUE(settings) << c.value << " " << settings.error().text;
      EXPECT_EQ(settings->storeBound, c.bound) << c.value;
      continue;
    }
    ASSERT_FALSE(settings) << c.value;
    EXPECT_EQ(settings.error().text, tooSmall(c.value));
  }

  // The default: three quarters of the usable memory, which a machine just too small leaves
  // below the smallest.
  const std::uint64_t enough = (smallest + 2) / 3 * 4;  // its three quarters reach the smallest
  const struct {
    std::uint64_t usable;
    bool taken;
  } defaults[] = {{0, false}, {1u << 20, true}, {enough - 4, false}, {enough, true}};
  for (const auto& c : defaults) {
    FakeMachine machine;
    machine.usable = c.usable;
    const auto settings = parseServerSettings(std::vector<const char*>{"srv"}, machine.defaults());
    EXPECT_EQ(machine.memoryAsked, 1) << c.usable;
    if (c.taken) {
      ASSERT_TRUE(settings) << c.usable << " " << settings.error().text;
      EXPECT_EQ(settings->storeBound, c.usable / 4 * 3);
      EXPECT_GE(settings->storeBound, smallest);
      continue;
    }
    ASSERT_FALSE(settings) << c.usable;
    EXPECT_EQ(settings.error().text,
              "no default for -b: three quarters of the usable memory is " +
                  std::to_string(c.usable / 4 * 3) + " bytes, below the " +
                  storeBoundText(smallest) +
                  " the empty store and one record of the longest request need; give -b a "
                  "bound, or 0 for none")
        << c.usable;
  }
}

// One bad value: its error. Several: the first in the order of the checks, whatever their order
// on the command line, and the machine is not asked once a value before -b (or -t) is refused.
TEST(ServerSettings, TheFirstBadValueInTheOrderOfTheChecksIsReported) {
  const std::string size =
      ": want a size in bytes, with K, M, G or T for powers of 1024, or 0 for none";
  const struct {
    std::vector<const char*> args;
    std::string error;
    int memoryAsked;
  } cases[] = {
      {{"srv", "-m", "0"},
       "invalid value '0' for -m: want a whole number of clients from 1 to 1000000",
       0},
      {{"srv", "-l", "some"}, "invalid value 'some' for -l: want all or events", 0},
      {{"srv", "-a", "10.0.0.0/33"}, "", 0},
      {{"srv", "-b", "12Q"}, "invalid value '12Q' for -b" + size, 0},
      {{"srv", "-r", ""}, "invalid value '' for -r" + size, 1},
      {{"srv", "-k", "1000"},
       "invalid value '1000' for -k: want a whole number of old log files from 1 to 999",
       1},
      {{"srv", "-k", "x", "-r", "y", "-b", "z", "-a", "", "-l", "x", "-m", "x"},
       "invalid value 'x' for -m: want a whole number of clients from 1 to 1000000",
       0},
      {{"srv", "-k", "x", "-r", "y", "-b", "z", "-a", "", "-l", "x"},
       "invalid value 'x' for -l: want all or events",
       0},
      {{"srv", "-k", "x", "-r", "y", "-b", "z", "-a", ""}, "", 0},
      {{"srv", "-k", "x", "-r", "y", "-b", "z"}, "invalid value 'z' for -b" + size, 0},
      {{"srv", "-k", "x", "-r", "y"}, "invalid value 'y' for -r" + size, 1},
      {{"srv", "-k", "x", "-r", "y", "-b", "1G"}, "invalid value 'y' for -r" + size, 0},
      {{"srv", "-t", "0", "-k", "x", "-b", "1G"},
       "invalid value 'x' for -k: want a whole number of old log files from 1 to 999",
       0},
      {{"srv", "-t", "0"},
       "invalid value '0' for -t: want a whole number of threads from 1 to 1024, or auto",
       1},
      {{"srv", "-t", "auto", "-k", "x"},
       "invalid value 'x' for -k: want a whole number of old log files from 1 to 999",
       1},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    const auto settings = parseServerSettings(c.args, machine.defaults());
    ASSERT_FALSE(settings) << joined(c.args);
    if (c.error.empty()) {
      // The -a reasons are the allowed networks' own (allowed_networks_test.cpp).
      EXPECT_TRUE(settings.error().text.starts_with("invalid value '")) << settings.error().text;
      EXPECT_NE(settings.error().text.find("' for -a: "), std::string::npos)
          << settings.error().text;
    } else {
      EXPECT_EQ(settings.error().text, c.error) << joined(c.args);
    }
    EXPECT_EQ(machine.memoryAsked, c.memoryAsked) << joined(c.args);
    // -t is checked last and "auto" is never refused: a refusal never needs the CPUs.
    EXPECT_EQ(machine.cpusAsked, 0) << joined(c.args);
  }
}

}  // namespace
}  // namespace ledger
