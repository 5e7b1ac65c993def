// Handling of one datagram into the batch's lines and datagrams.
#include "serve/request_handler.h"

#include "log/log_escape.h"
#include "protocol/protocol.h"
#include "serve/retrieval.h"

namespace ledger {

void broadcast_message(Datagrams& batch, ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg, std::string& senderIp) {
  // The sender is the only client: nobody to tell (a client forgotten earlier left before now).
  if (clients.size() < 2) return;
  senderIp.clear();
  appendIpText(senderIp, clients.address(senderAddr));
  broadcastMsg.clear();
  appendSetNotice(broadcastMsg, senderIp, key);
  batch.add(broadcastMsg, clients.noticeRecipients(senderAddr));
}

// "<prefix><sender's address text><separator><network text, escaped>\n".
void RequestHandler::logLine(std::string_view prefix, std::string_view separator,
                             std::string_view networkText) {
  std::string& lines = output_.lines;
  lines += prefix;
  lines += senderText_;
  lines += separator;
  appendEscaped(lines, networkText);
  lines += '\n';
}

// Registers the sender (logging it the first time its address text is seen), keeps its address
// text for the log lines, and gives its id.
ClientId RequestHandler::registerSender(const Endpoint& remoteAddr) {
  const auto registration = clients_.registerClient(remoteAddr);
  if (registration.forgotOther) {
    ++counters_.forgottenTableFull;
    logDisconnected(" (table full)");
  }
  // Without request lines, only a new client's line needs the text.
  if (requestLines_ || registration.isNew) senderText_ = clients_.text(registration.id);
  if (registration.isNew) logLine("New client connected: ");
  return registration.id;
}

void RequestHandler::handle(const ParsedRequest& request, const Endpoint& remoteAddr) {
  const ClientId sender = registerSender(remoteAddr);
  senderId_ = sender;
  if (requestLines_) logLine("Received message from ", ": ", request.text);
  switch (request.form) {
    case RequestForm::help:
      return sendHelp(remoteAddr);
    case RequestForm::version:
      return sendVersion(remoteAddr);
    case RequestForm::versionRefused:
      return refuseVersion(remoteAddr);
    case RequestForm::retrieval:
      return retrieve(request.key, remoteAddr);
    case RequestForm::insertion:
      return insert(request.key, request.value, sender, remoteAddr);
  }
}

void RequestHandler::sendHelp(const Endpoint& remoteAddr) {
  output_.datagrams.add(kHelpReply, Recipients::one(remoteAddr, senderId_));
  ++counters_.helpRequests;
  if (requestLines_) logLine("Help sent to ");
}

void RequestHandler::sendVersion(const Endpoint& remoteAddr) {
  output_.datagrams.add(kVersionReply, Recipients::one(remoteAddr, senderId_));
  ++counters_.versionRequests;
  if (requestLines_) logLine("Version info sent to ");
}

void RequestHandler::refuseVersion(const Endpoint& remoteAddr) {
  output_.datagrams.add(kVersionRefusal, Recipients::one(remoteAddr, senderId_));
  ++counters_.versionRefusals;
  if (requestLines_) output_.lines += "User attempted to modify 'version', response sent.\n";
}

void RequestHandler::retrieve(std::string_view query, const Endpoint& remoteAddr) {
  reply_.clear();
  if (!retrieve_message(messages_, query, reply_)) ++counters_.retrievalMisses;
  output_.datagrams.add(reply_, Recipients::one(remoteAddr, senderId_));
  ++counters_.retrievals;
  if (requestLines_) logLine("Response sent to ", ": ", reply_);
}

// The store answers once whether it takes the record, and only a record it took is journaled:
// after the store, which is safe as the batch's frame is synced before any reply leaves.
void RequestHandler::insert(std::string_view key, std::string_view value, ClientId sender,
                            const Endpoint& remoteAddr) {
  if (refusingInsertions_) {
    queueRefusal(kJournalFullReply, key, remoteAddr);
    ++counters_.journalFullRefusals;
    if (requestLines_) logLine("Response sent to ", ": ", reply_);
    return;
  }
  const std::optional<Stored> stored = messages_.tryUpsert(key, value, sender);
  if (!stored) {
    queueRefusal(kStoreFullReply, key, remoteAddr);
    ++counters_.storeFullRefusals;
    if (requestLines_) logLine("Response sent to ", ": ", reply_);
    // After the request's own lines, which stay together as for every other refusal.
    if (!shared_.storeRefusing) output_.lines += "Store full, refusing insertions\n";
    shared_.storeRefusing = true;
    return;
  }
  // An overwrite that fits where the old value was is never refused, so taking one tells nothing
  // of the room: only a new record or a longer value does, else a full store that is mostly
  // overwritten would log a pair of lines for every new key tried.
  if (shared_.storeRefusing && (!stored->overwrote || value.size() > stored->oldValueSize)) {
    output_.lines += "Store has room again, accepting insertions\n";
    shared_.storeRefusing = false;
  }
  if (journaling_) output_.journal.add(key, value, *stored);
  reply_.clear();
  appendReply(reply_, kInsertedReply, value);
  output_.datagrams.add(reply_, Recipients::one(remoteAddr, senderId_));
  ++counters_.insertions;
  broadcast_message(output_.datagrams, clients_, sender, key, broadcastMsg_, senderIp_);
}

// Queues the refusal of an insertion of `key` (in reply_, for its line): nothing is stored,
// journaled or broadcast.
void RequestHandler::queueRefusal(const FramedReply& refusal, std::string_view key,
                                  const Endpoint& remoteAddr) {
  reply_.clear();
  appendReply(reply_, refusal, key);
  output_.datagrams.add(reply_, Recipients::one(remoteAddr, senderId_));
}

// "Client disconnected: <address text of the client forgotten last><reason>\n".
void RequestHandler::logDisconnected(std::string_view reason) {
  std::string& lines = output_.lines;
  lines += "Client disconnected: ";
  lines += clients_.forgottenText();
  lines += reason;
  lines += '\n';
}

void RequestHandler::portUnreachable(const Endpoint& address) {
  if (!clients_.forget(address)) return;
  ++counters_.forgottenPortUnreachable;
  logDisconnected(" (port unreachable)");
}

void RequestHandler::startBatch() { output_.clear(); }

void RequestHandler::receiveFailed(std::string_view error) {
  ++counters_.receiveFailures;
  output_.lines += "Failed to read from UDP connection: ";
  output_.lines += error;
  output_.lines += '\n';
}

}  // namespace ledger
