// The records the journal takes for an insertion's are exactly those the request parser makes:
// for keys and values built of the pieces that matter to it (the separator, "version" and its
// parts, a line end, bytes it never looks at) and lengths at the datagram's limit, a record is
// insertable just when the datagram "key=value" is handled and parsed as the insertion of that
// key and that value.
#include "base/insertable_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace ledger {
namespace {

bool parsedAsTheInsertion(const std::string& key, const std::string& value) {
  const std::string datagram = key + "=" + value;
  if (datagram.size() > kMaxDatagram) return false;  // never handled
  const ParsedRequest request = parseRequest(datagram);
  return request.form == RequestForm::insertion && request.key == key && request.value == value;
}

// Every string of up to three of `pieces`, in any order.
std::vector<std::string> joined(const std::vector<std::string>& pieces) {
  std::vector<std::string> all{""};
  std::vector<std::string> last{""};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> next;
    for (const std::string& start : last)
      for (const std::string& piece : pieces) next.push_back(start + piece);
    all.insert(all.end(), next.begin(), next.end());
    last = std::move(next);
  }
  return all;
}

TEST(InsertableRecord, IsWhatTheParserMakesAnInsertionOf) {
  const std::vector<std::string> texts =
      joined({"=", "version", "version=", "vers", "ion", "n=", "x", "\n", std::string(1, '\0')});
  std::size_t insertable = 0;
  for (const std::string& key : texts) {
    for (const std::string& value : texts) {
      ASSERT_EQ(insertableRecord(key, value), parsedAsTheInsertion(key, value))
          << "key '" << key << "' value '" << value << "'";
      insertable += insertableRecord(key, value) ? 1 : 0;
    }
  }
  EXPECT_GT(insertable, 0u);  // the table holds both kinds
  // The datagram's limit, with the separator counted.
  for (const std::size_t keyLength : {std::size_t{0}, std::size_t{1}, kMaxDatagram - 1}) {
    for (const std::size_t extra : {0, 1}) {
      const std::string key(keyLength, 'k');
      const std::string value(kMaxDatagram - 1 - keyLength + extra, 'v');
      EXPECT_EQ(insertableRecord(key, value), parsedAsTheInsertion(key, value))
          << keyLength << " " << extra;
      EXPECT_EQ(insertableRecord(key, value), extra == 0) << keyLength << " " << extra;
    }
  }
}

}  // namespace
}  // namespace ledger
