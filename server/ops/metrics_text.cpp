// Metrics text: one sample line each, the HELP and TYPE lines before the first of each name.
#include "ops/metrics_text.h"

#include <cstdio>
#include <string_view>

namespace ledger {
namespace {

// Appends to the caller's string, which must outlive the writer. The HELP and TYPE lines are
// written only when the name differs from the previous sample's, so all samples of one name must
// come one after another, or the pair is written again.
class MetricsWriter {
 public:
  explicit MetricsWriter(std::string& out) : out_(out) {}

  // One sample; a name that differs from the last one's starts its HELP and TYPE lines.
  void sample(std::string_view name, std::string_view type, std::string_view labels,
              std::string_view help, std::string_view value) {
    if (name != last_) {
      line("# HELP ", name, help);
      line("# TYPE ", name, type);
      // Keeps only a view of the name. Every name passed in formatMetrics is a string literal, so
      // the view stays valid.
      last_ = name;
    }
    out_ += kMetricPrefix;
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  void sample(std::string_view name, std::string_view type, std::string_view help,
              std::uint64_t value) {
    // A sample with no labels, e.g. "tessaline_ledger_records 42".
    sample(name, type, {}, help, std::to_string(value));
  }

 private:
  void line(std::string_view start, std::string_view name, std::string_view text) {
    out_ += start;
    out_ += kMetricPrefix;
    out_ += name;
    out_ += ' ';
    out_ += text;
    out_ += '\n';
  }

  std::string& out_;
  std::string_view last_;
};

// Three decimals, so 12.3456 becomes "12.346". The buffer of 32 bytes holds any uptime a server
// could reach.
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::string formatMetrics(const Counters& counters, const MetricsReadings& readings) {
  std::string out;
  MetricsWriter w(out);
  w.sample("records", "gauge", "Records held.", readings.records);
  w.sample("record_bytes", "gauge", "Bytes of the records' keys and values.", readings.recordBytes);
  w.sample("clients", "gauge", "Known clients, those the set notices go to.", readings.clients);
  // With no reading, the metric is left out entirely, HELP and TYPE included, rather than written
  // as 0.
  if (readings.kernelDrops) {
    w.sample("kernel_dropped_datagrams_total", "counter",
             "Datagrams the kernel dropped for want of room in the receive buffer.",
             *readings.kernelDrops);
  }
  if (readings.journal) {
    w.sample("journal_bytes", "gauge", "Size of the journal file.", readings.journal->bytes);
    w.sample("journal_compactions_total", "counter", "Compactions of the journal finished.",
             readings.journal->compactions);
  }
  w.sample("uptime_seconds", "gauge", {}, "Seconds since the server started.",
           seconds(readings.uptimeSeconds));
  std::string_view help;
  std::string_view lastName;
// Sets help only on a new name. Later lines of that name keep the first line's help, but the
// writer then skips the HELP line anyway. For example, the five requests_total lines give one
// HELP, one TYPE and five samples labelled by form.
#define LEDGER_COUNTER_SAMPLE(field, name, labels, text) \
  if (std::string_view(name) != lastName) help = text;   \
  lastName = name;                                       \
  w.sample(name, "counter", labels, help, std::to_string(counters.field));
  LEDGER_COUNTERS(LEDGER_COUNTER_SAMPLE)
#undef LEDGER_COUNTER_SAMPLE
  return out;
}

}  // namespace ledger
