// The replay of a log as one serial history.
#include "serial_history.h"

#include <algorithm>

#include "reply_model.h"

namespace ledger::load {
namespace {

// Only the first ten fault messages are stored in History::faults, while faultCount keeps counting
// every fault found.
constexpr std::size_t kFaultsKept = 10;
// Line prefixes matched with startsWith at the very start of a log line; the text after each
// prefix is the client's address text, or, for kReceived, the address text, ": " and the escaped
// request.
constexpr std::string_view kListening = "UDP Server listening on ";
constexpr std::string_view kJoined = "New client connected: ";
constexpr std::string_view kLeft = "Client disconnected: ";
constexpr std::string_view kReceived = "Received message from ";
constexpr std::string_view kCompacted = "Compacted journal ";

// The request forms, first match wins, as the protocol table orders them.
enum class Form { help, version, versionRefused, retrieval, insertion };

// Checks run in the same order as ReplyModel::reply, so the form always agrees with the model's
// reply; e.g. "a=version=1" holds "version=" and is versionRefused despite its '=', while
// "versions" is a retrieval.
Form formOf(std::string_view request) {
  if (request == "/help") return Form::help;
  if (request == "version") return Form::version;
  if (request.find("version=") != std::string_view::npos) return Form::versionRefused;
  if (request.find('=') == std::string_view::npos) return Form::retrieval;
  return Form::insertion;
}

// The log's escaping, written from its description: each control byte as "\x" and two
// lowercase hex digits.
std::string escapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchanged because the test is on the unsigned value; e.g. LF
    // (0x0a) becomes "\x0a" and DEL becomes "\x7f".
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// Only lowercase digits are accepted, matching escapeLogText, so an uppercase "\x4A" is not
// decoded and stays as literal text.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's size, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// The log cut into its lines (without LF); `wholeLines` tells whether it ends with one.
std::vector<std::string_view> linesOf(std::string_view log, bool& wholeLines) {
  std::vector<std::string_view> lines;
  // A trailing LF yields no empty last line, because the loop stops once the rest is empty; e.g.
  // "a\nb" gives ["a", "b"] with wholeLines false, and "a\n" gives ["a"] with it true.
  wholeLines = log.empty() || log.back() == '\n';
  while (!log.empty()) {
    const auto lf = log.find('\n');
    lines.push_back(log.substr(0, lf));
    log = lf == std::string_view::npos ? std::string_view{} : log.substr(lf + 1);
  }
  return lines;
}

// A "Received message from ADDR: TEXT" line split into ADDR and the escaped TEXT. An address
// text holds no ": " (an IPv6 one is bracketed, and its colons are not followed by a space).
bool splitRequestLine(std::string_view line, std::string_view& sender, std::string_view& text) {
  if (!startsWith(line, kReceived)) return false;
  line.remove_prefix(kReceived.size());
  // The first ": " ends the address, so a request text that itself contains ": " stays whole.
  const auto separator = line.find(": ");
  if (separator == std::string_view::npos) return false;
  sender = line.substr(0, separator);
  text = line.substr(separator + 2);
  return true;
}

// The replay's state between lines: the model's records, the clients known now in the order
// they joined, and what is owed to each.
class Replay {
 public:
  explicit Replay(History& history) : history_(history) {}

  void fault(std::size_t line, const std::string& what) {
    ++history_.faultCount;
    if (history_.faults.size() < kFaultsKept) {
      history_.faults.push_back("line " + std::to_string(line) + ": " + what);
    }
  }

  // Lines [at, end) after the listening line; gives the index of the next line to read.
  std::size_t step(const std::vector<std::string_view>& lines, std::size_t at) {
    // number is the 1-based line number used in fault messages.
    const std::string_view line = lines[at];
    const std::size_t number = at + 1;
    if (startsWith(line, kJoined)) {
      join(std::string(line.substr(kJoined.size())), number);
      return at + 1;
    }
    if (startsWith(line, kLeft)) {
      leave(line.substr(kLeft.size()), number);
      return at + 1;
    }
    // Compaction reports are accepted but not checked against anything.
    if (startsWith(line, kCompacted)) return at + 1;
    std::string_view sender;
    std::string_view text;
    if (!splitRequestLine(line, sender, text)) {
      fault(number, "not a line of the history: " + std::string(line));
      return at + 1;
    }
    // The model sees the unescaped bytes, and the expected reply line escapes its reply again, so
    // it can be compared with the raw log line.
    const std::string expectedLine = request(std::string(sender), unescapeLogText(text), number);
    // An insertion has no following line, so only the request line is consumed.
    if (expectedLine.empty()) return at + 1;
    if (at + 1 >= lines.size() || lines[at + 1] != expectedLine) {
      fault(number + 1, "after the request on line " + std::to_string(number) + " expected \"" +
                            expectedLine + "\", found \"" +
                            (at + 1 < lines.size() ? std::string(lines[at + 1]) : "the end") +
                            "\"");
    }
    // The line after the request is consumed even when it mismatched, so a wrong reply line is not
    // replayed again as an event.
    return at + 2;
  }

 private:
  void join(std::string client, std::size_t number) {
    // A repeated join is a fault and leaves the client listed once, in its first position.
    if (std::find(known_.begin(), known_.end(), client) != known_.end()) {
      fault(number, "client " + client + " connected while known");
      return;
    }
    known_.push_back(client);
    // operator[] creates an empty queue, so a client owed nothing still appears in datagrams and
    // is expected to receive none.
    history_.datagrams[client];  // a client that joins is owed at least its replies
  }

