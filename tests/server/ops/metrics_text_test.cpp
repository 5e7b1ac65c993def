// The metrics text: a whole exposition with every counter of server_counters.h at its value,
// the readings the loop looked up, and the journal's lines only with a journal.
#include "ops/metrics_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exposition.h"
#include "ops/heartbeat.h"

namespace ledger {
namespace {

using testing::parseExposition;

struct CounterRow {
  std::string sample;  // "name{labels}", prefixed
  std::uint64_t value;
};

// Every counter set to a value of its own (its position times 1000 plus 7), so that a sample
// written from the wrong field is caught; the rows say where each should appear.
std::vector<CounterRow> distinctCounters(Counters& counters) {
  std::vector<CounterRow> rows;
  std::uint64_t next = 1;
#define LEDGER_TEST_ROW(field, name, labels, help)                                               \
  counters.field = next * 1000 + 7;                                                              \
  rows.push_back({std::string(kMetricPrefix) + name +                                            \
                      (std::string_view(labels).empty() ? "" : "{" + std::string(labels) + "}"), \
                  counters.field});                                                              \
  ++next;
  LEDGER_COUNTERS(LEDGER_TEST_ROW)
#undef LEDGER_TEST_ROW
  return rows;
}

TEST(MetricsText, EveryCounterAndReadingIsOneSampleWithItsHelpAndType) {
  Counters counters;
  const std::vector<CounterRow> rows = distinctCounters(counters);
  MetricsReadings readings;
  readings.records = 12;
  readings.recordBytes = 345;
  readings.clients = 3;
  readings.kernelDrops = 75372;
  readings.uptimeSeconds = 61.25;
  readings.journal = MetricsReadings::Journal{4096, 2};
  const std::string text = formatMetrics(counters, readings);
  std::string why;
  const auto parsed = parseExposition(text, why);
  ASSERT_TRUE(parsed) << why << "\n" << text;
  for (const CounterRow& row : rows) {
    ASSERT_TRUE(parsed->samples.contains(row.sample)) << row.sample << "\n" << text;
    EXPECT_EQ(parsed->samples.at(row.sample), static_cast<double>(row.value)) << row.sample;
    const std::string name = row.sample.substr(0, row.sample.find('{'));
    EXPECT_EQ(parsed->types.at(name), "counter") << name;
  }
  const std::pair<const char*, double> looked[] = {
      {"tessaline_ledger_records", 12},
      {"tessaline_ledger_record_bytes", 345},
      {"tessaline_ledger_clients", 3},
      {"tessaline_ledger_kernel_dropped_datagrams_total", 75372},
      {"tessaline_ledger_uptime_seconds", 61.25},
      {"tessaline_ledger_journal_bytes", 4096},
      {"tessaline_ledger_journal_compactions_total", 2},
  };
  for (const auto& [name, value] : looked) EXPECT_EQ(parsed->samples.at(name), value) << name;
  EXPECT_EQ(parsed->samples.size(), rows.size() + std::size(looked));
  // One HELP and one TYPE per name, the labelled ones included.
  std::size_t helps = 0;
  for (std::size_t at = text.find("# HELP "); at != std::string::npos;
       at = text.find("# HELP ", at + 1)) {
    ++helps;
  }
  EXPECT_EQ(helps, parsed->types.size());
  for (const auto& [name, type] : parsed->types) {
    EXPECT_TRUE(name.starts_with(kMetricPrefix)) << name;
  }
}

TEST(MetricsText, WithoutAJournalOrADropCountTheirSamplesAreLeftOut) {
  const std::string text = formatMetrics(Counters{}, MetricsReadings{});
  std::string why;
  const auto parsed = parseExposition(text, why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_FALSE(parsed->samples.contains("tessaline_ledger_journal_bytes"));
  EXPECT_FALSE(parsed->samples.contains("tessaline_ledger_kernel_dropped_datagrams_total"));
  EXPECT_EQ(parsed->samples.at("tessaline_ledger_requests_total{form=\"retrieval\"}"), 0);
}

// The parser the end-to-end tests trust must refuse what a torn or damaged file would show.
TEST(MetricsText, TheTestsParserRefusesPartialFiles) {
  const std::string whole = formatMetrics(Counters{}, MetricsReadings{});
  std::string why;
  ASSERT_TRUE(parseExposition(whole, why)) << why;
  // A cut at a line end leaves a shorter whole file: the end-to-end tests look for every name.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    if (cut > 0 && whole[cut - 1] == '\n') continue;
    EXPECT_FALSE(parseExposition(whole.substr(0, cut), why)) << "cut at " << cut;
  }
  EXPECT_FALSE(parseExposition("tessaline_ledger_records 1\n", why));
  EXPECT_FALSE(parseExposition("# HELP a b\n# TYPE a gauge\na x\n", why));
}

TEST(Heartbeat, StatusLineAndRequestRate) {
  EXPECT_EQ(statusText(12, 3, 250), "STATUS=12 records, 3 clients, 250 requests/s");
  using std::chrono::milliseconds;
  const struct {
    std::uint64_t then, now;
    MonotonicTime elapsed;
    std::uint64_t rate;
  } cases[] = {
      {0, 0, milliseconds(1000), 0},     {100, 350, milliseconds(1000), 250},
      {0, 300, milliseconds(1500), 200}, {0, 1, milliseconds(3000), 0},
      {0, 2, milliseconds(3000), 1},     {5, 7, milliseconds(0), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestRate(c.then, c.now, c.elapsed), c.rate)
        << c.then << " " << c.now << " " << c.elapsed.count();
  }
}

}  // namespace
}  // namespace ledger
