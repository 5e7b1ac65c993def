// Handling of one datagram into the batch's lines and datagrams.
#include "serve/request_handler.h"

#include "log/log_escape.h"
#include "protocol/protocol.h"

namespace ledger {

void broadcast_message(Datagrams& batch, const ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg) {
  // The sender is the only client: nobody to tell (a client forgotten earlier left before now).
  if (clients.size() < 2) return;
  broadcastMsg.clear();
  appendSetNotice(broadcastMsg, clients.address(senderAddr), key);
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
  const std::lock_guard lock(mutex_);
  const auto registration = clients_.registerClient(remoteAddr);
  if (registration.forgotOther) {
    ++counters_->forgottenTableFull;
    logDisconnected(" (table full)");
  }
  // Without request lines, only a new client's line needs the text.
  if (requestLines_ || registration.isNew) senderText_ = clients_.text(registration.id);
  if (registration.isNew) logLine("New client connected: ");
  return registration.id;
}

void RequestHandler::handle(std::string_view request, const Endpoint& remoteAddr) {
  const ClientId sender = registerSender(remoteAddr);
  if (requestLines_) logLine("Received message from ", ": ", request);

  if (refusingInsertions_ && classify(request) == RequestKind::insertion) {
    reply_.clear();
    appendReply(reply_, kJournalFullReply, splitInsertion(request).key);
    output_.datagrams.add(reply_, Recipients::one(remoteAddr));
    logLine("Response sent to ", ": ", reply_);
    ++counters_->journalFullRefusals;
    return;
  }

  // Encoded before the store takes it, while the record it overwrites still tells its size; an
  // insertion the store's bound refuses is not journaled.
  if (journaling_ && classify(request) == RequestKind::insertion) {
    const Insertion insertion = splitInsertion(request);
    if (messages_.fits(insertion.key, insertion.value)) {
      output_.journal.add(messages_, insertion.key, insertion.value);
    }
  }
  std::string_view key;
  const RequestKind kind = respond(messages_, request, sender, reply_, key);
  output_.datagrams.add(reply_, Recipients::one(remoteAddr));
  switch (kind) {
    case RequestKind::insertion: {
      ++counters_->insertions;
      const std::lock_guard lock(mutex_);
      broadcast_message(output_.datagrams, clients_, sender, key, broadcastMsg_);
      break;
    }
    case RequestKind::help:
      ++counters_->helpRequests;
      if (requestLines_) logLine("Help sent to ");
      break;
    case RequestKind::version:
      ++counters_->versionRequests;
      if (requestLines_) logLine("Version info sent to ");
      break;
    case RequestKind::versionRefused:
      ++counters_->versionRefusals;
      if (requestLines_) output_.lines += "User attempted to modify 'version', response sent.\n";
      break;
    case RequestKind::retrieval:
      ++counters_->retrievals;
      if (requestLines_) logLine("Response sent to ", ": ", reply_);
      break;
    case RequestKind::storeFull:  // nothing stored, journaled or broadcast
      ++counters_->storeFullRefusals;
      if (requestLines_) logLine("Response sent to ", ": ", reply_);
      break;
  }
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
  const std::lock_guard lock(mutex_);
  if (!clients_.forget(address)) return;
  ++counters_->forgottenPortUnreachable;
  logDisconnected(" (port unreachable)");
}

void RequestHandler::startBatch() {
  output_.clear();
  const std::lock_guard lock(mutex_);
  clients_.startBatch();
}

void RequestHandler::receiveFailed(std::string_view error) {
  ++counters_->receiveFailures;
  output_.lines += "Failed to read from UDP connection: ";
  output_.lines += error;
  output_.lines += '\n';
}

}  // namespace ledger
