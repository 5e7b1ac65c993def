// Which of the server's replies can answer a request, for -pipe, which has many requests in
// flight on one socket that also receives set notices. Pure: the bulk mode's window asks it;
// the tests and the window call the same functions.
//
// Every reply names its request: an insertion's `INSERTED VALUE 'value'` (or a refusal naming
// its key), a retrieval's `key=value` or `ERROR: Query 'key' not found.`, the fixed texts of
// /help, version and the modify refusal. Each request claims tokens, and each datagram names
// tokens, such that any two requests that could both take one datagram for their reply share a
// token, or one of them must run alone. The window never has two holders of one token, so a
// datagram is the reply of at most one request in flight.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The request forms, tried by the server in this order.
enum class RequestForm { help, version, versionRefusal, retrieval, insertion };

[[nodiscard]] RequestForm requestForm(std::string_view request);

// What a request holds while it is in flight: its tokens, and whether nothing else may be in
// flight with it. A retrieval whose key begins like an insertion's reply (`INSERTED VALUE '`)
// runs alone: its reply `key=value` may read as the reply to an insertion of any of many values.
struct Claim {
  std::vector<std::string> tokens;
  bool alone = false;
};

[[nodiscard]] Claim claimOf(std::string_view request);

// Whether `reply` can be the server's reply to `request`.
[[nodiscard]] bool answers(std::string_view request, std::string_view reply);

// The tokens `datagram` names: a request that could take it for its reply holds one of them.
[[nodiscard]] std::vector<std::string> tokensOf(std::string_view datagram);