  void leave(std::string_view rest, std::size_t number) {
    // Only the address up to the first space is kept, dropping the " (...)" that follows it.
    const std::string client(rest.substr(0, rest.find(' ')));
    const auto found = std::find(known_.begin(), known_.end(), client);
    if (found == known_.end()) {
      fault(number, "client " + client + " disconnected while unknown");
      return;
    }
    known_.erase(found);
  }

  // Queues the reply of `text` from `sender` and its notices; gives the line that must follow
  // the request's line, or "" when none does.
  std::string request(const std::string& sender, const std::string& text, std::size_t number) {
    ++history_.requests;
    // A request from an unknown sender is a fault, but it is still replayed and queued so later
    // lines keep matching the model.
    if (std::find(known_.begin(), known_.end(), sender) == known_.end()) {
      fault(number, "request from " + sender + ", which never connected");
    }
    const Form form = formOf(text);
    const std::string reply = model_.reply(text);
    // The sender's reply is queued before any notice goes to the others.
    history_.datagrams[sender].push_back(reply);
    switch (form) {
      case Form::help:
        return "Help sent to " + sender;
      case Form::version:
        return "Version info sent to " + sender;
      case Form::versionRefused:
        return "User attempted to modify 'version', response sent.";
      case Form::retrieval:
        return "Response sent to " + sender + ": " + escapeLogText(reply);
      case Form::insertion:
        // The key is the text before the first '='; e.g. "k=v=w" notifies for "k".
        notify(sender, text.substr(0, text.find('=')));
        return "";
    }
    return "";
  }

  void notify(const std::string& sender, std::string_view key) {
    ++history_.insertions;
    const std::string notice = noticeIp(sender) + " set value for " + std::string(key);
    // Notices go to every known client except the sender, in join order, and each one adds to the
    // notices count.
    for (const std::string& client : known_) {
      if (client == sender) continue;
      history_.datagrams[client].push_back(notice);
      ++history_.notices;
    }
  }

  History& history_;
  ReplyModel model_;
  std::vector<std::string> known_;
};

}  // namespace

std::string unescapeLogText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The check i + 3 < size needs all four characters of "\xNN" to be present; a shorter tail is
    // copied as is.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int high = hexDigit(text[i + 2]);
      const int low = hexDigit(text[i + 3]);
      if (high >= 0 && low >= 0) {
        // e.g. "\x41" gives 'A'; if either digit is not valid, the backslash is copied and
        // scanning continues from the next character.
        out += static_cast<char>(high << 4 | low);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string noticeIp(std::string_view addressText) {
  // Bracketed text is an IPv6 address: the part between '[' and ']', cut at '%'. Otherwise
  // everything before the last colon is kept.
  if (startsWith(addressText, "[")) {
    const std::string_view inside = addressText.substr(1, addressText.find(']') - 1);
    return std::string(inside.substr(0, inside.find('%')));
  }
  return std::string(addressText.substr(0, addressText.rfind(':')));
}

std::vector<LoggedRequest> loggedRequests(std::string_view log) {
  bool wholeLines = true;
  const auto lines = linesOf(log, wholeLines);
  std::vector<LoggedRequest> requests;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view sender;
    std::string_view text;
    if (splitRequestLine(lines[i], sender, text)) {
      // i + 1 makes the line number 1-based, as in the replay's faults.
      requests.push_back({std::string(sender), unescapeLogText(text), i + 1});
    }
  }
  return requests;
}

History replayHistory(std::string_view log) {
  History history;
  Replay replay(history);
  bool wholeLines = true;
  const auto lines = linesOf(log, wholeLines);
  std::size_t at = 0;
  while (at < lines.size() && !startsWith(lines[at], kListening)) ++at;
  if (at == lines.size()) {
    // The fault names the log's line count, which is 0 for an empty log.
    replay.fault(lines.size(), "no \"UDP Server listening on\" line");
    return history;
  }
  // step always advances by one or two lines, so the loop ends; an index past the end on a final
  // request also ends it.
  for (++at; at < lines.size();) at = replay.step(lines, at);
  // A partial last line has already been replayed as a line before this fault is added.
  if (!wholeLines) replay.fault(lines.size(), "the log ends inside a line");
  return history;
}

std::string compareDatagrams(const std::vector<std::string>& expected,
                             const std::vector<std::string>& received) {
  if (expected == received) return {};
  const auto cut = [](const std::string& text) {
    return text.size() <= 80 ? text : text.substr(0, 80) + "...";
  };
  std::size_t i = 0;
  while (i < expected.size() && i < received.size() && expected[i] == received[i]) ++i;
  std::string what = std::to_string(received.size()) + " datagrams received, " +
                     std::to_string(expected.size()) + " owed; first difference at " +
                     std::to_string(i) + ": expected \"" +
                     (i < expected.size() ? cut(expected[i]) : "nothing more") + "\", received \"" +
                     (i < received.size() ? cut(received[i]) : "nothing more") + "\"";
  // Sorted copies compare the datagrams as multisets, duplicates included, to tell reordering
  // apart from different content.
  auto sortedExpected = expected;
  auto sortedReceived = received;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  std::sort(sortedReceived.begin(), sortedReceived.end());
  return what + (sortedExpected == sortedReceived ? " (the same datagrams in another order)"
                                                  : " (not the same datagrams)");
}

}  // namespace ledger::load
