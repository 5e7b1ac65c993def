// The journal tool's reports, escaping and salvage walk.
#include "journal/journal_check.h"

#include <array>

#include "journal/journal_replay.h"

namespace ledger::journal {
namespace {

// What each byte turns into on a dump line: 0 as it is, 1 as \xNN, 2 as "\\".
constexpr std::array<unsigned char, 256> kEscapeOf = [] {
  std::array<unsigned char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = 1;
  table[0x7f] = 1;
  table['\\'] = 2;
  return table;
}();

constexpr std::size_t kPrefetchAhead = 16;

// Hands `out` to the sink once it has grown to a chunk; false when the sink failed.
bool flushIfFull(std::string& out, const Sink& sink) {
  if (out.size() < kOutputChunk) return true;
  const bool written = sink(out);
  out.clear();
  return written;
}

}  // namespace

Report inspect(std::string_view bytes, RecordStore& store) {
  Report report;
  // Sized once for the entries the frames hold, as the server's start does.
  store.reserve(recordsToReserve(bytes));
  report.scan = replay(bytes, store, &report.liveBytes);
  report.records = store.messages().size();
  report.fileBytes = bytes.size();
  return report;
}

bool readable(const ScanResult& scan) {
  return scan.status == ScanStatus::whole || scan.status == ScanStatus::tornTail ||
         scan.status == ScanStatus::damaged;
}

std::string stateText(const Report& report) {
  switch (report.scan.status) {
    case ScanStatus::whole:
      return "whole";
    case ScanStatus::tornTail:
      return "torn tail of " + std::to_string(report.fileBytes - report.scan.goodEnd) +
             " bytes at offset " + std::to_string(report.scan.goodEnd);
    default:
      return "damaged at offset " + std::to_string(report.scan.damageOffset) +
             (report.scan.impossibleRecord ? ": a record no insertion could make" : "");
  }
}

std::string checkText(const Report& report) {
  return "records: " + std::to_string(report.records) +
         "\nentries: " + std::to_string(report.scan.entries) +
         "\nlive bytes: " + std::to_string(report.liveBytes) +
         "\nfile bytes: " + std::to_string(report.fileBytes) + "\nstate: " + stateText(report) +
         "\n";
}

void appendDumpEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run of bytes not yet appended, all taken as they are
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const unsigned char escape = kEscapeOf[byte];
    if (escape == 0) continue;
    out.append(bytes.data() + plain, i - plain);
    plain = i + 1;
    if (escape == 2) {
      out += "\\\\";
    } else {
      const char hex[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      out.append(hex, sizeof hex);
    }
  }
  out.append(bytes.data() + plain, bytes.size() - plain);
}

bool dumpRecords(const RecordStore& store, const Sink& sink) {
  std::string out;
  out.reserve(kOutputChunk + 4 * (kMaxEntryText + 2));
  const auto records = store.messages();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // In the order of insertion the records lie all over the table: each is a cache miss, which
    // the loads started this far ahead overlap.
    if (i + kPrefetchAhead < records.size()) __builtin_prefetch(&records[i + kPrefetchAhead]);
    const message& record = records[i];
    appendDumpEscaped(out, record.key());
    out += '=';
    appendDumpEscaped(out, record.value());
    out += '\n';
    if (!flushIfFull(out, sink)) return false;
  }
  return out.empty() || sink(out);
}

Salvage salvage(std::string_view bytes, Salt salt, const Sink& sink) {
  Salvage result;
  const ScanResult header = checkHeader(bytes);
  if (header.status == ScanStatus::badHeader || header.status == ScanStatus::unknownVersion) {
    result.scan = header;
    return result;
  }
  std::string out;
  out.reserve(kOutputChunk + kFrameHeaderSize + kMaxFrameEntryBytes);
  appendHeader(out, salt);
  std::string entries;  // the frame being filled
  entries.reserve(kMaxFrameEntryBytes);
  std::size_t count = 0;
  const auto closeFrame = [&] {
    if (count == 0) return;
    appendFrame(out, salt, entries, count);
    result.outBytes += kFrameHeaderSize;
    entries.clear();
    count = 0;
    result.written = flushIfFull(out, sink);
  };
  result.scan = walk(
      bytes, OnBadFrame::skip,
      [&](const Entry& entry) {
        if (!result.written) return;
        result.outBytes += entrySize(entry.key, entry.value);
        appendEntry(entries, entry.key, entry.value);
        if (++count == kMaxFrameEntries) closeFrame();
      },
      [&](std::size_t offset, std::size_t size) {
        result.skipped.push_back({offset, size});
      },
      [&](const Entry& entry) { result.dropped.push_back(entry.entryAt); });
  if (result.written) closeFrame();
  result.outBytes += kHeaderSize;
  if (result.written && !out.empty()) result.written = sink(out);
  return result;
}

}  // namespace ledger::journal
