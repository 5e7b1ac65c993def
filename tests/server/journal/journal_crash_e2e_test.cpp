// The real server on the states a crash or a power cut can leave its journal in: the last
// batch's frame cut or zeroed at many offsets and blocks (whole entries lost, a block lost in the
// middle with the later ones kept, a cut inside an entry's header), each of which must start
// with every record of every earlier batch; and the start itself, traced, syncing the journal and
// its directory before the socket is bound (after a rename whose directory sync never came).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/journal_builder.h"
#include "common/server_process.h"
#include "common/strace_text.h"
#include "common/test_needs.h"
#include "journal/journal_format.h"

namespace ledger::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr journal::Salt kSalt = 0x0ddba11cafef00dULL;
constexpr std::size_t kBlock = 4096;

const std::vector<Pairs> kBatches = {
    {{"one", "1"}, {"two", "2"}},
    {{"three", std::string(4080, '3')}},  // spans a block boundary
    {{"one", "uno"}},
    // The last batch: five entries over four blocks.
    {{"a", std::string(3000, 'a')},
     {"b", std::string(3000, 'b')},
     {"c", std::string(3000, 'c')},
     {"d", std::string(3000, 'd')},
     {"e", std::string(2000, 'e')}},
};

TEST(JournalCrashStates, EveryCutOrLostBlockOfTheLastBatchStartsWithEveryEarlierRecord) {
  test_common::JournalBuilder built(kSalt);
  for (const Pairs& batch : kBatches) built.batch(batch);
  const std::string& whole = built.bytes();
  const std::size_t frame = built.at()[kBatches.size() - 1];  // the last batch's
  // Where each of its entries starts within the file.
  const std::vector<std::size_t> entries(built.entryStarts().end() - kBatches.back().size(),
                                         built.entryStarts().end());
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  const auto cut = [&](const std::string& name, std::size_t end) {
    cases.push_back({name + " (cut at " + std::to_string(end) + ")", whole.substr(0, end)});
  };
  cut("inside the frame header", frame + 7);
  cut("after the frame header", frame + journal::kFrameHeaderSize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    cut("entry " + std::to_string(i) + " and later lost whole", entries[i]);
    cut("inside entry " + std::to_string(i) + "'s header", entries[i] + 2);
    cut("inside entry " + std::to_string(i) + "'s value", entries[i] + 1500);
  }
  cut("the last byte lost", whole.size() - 1);
  for (std::size_t block = frame / kBlock; block * kBlock < whole.size(); ++block) {
    const std::size_t from = std::max(block * kBlock, frame);
    const std::size_t to = std::min((block + 1) * kBlock, whole.size());
    std::string zeroed = whole;
    zeroed.replace(from, to - from, to - from, '\0');
    cases.push_back({"block " + std::to_string(block) + " lost, the others kept", zeroed});
    cases.push_back({"blocks from " + std::to_string(block) + " lost, the file grown",
                     whole.substr(0, from) + std::string(whole.size() - from + kBlock, '\0')});
  }
  ASSERT_GT(cases.size(), 20u);

  TempDir dir;
  const std::string path = dir.file("records.journal");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.bytes);
    const int port = freeUdpPort(AF_INET);
    ServerProcess server(dir, {"-h", "127.0.0.1", "-p", std::to_string(port), "-j", path});
    const std::string copy = path + ".torn-" + std::to_string(frame);
    ASSERT_EQ(server.nextLine(), "Journal " + path + ": dropped " +
                                     std::to_string(c.bytes.size() - frame) +
                                     " bytes of an incomplete last batch, copied to " + copy);
    ASSERT_EQ(server.nextLine(), "Restored 3 records from " + path);
    ASSERT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
    UdpPeer peer(AF_INET, port);
    for (const auto& [request, reply] : std::vector<std::pair<std::string, std::string>>{
             {"one", "one=uno"},
             {"two", "two=2"},
             {"three", "three=" + kBatches[1][0].second},
             {"a", "ERROR: Query 'a' not found."}}) {
      peer.send(request);
      ASSERT_EQ(peer.receive(), reply) << request;
    }
    EXPECT_EQ(std::filesystem::file_size(path), frame);
    EXPECT_EQ(readFile(copy), c.bytes.substr(frame));
    std::filesystem::remove(copy);
  }
}

