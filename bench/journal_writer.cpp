// journal_writer: writes a record journal of key0 .. key<N-1> with the values ledger_load
// expects, each key written `passes` times over, for the journal bench (bench/journal) to start
// a server on or to make it compact. Writes the file the way the server's snapshot does.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "journal/journal_format.h"
#include "load_protocol.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: journal_writer PATH RECORDS PASSES VALUE_SIZE\n", stderr);
    return 2;
  }
  const std::uint64_t records = std::strtoull(argv[2], nullptr, 10);
  const int passes = std::atoi(argv[3]);
  const std::size_t valueSize = std::strtoull(argv[4], nullptr, 10);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // Any salt will do: the file is the journal's own from the start.
  constexpr ledger::journal::Salt kSalt = 0x6a6f75726e616cULL;
  std::string chunk;
  ledger::journal::appendHeader(chunk, kSalt);
  std::string entries;
  std::string key;
  std::string value;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint64_t i = 0; i < records; ++i) {
      key.clear();
      value.clear();
      bench::appendKey(key, i);
      bench::appendValue(value, i, valueSize);
      ledger::journal::appendEntry(entries, key, value);
      if (entries.size() < (1u << 20)) continue;
      ledger::journal::appendFrames(chunk, kSalt, entries);
      entries.clear();
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      chunk.clear();
    }
  }
  ledger::journal::appendFrames(chunk, kSalt, entries);
  std::fwrite(chunk.data(), 1, chunk.size(), out);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
