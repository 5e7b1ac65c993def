// The datagram protocol: which of the five request forms a datagram is, and every text the server
// sends: the replies, the set notice, and the recognition of the replies a datagram can pass for.
// Pure, and of bytes only: no socket, address, store or log. The request handler answers against
// the store with these texts; tests and fuzzers call it directly.
#pragma once

#include <string>
#include <string_view>

#include "base/version_text.h"

namespace ledger {

inline constexpr std::string_view kHelpRequest = "/help";
inline constexpr std::string_view kVersionRequest = "version";

// The reply to the help request: one LF, then the page.
inline constexpr std::string_view kHelpReply =
    "\n---------- HELP PAGE ----------\n"
    "Insert:\n"
    "- Format: key=value\n"
    "- Example: foo=bar\n"
    "- Overwrites existing values.\n"
    "- Also broadcasts to all other clients that there is a value for your key (for you zell)\n"
    "\n"
    "Retrieve:\n"
    "- Format: key\n"
    "- Returns key=value\n"
    "- Example: message -> message=Hello,world!\n"
    "- \"version\" key returns server info\n"
    "- Attempts to modify \"version\" are ignored.\n"
    "\n"
    "Usage Examples:\n"
    "- Insert: foo=bar\n"
    "- Retrieve: foo\n"
    "- Version: version\n"
    "- /help: displays this page\n"
    "- /exit: exits the client";

inline constexpr std::string_view kVersionReply = kVersionText;

inline constexpr std::string_view kVersionRefusal =
    "You tried to create a 'version' key value pair\nThis isn't allowed.";

// The five forms a datagram can take: the fixed requests, a refused attempt on "version", a
// retrieval, an insertion. Forms only: what became of a request is the handler's to say.
enum class RequestForm { help, version, versionRefused, retrieval, insertion };

// A datagram read as a request. The views point into the datagram's bytes.
struct ParsedRequest {
  std::string_view text;  // the whole datagram
  RequestForm form = RequestForm::retrieval;
  std::string_view key;    // a retrieval's query (the whole text), an insertion's key; else empty
  std::string_view value;  // an insertion's value; else empty
};

// The first form that matches, in this order: "/help" exactly; "version" exactly; any text that
// holds "version=" (refused); any text without "=" (a retrieval); and else an insertion, split
// at its first "=": the key before, the value after. Every byte string is one of the five.
ParsedRequest parseRequest(std::string_view datagram);

// A reply that carries bytes of the request between a fixed head and tail. These are the replies
// a datagram can pass for, so the screen recognises them (isServerReply) from the same texts.
struct FramedReply {
  std::string_view head;
  std::string_view tail;
};

// "ERROR: Query 'QUERY' not found.": a retrieval that found no record.
inline constexpr FramedReply kNotFoundReply{"ERROR: Query '", "' not found."};
// "INSERTED VALUE 'VALUE'": an insertion stored.
inline constexpr FramedReply kInsertedReply{"INSERTED VALUE '", "'"};
// "ERROR: Store full, 'KEY' not inserted.": an insertion the store's bound refused.
inline constexpr FramedReply kStoreFullReply{"ERROR: Store full, '", "' not inserted."};
// "ERROR: Journal full, 'KEY' not inserted.": an insertion refused while the journal has no room.
inline constexpr FramedReply kJournalFullReply{"ERROR: Journal full, '", "' not inserted."};

// Appends the reply of form `frame` around `text`, as the request gave it.
void appendReply(std::string& reply, const FramedReply& frame, std::string_view text);

// True for a datagram that one of the framed replies could be, whatever it carries. Such a
// datagram is never answered, so that two servers cannot feed each other.
bool isServerReply(std::string_view datagram);

// "KEY=VALUE": the record a retrieval found.
void appendFoundReply(std::string& reply, std::string_view key, std::string_view value);

// "192.0.2.7 set value for foo": the inserting client's IP text (no port, brackets or zone), as
// the caller wrote it, then the key as inserted.
void appendSetNotice(std::string& out, std::string_view senderIp, std::string_view key);

}  // namespace ledger