// Runs the server under strace, with `options` (what to trace and how), until it exits by itself
// (its port is taken, so it stops right after the start); gives the trace, or nullopt when
// strace cannot run here.
std::optional<std::string> traceStart(const TempDir& dir, const std::string& journal,
                                      const std::vector<std::string>& options) {
  UdpPeer holder(AF_INET, 9);  // holds a port, so that the server's bind fails
  const std::string text = holder.addressText();
  const std::string port = text.substr(text.rfind(':') + 1);
  const std::string trace = dir.file("trace.txt");
  std::vector<std::string> args = {"strace", "-f", "-o", trace};
  args.insert(args.end(), options.begin(), options.end());
  for (const std::string& arg :
       {std::string(TESSALINE_LEDGER_PATH), std::string("-h"), std::string("127.0.0.1"),
        std::string("-p"), port, std::string("-j"), journal}) {
    args.push_back(arg);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  const std::string out = readFile(trace);
  if (out.find("bind(") == std::string::npos) return std::nullopt;
  return out;
}

// The line number in `trace` of the first system call matching `pattern` after line `from`.
std::optional<std::size_t> lineOf(const std::vector<std::string>& lines, const std::regex& pattern,
                                  std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], pattern)) return i;
  }
  return std::nullopt;
}

// A compaction renamed its file over the journal and the server was killed before the directory
// sync: the next start syncs the file it opens and the directory, before binding its socket.
TEST(JournalStartSync, TheStartSyncsTheJournalAndItsDirectoryBeforeItBinds) {
  TempDir dir;
  const std::string path = dir.file("records.journal");
  writeFile(path + ".tmp", test_common::framedJournalOf(kSalt, kBatches));
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
  if (const auto reason = lacksProgram("strace")) GTEST_SKIP() << *reason;
  const auto trace = traceStart(dir, path, {"-e", "trace=openat,fsync,fdatasync,rename,bind"});
  if (!trace) GTEST_SKIP() << "strace cannot trace the server here";
  std::vector<std::string> lines;
  std::istringstream in(*trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::smatch m;
  const auto opened =
      lineOf(lines, std::regex("openat\\(.*\"" + path + "\", .*O_RDWR.*= ([0-9]+)"));
  ASSERT_TRUE(opened) << *trace;
  std::regex_search(lines[*opened], m, std::regex("= ([0-9]+)$"));
  const std::string fileFd = m[1];
  const auto fileSync =
      lineOf(lines, std::regex("(fsync|fdatasync)\\(" + fileFd + "\\) += 0"), *opened);
  ASSERT_TRUE(fileSync) << *trace;
  const auto dirOpened = lineOf(
      lines, std::regex("openat\\(.*\"" + dir.path().string() + "\", .*O_DIRECTORY.*= ([0-9]+)"),
      *opened);
  ASSERT_TRUE(dirOpened) << *trace;
  std::regex_search(lines[*dirOpened], m, std::regex("= ([0-9]+)$"));
  const auto dirSync =
      lineOf(lines, std::regex("fsync\\(" + std::string(m[1]) + "\\) += 0"), *dirOpened);
  ASSERT_TRUE(dirSync) << *trace;
  const auto bound = lineOf(lines, std::regex("bind\\(.*AF_INET"));
  ASSERT_TRUE(bound) << *trace;
  EXPECT_LT(*fileSync, *bound);
  EXPECT_LT(*dirSync, *bound);
}

// What a power cut can leave of the files in one directory, from a trace of the system calls
// made on them (strace -f -y -xx): a file's bytes are durable up to its last fsync or fdatasync,
// a name (created, renamed, removed) once the directory is synced. At each point of the trace a
// crash keeps, for each name, its durable state or its latest one, and for each file its durable
// bytes, its latest ones, or its latest size with the bytes written since its sync lost (zeros).
//
// Invariants: every inode of names_ and syncedNames_ is in inodes_; fds_ holds the descriptors
// open on the directory (kDirectory) or on one of its files.
class CrashStates {
 public:
  // A state: each name in the directory and its bytes.
  using State = std::map<std::string, std::string>;

  explicit CrashStates(std::string directory) : directory_(std::move(directory)) {}

  // A file that was there, durable, before the trace: `name` in the directory, holding `bytes`.
  void existing(const std::string& name, const std::string& bytes) {
    inodes_.push_back({bytes, bytes});
    names_[directory_ + "/" + name] = static_cast<int>(inodes_.size() - 1);
    syncedNames_ = names_;
  }

  // Takes each line of `trace` in order; after each, and before the first, the states a crash
  // there leaves join states().
  void follow(const std::string& trace) {
    collect();
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (apply(line)) collect();
    }
  }

  const std::set<State>& states() const { return states_; }

 private:
  static constexpr int kDirectory = -1;
  struct Inode {
    std::string bytes;   // as the system calls left them
    std::string synced;  // as a crash keeps them
  };

  // The arguments of a call, split at the commas outside quotes, <...> and {...}; a descriptor
  // `N<path>` keeps its number only, a string its decoded bytes.
  static std::vector<std::string> arguments(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
      if (!quoted && (c == '<' || c == '{')) ++depth;
      if (!quoted && (c == '>' || c == '}')) --depth;
      if (!quoted && depth == 0 && c == ',') {
        out.push_back(current);
        current.clear();
        if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
        continue;
      }
      current += c;
    }
    out.push_back(current);
    for (std::string& arg : out) {
      if (arg.size() >= 2 && arg.front() == '"') {
        const std::size_t end = arg.rfind('"');
        arg = test_common::unhexStrace(std::string_view(arg).substr(1, end - 1));
      } else if (const std::size_t open = arg.find('<'); open != std::string::npos) {
        arg = arg.substr(0, open);
      }
    }
    return out;
  }

  // "PID name(ARGS) = RESULT", split by hand: a regex recurses for each character, and a long
  // line (a sanitizer's runtime writes half a megabyte at its start) would overflow the stack.
  static bool splitCall(const std::string& line, std::string& name, std::string_view& args,
                        long& result) {
    std::size_t i = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == 0 || i == line.size() || line[i] != ' ') return false;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t open = line.find('(', i);
    if (open == std::string::npos) return false;
    name = line.substr(i, open - i);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        })) {
      return false;
    }
    const std::size_t equals = line.rfind(" = ");
    if (equals == std::string::npos || equals <= open) return false;
    std::size_t close = equals;
    while (close > open && line[close - 1] == ' ') --close;
    if (close == open || line[close - 1] != ')') return false;
    const std::string_view tail = std::string_view(line).substr(equals + 3);
    const auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), result);
    if (error != std::errc() || end == tail.data()) return false;
    args = std::string_view(line).substr(open + 1, close - 1 - (open + 1));
    return true;
  }

  static int number(const std::string& text) {
    return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? -100
                                                                              : std::stoi(text);
  }

  bool inDirectory(const std::string& path) const {
    return path.size() > directory_.size() + 1 && path.starts_with(directory_ + "/");
  }

  // Applies one line of the trace; true when it changed something a crash could keep.
  bool apply(const std::string& line) {
    std::string name;
    std::string_view argText;
    long result = -1;
    if (!splitCall(line, name, argText, result) || result < 0) return false;
    const std::vector<std::string> args = arguments(argText);
    const auto inodeOf = [&](const std::string& fd) -> Inode* {
      const auto it = fds_.find(number(fd));
      return it == fds_.end() || it->second == kDirectory ? nullptr : &inodes_[it->second];
    };
    if (name == "openat" && args.size() >= 3) {
      const std::string& path = args[1];
      if (path == directory_ && args[2].find("O_DIRECTORY") != std::string::npos) {
        fds_[static_cast<int>(result)] = kDirectory;
        return false;
      }
      if (!inDirectory(path)) return false;
      if (const auto it = names_.find(path); it != names_.end()) {
        fds_[static_cast<int>(result)] = it->second;
        return false;
      }
      inodes_.push_back({});
      names_[path] = static_cast<int>(inodes_.size() - 1);
      fds_[static_cast<int>(result)] = names_[path];
      return true;
    }
    if ((name == "write") && args.size() >= 2) {
      Inode* inode = inodeOf(args[0]);
      if (!inode) return false;
      inode->bytes += args[1].substr(0, static_cast<std::size_t>(result));
      return true;
    }
    if ((name == "fsync" || name == "fdatasync") && !args.empty()) {
      const auto it = fds_.find(number(args[0]));
      if (it == fds_.end()) return false;
      if (it->second == kDirectory) {
        syncedNames_ = names_;
      } else {
        inodes_[it->second].synced = inodes_[it->second].bytes;
      }
      return true;
    }
    if (name == "ftruncate" && args.size() >= 2) {
      Inode* inode = inodeOf(args[0]);
      if (!inode) return false;
      inode->bytes.resize(static_cast<std::size_t>(std::stoul(args[1])), '\0');
      return true;
    }
    if (name == "rename" || name == "renameat" || name == "renameat2") {
      const std::string from = name == "rename" ? args.at(0) : args.at(1);
      const std::string to = name == "rename" ? args.at(1) : args.at(3);
      const auto it = names_.find(from);
      if (it == names_.end()) return false;
      const int inode = it->second;
      names_.erase(it);
      names_[to] = inode;
      return true;
    }
    if (name == "unlink" || name == "unlinkat") {
      return names_.erase(name == "unlink" ? args.at(0) : args.at(1)) > 0;
    }
    if (name == "close" && !args.empty()) fds_.erase(number(args[0]));
    return false;
  }

  // The states a crash now leaves: each name's durable or latest inode (or none), and each
  // file's durable bytes, latest bytes, or latest size with the unsynced bytes lost.
  void collect() {
    std::set<std::string> all;
    for (const auto& [name, inode] : names_) all.insert(name);
    for (const auto& [name, inode] : syncedNames_) all.insert(name);
    std::vector<State> partial = {{}};
    for (const std::string& name : all) {
      std::set<int> inodes;  // -1: no such name
      const auto now = names_.find(name);
      const auto synced = syncedNames_.find(name);
      inodes.insert(now == names_.end() ? -1 : now->second);
      inodes.insert(synced == syncedNames_.end() ? -1 : synced->second);
      std::vector<State> next;
      for (const State& state : partial) {
        for (const int inode : inodes) {
          if (inode < 0) {
            next.push_back(state);
            continue;
          }
          const Inode& file = inodes_[inode];
          std::string lost(file.bytes.size(), '\0');
          std::copy_n(file.synced.begin(), std::min(file.synced.size(), lost.size()), lost.begin());
          for (const std::string& bytes : {file.synced, file.bytes, lost}) {
            State with = state;
            with[name.substr(directory_.size() + 1)] = bytes;
            next.push_back(with);
          }
        }
      }
      partial = std::move(next);
    }
    states_.insert(partial.begin(), partial.end());
  }

  std::string directory_;
  std::vector<Inode> inodes_;
  std::map<std::string, int> names_;        // as the system calls left them
  std::map<std::string, int> syncedNames_;  // as a crash keeps them
  std::map<int, int> fds_;
  std::set<State> states_;
};

