// The command line of ledger_load: what to send, from how many clients, for how long, and what
// to report. Pure parsing, so the tool's options can be tested without a server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "load_protocol.h"

namespace bench {

enum class LoadMode { get, set, mix, raw, findPorts };

struct LoadOptions {
  LoadMode mode = LoadMode::get;
  int port = 0;             // the server's (or floor's) port on 127.0.0.1
  std::size_t clients = 1;  // client sockets, each with `window` requests in flight
  std::size_t window = 1;
  std::uint64_t keys = 10;  // requests use key0 .. key<keys-1>
  KeyForm keyForm = KeyForm::numbered;
  bool sequential = false;  // keys in turn instead of at random
  std::size_t valueSize = 16;
  int setPercent = 10;   // share of insertions in the mix
  bool preload = false;  // first insert every key once, through client 0
  // Every key was inserted before this run, so a retrieval that finds none is a wrong reply.
  bool preloaded = false;
  double warmupSeconds = 0.3;
  double seconds = 2.0;       // measuring time; 0 with `count` unset measures nothing
  std::uint64_t count = 0;    // stop after this many replies instead (0: no limit)
  int timeoutMs = 200;        // an unanswered request is a loss after this
  int basePort = 0;           // clients bind basePort, basePort+1, ... (0: any port)
  std::size_t known = 0;      // extra clients registered first, kept open, never read
  pid_t serverPid = 0;        // report the server's CPU time per request
  bool check = true;          // false for the floors: any reply answers the oldest
  std::string raw;            // the datagram of the raw mode
  std::size_t findPorts = 0;  // findPorts mode: a run of this many free ports
  // The wire protocol: this server's, or memcached's over UDP (a peer measured beside it);
  // with memcached, --raw TEXT is sent inside one frame.
  WireProtocol protocol = WireProtocol::ledger;
};

std::expected<LoadOptions, std::string> parseLoadOptions(std::span<const char* const> args);

inline constexpr const char* kLoadUsage =
    "usage: ledger_load --port P [--mode get|set|mix] [--clients C] [--window W]\n"
    "         [--keys K] [--sequential] [--value-size N] [--set-percent P] [--preload]\n"
    "         [--seconds S | --count N] [--warmup S] [--timeout-ms T] [--base-port B]\n"
    "         [--known N] [--server-pid PID] [--no-check] [--preloaded]\n"
    "         [--key-form numbered|colliding|scattered] [--protocol ledger|memcached]\n"
    "       ledger_load --port P [--protocol ledger|memcached] --raw TEXT\n"
    "       ledger_load --find-ports N\n";

}  // namespace bench
