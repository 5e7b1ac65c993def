// Request texts and reply checks of the load generator.
#include "load_protocol.h"

#include <charconv>

namespace bench {
namespace {

// The text that isSetNotice looks for between an address and the rest of a notice.
constexpr std::string_view kNoticeMiddle = " set value for ";

// Twenty-four bytes hold any uint64, whose maximum has 20 digits.
void appendDecimal(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

bool isIpv4Text(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int dots = 0;
  for (const char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

// Numbered keys read like "key42". The other forms pad key % 100,000,000 to eight digits, so key
// 42 gives "00000042" and key 100000042 gives the same digits. The 8-byte prefix goes before them
// (colliding) or after them (scattered).
void appendKey(std::string& out, std::uint64_t key, KeyForm form) {
  if (form == KeyForm::numbered) {
    out += "key";
    appendDecimal(out, key);
    return;
  }
  constexpr std::string_view kPrefix("\x15\x7c\x4a\x7f\xb9\x79\x37\x9e", 8);
  std::string digits;
  appendDecimal(digits, key % 100'000'000);
  digits.insert(0, 8 - digits.size(), '0');
  if (form == KeyForm::colliding) out += kPrefix;
  out += digits;
  if (form == KeyForm::scattered) out += kPrefix;
}

// Right-aligns the key's decimal digits in `size` bytes: key 42 with size 5 gives "00042". If the
// digits are too long, only the last `size` are kept: key 12345 with size 3 gives "345".
void appendValue(std::string& out, std::uint64_t key, std::size_t size) {
  std::string digits;
  appendDecimal(digits, key);
  if (digits.size() >= size) {
    out.append(digits, digits.size() - size, size);
    return;
  }
  out.append(size - digits.size(), '0');
  out += digits;
}

// A retrieval is the bare key; an insertion is key=value, e.g. "key42=0042" with valueSize 4.
void buildRequest(std::string& out, const Request& request, std::size_t valueSize) {
  out.clear();
  appendKey(out, request.key, request.form);
  if (!request.insert) return;
  out += '=';
  appendValue(out, request.key, valueSize);
}

// Any result other than reply or missing is "other", which the caller takes to mean the datagram
// answers some other in-flight request.
Verdict judgeReply(std::string_view datagram, const Request& request, std::size_t valueSize) {
  std::string expected;
  if (request.insert) {
    expected = "INSERTED VALUE '";
    appendValue(expected, request.key, valueSize);
    expected += '\'';
    return datagram == expected ? Verdict::reply : Verdict::other;
  }
  appendKey(expected, request.key, request.form);
  const std::size_t keyLength = expected.size();
  expected += '=';
  appendValue(expected, request.key, valueSize);
  if (datagram == expected) return Verdict::reply;
  // The key is still the first keyLength bytes of expected.
  expected = "ERROR: Query '" + expected.substr(0, keyLength) + "' not found.";
  return datagram == expected ? Verdict::missing : Verdict::other;
}

// The memcached UDP header: the request id big-endian, then sequence 0, a total of 1 datagram, and
// 0 reserved.
void appendMemcachedFrame(std::string& out, std::uint16_t requestId) {
  const char header[8] = {
      static_cast<char>(requestId >> 8), static_cast<char>(requestId & 0xff), 0, 0, 0, 1, 0, 0};
  out.append(header, sizeof header);
}

void buildMemcachedRequest(std::string& out, const Request& request, std::size_t valueSize) {
  out.clear();
  // The id is the key's low 16 bits, so keys 65536 apart share one; replies are still matched on
  // the whole text.
  appendMemcachedFrame(out, static_cast<std::uint16_t>(request.key & 0xffff));
  out += request.insert ? "set " : "get ";
  appendKey(out, request.key, request.form);
  if (request.insert) {
    out += " 0 0 ";
    appendDecimal(out, valueSize);
    out += "\r\n";
    appendValue(out, request.key, valueSize);
  }
  out += "\r\n";
}

Verdict judgeMemcachedReply(std::string_view datagram, const Request& request,
                            std::size_t valueSize) {
  std::string expected;
  appendMemcachedFrame(expected, static_cast<std::uint16_t>(request.key & 0xffff));
  const std::size_t frame = expected.size();
  if (request.insert) {
    expected += "STORED\r\n";
    return datagram == expected ? Verdict::reply : Verdict::other;
  }
  expected += "VALUE ";
  appendKey(expected, request.key, request.form);
  expected += " 0 ";
  appendDecimal(expected, valueSize);
  expected += "\r\n";
  appendValue(expected, request.key, valueSize);
  expected += "\r\nEND\r\n";
  if (datagram == expected) return Verdict::reply;
  // Keeps only the frame header, so a miss must be exactly the header plus END.
  expected.resize(frame);
  expected += "END\r\n";
  return datagram == expected ? Verdict::missing : Verdict::other;
}

// A notice is any datagram whose text before the first " set value for " looks like an IPv4
// address.
bool isSetNotice(std::string_view datagram) {
  const auto middle = datagram.find(kNoticeMiddle);
  return middle != std::string_view::npos && isIpv4Text(datagram.substr(0, middle));
}

}  // namespace bench
