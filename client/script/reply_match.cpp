// The reply forms of the protocol, each as a prefix and a suffix around the part that names the
// request. Tokens are one letter and that part: K a key, I an inserted value, F a fixed reply.
#include "script/reply_match.h"

#include <array>

namespace {

constexpr std::string_view kVersionRequest = "version";
constexpr std::string_view kHelpRequest = "/help";
constexpr std::string_view kModifyMarker = "version=";

// How the fixed replies begin. None holds "=", so a retrieval's `key=value` begins with one of
// them only when its key does. The version and help texts are matched by their beginning only,
// so that another wording of the page or another version number still answers.
constexpr std::string_view kHelpBeginning = "\n---------- HELP PAGE ----------\n";
constexpr std::string_view kVersionBeginning = "Quorbell's Tessaline_Ledger Version ";
constexpr std::string_view kVersionRefusal =
    "You tried to create a 'version' key value pair\nThis isn't allowed.";
constexpr std::array<std::string_view, 3> kFixedBeginnings = {kHelpBeginning, kVersionBeginning,
                                                              kVersionRefusal};

// A reply that quotes the text between `prefix` and `suffix`.
struct Quoting {
  std::string_view prefix;
  std::string_view suffix;
  char token;
};
constexpr Quoting kInserted{"INSERTED VALUE '", "'", 'I'};
constexpr Quoting kNotFound{"ERROR: Query '", "' not found.", 'K'};
constexpr Quoting kStoreFull{"ERROR: Store full, '", "' not inserted.", 'K'};
constexpr Quoting kJournalFull{"ERROR: Journal full, '", "' not inserted.", 'K'};
constexpr std::array<Quoting, 4> kQuotings = {kInserted, kNotFound, kStoreFull, kJournalFull};

bool quotes(const Quoting& form, std::string_view reply, std::string_view inside) {
  return reply.size() == form.prefix.size() + inside.size() + form.suffix.size() &&
         reply.starts_with(form.prefix) && reply.ends_with(form.suffix) &&
         reply.substr(form.prefix.size(), inside.size()) == inside;
}

std::string token(char kind, std::string_view text) {
  std::string t(1, kind);
  t += text;
  return t;
}

// Splits an insertion at its first "=".
std::string_view keyOf(std::string_view insertion) {
  return insertion.substr(0, insertion.find('='));
}
std::string_view valueOf(std::string_view insertion) {
  return insertion.substr(insertion.find('=') + 1);
}

}  // namespace

RequestForm requestForm(std::string_view request) {
  if (request == kHelpRequest) return RequestForm::help;
  if (request == kVersionRequest) return RequestForm::version;
  if (request.find(kModifyMarker) != std::string_view::npos) return RequestForm::versionRefusal;
  if (request.find('=') == std::string_view::npos) return RequestForm::retrieval;
  return RequestForm::insertion;
}

Claim claimOf(std::string_view request) {
  Claim claim;
  switch (requestForm(request)) {
    case RequestForm::help:
      claim.tokens.push_back(token('F', kHelpBeginning));
      break;
    case RequestForm::version:
      claim.tokens.push_back(token('F', kVersionBeginning));
      break;
    case RequestForm::versionRefusal:
      claim.tokens.push_back(token('F', kVersionRefusal));
      break;
    case RequestForm::retrieval:
      claim.tokens.push_back(token('K', request));
      for (const auto beginning : kFixedBeginnings) {
        if (request.starts_with(beginning)) claim.tokens.push_back(token('F', beginning));
      }
      claim.alone = request.starts_with(kInserted.prefix);
      break;
    case RequestForm::insertion:
      // The key, so that no two requests of one key are in flight; the value for the reply.
      claim.tokens.push_back(token('K', keyOf(request)));
      claim.tokens.push_back(token('I', valueOf(request)));
      break;
  }
  return claim;
}

bool answers(std::string_view request, std::string_view reply) {
  switch (requestForm(request)) {
    case RequestForm::help:
      return reply.starts_with(kHelpBeginning);
    case RequestForm::version:
      return reply.starts_with(kVersionBeginning);
    case RequestForm::versionRefusal:
      return reply == kVersionRefusal;
    case RequestForm::retrieval:
      return (reply.size() > request.size() && reply[request.size()] == '=' &&
              reply.starts_with(request)) ||
             quotes(kNotFound, reply, request);
    case RequestForm::insertion: {
      const auto key = keyOf(request);
      return quotes(kInserted, reply, valueOf(request)) || quotes(kStoreFull, reply, key) ||
             quotes(kJournalFull, reply, key);
    }
  }
  return false;
}

std::vector<std::string> tokensOf(std::string_view datagram) {
  std::vector<std::string> tokens;
  if (const auto eq = datagram.find('='); eq != std::string_view::npos) {
    tokens.push_back(token('K', datagram.substr(0, eq)));
  }
  for (const auto beginning : kFixedBeginnings) {
    if (datagram.starts_with(beginning)) tokens.push_back(token('F', beginning));
  }
  for (const auto& form : kQuotings) {
    if (datagram.size() >= form.prefix.size() + form.suffix.size() &&
        datagram.starts_with(form.prefix) && datagram.ends_with(form.suffix)) {
      const auto inside = datagram.substr(
          form.prefix.size(), datagram.size() - form.prefix.size() - form.suffix.size());
      tokens.push_back(token(form.token, inside));
    }
  }
  return tokens;
}