// A power cut at any point of a new journal's creation, and of the start that follows it, leaves
// files every later start takes: none is refused. Where there was no file, and where an empty one
// was there already (an operator's, or an older server's crash right after creating it).
TEST(JournalCrashStates, EveryStateAPowerCutLeavesOfANewJournalStarts) {
  if (const auto reason = lacksProgram("strace")) GTEST_SKIP() << *reason;
  std::size_t explored = 0;
  std::size_t refused = 0;
  for (const bool emptyFileThere : {false, true}) {
    SCOPED_TRACE(emptyFileThere ? "an empty file there" : "no file there");
    TempDir dir;
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directory(data);
    const std::string path = (data / "records.journal").string();
    if (emptyFileThere) writeFile(path, "");
    const auto trace = traceStart(
        dir, path,
        {"-y", "-xx", "-s", "65536", "-e",
         "trace=openat,write,fsync,fdatasync,ftruncate,rename,renameat,renameat2,unlink,unlinkat,"
         "close,bind"});
    if (!trace) GTEST_SKIP() << "strace cannot trace the server here";
    CrashStates explorer(data.string());
    if (emptyFileThere) explorer.existing("records.journal", "");
    explorer.follow(*trace);
    ASSERT_GE(explorer.states().size(), 3u) << *trace;

    for (const CrashStates::State& state : explorer.states()) {
      TempDir after;
      std::filesystem::create_directory(after.path() / "data");
      std::string described;
      for (const auto& [name, bytes] : state) {
        writeFile(after.file("data/" + name), bytes);
        described += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
      }
      SCOPED_TRACE("files:" + (described.empty() ? std::string(" none") : described));
      const int port = freeUdpPort(AF_INET);
      const std::string journal = after.file("data/records.journal");
      ServerProcess server(after, {"-h", "127.0.0.1", "-p", std::to_string(port), "-j", journal});
      bool listening = false;
      std::string lines;
      for (int i = 0; i < 4 && !listening; ++i) {
        const auto line = server.nextLine();
        if (!line) break;
        lines += *line + "\n";
        listening = line->starts_with("UDP Server listening on ");
      }
      ++explored;
      if (!listening) ++refused;
      EXPECT_TRUE(listening) << lines;
    }
  }
  std::printf("explored %zu crash states of a new journal, %zu starts refused\n", explored,
              refused);
}

}  // namespace
}  // namespace ledger::testing
