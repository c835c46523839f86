/*
 * Ping drives everything here: it splits the address, dials, writes the request, reads one answer
 * through a ConnReader and turns the answer's JSON into a Status. Any step that fails ends the
 * call with its error, so a Status comes back only after a complete, decodable answer. Server text
 * passes through validUTF8 before parsing, and the description is then flattened, stripped of
 * formatting codes and trimmed. These text helpers share decodeRune, which reports a bad byte as
 * U+FFFD with length 1.
 */
#include "mcping/mcping.h"

#include <vector>

#include "base/format.h"
#include "mcping/conn.h"
#include "mcping/wire.h"
#include "platform/net.h"

namespace ovl::mcping {
namespace {

// A decimal port number of at most 16 bits.
Result<uint16_t> parsePort(std::string_view s) {
  // The message quotes the whole input, not just the character that failed.
  auto fail = [&](std::string_view why) { return Fail(Errorf("strconv.ParseUint: parsing %s: %s", Quote(s), why)); };
  if (s.empty()) return fail("invalid syntax");
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps n at 65535 or less on entry to the next step, so n * 10 + 9
    // is at most 655359 and cannot overflow. "65536" fails on its last digit, while "00080" is
    // accepted as 80.
    if (n > 0xffff) return fail("value out of range");
  }
  return static_cast<uint16_t>(n);
}

// The code point starting at s[i] and its length in bytes; each byte of ill-formed UTF-8 (overlong
// forms and surrogates included) is one U+FFFD.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Length 1 marks an ill-formed byte. A U+FFFD really present in the text decodes with length 3,
  // so callers must test both values to tell them apart.
  constexpr std::pair<char32_t, size_t> bad{0xfffd, 1};
  // Past the end this gives 0, which lies outside the range of a second byte.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned b = at(0);
  if (b < 0x80) return {b, 1};
  size_t len;
  // The narrowed bounds below shut out overlong forms (after 0xe0 and 0xf0), surrogates (after
  // 0xed) and code points above U+10FFFF (after 0xf4).
  unsigned lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return bad;
  }
  if (i + len > s.size() || at(1) < lo || at(1) > hi) return bad;
  // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For c2 a7
  // that is 0x02, then 0x02 << 6 | 0x27 = 0xa7.
  char32_t cp = b & (0x7f >> len);
  for (size_t n = 1; n < len; ++n) {
    if (n > 1 && (at(n) & 0xc0) != 0x80) return bad;
    cp = cp << 6 | (at(n) & 0x3f);
  }
  return {cp, len};
}

// Ill-formed UTF-8 becomes U+FFFD, byte by byte, as servers' texts are read leniently.
std::string_view validUTF8(std::string_view s, std::string& buf) {
  size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decodeRune(s, i);
    if (c == 0xfffd && n == 1) break;
    i += n;
  }
  // Well-formed text is returned as a view of s and buf stays untouched. Otherwise the result
  // views buf, so both s and buf must outlive it.
  if (i == s.size()) return s;
  buf.assign(s.substr(0, i));
  while (i < s.size()) {
    auto [c, n] = decodeRune(s, i);
    // A bad byte grows to three, so "a\xff" takes four bytes afterwards. Well-formed characters
    // are copied as they are.
    buf.append(c == 0xfffd && n == 1 ? std::string_view("\xef\xbf\xbd") : s.substr(i, n));
    i += n;
  }
  return buf;
}

// Unicode white space (the White_Space property).
bool isSpaceRune(char32_t c) {
  if (c <= 0xff) return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims whole code points from both ends without copying, so the result points into s. An
// ill-formed byte decodes to U+FFFD, which is not white space, and stops the trimming.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = decodeRune(s, 0);
    if (!isSpaceRune(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes to find where the last character begins,
    // four bytes being the longest form.
    for (size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80; ++back)
      --start;
    auto [c, n] = decodeRune(s, start);
    // For "a" followed by a stray 0x80 the walk lands on "a", whose length 1 does not reach the
    // end. The last byte is then judged alone, so the "a" is not mistaken for the final character.
    if (start + n != s.size()) {  // the last bytes are no whole character
      start = s.size() - 1;
      c = decodeRune(s, start).first;
    }
    if (!isSpaceRune(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Drops every section sign together with the character after it.
std::string stripCodes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decodeRune(s, i);
    if (c == 0xa7) {
      i += n;
      // The character after the sign is dropped whole, whatever its length or meaning. A sign at
      // the very end has nothing after it and goes alone.
      if (i < s.size()) i += decodeRune(s, i).second;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Collects text in document order: {"text":"A","extra":["B",{"text":"C"}]} gives "ABC". Numbers,
// booleans and nulls add nothing, so no shape of description is an error.
std::string flatten(const json::Json& description) {
  std::string text;
  // Walked with a stack of our own: descriptions may nest deeper than the call stack would allow.
  std::vector<const json::Json*> todo{&description};
  while (!todo.empty()) {
    // The pointers lead into the caller's document, so v stays valid after the pop and through
    // later pushes.
    const json::Json& v = *todo.back();
    todo.pop_back();
    if (v.is_string()) {
      text += v.get_ref<const std::string&>();
    } else if (v.is_array()) {
      // Pushed last to first, because the stack hands back the newest entry first.
      for (auto it = v.rbegin(); it != v.rend(); ++it) todo.push_back(&*it);
    } else if (v.is_object()) {
      if (auto t = v.find("text"); t != v.end() && t->is_string()) text += t->get_ref<const std::string&>();
      if (auto extra = v.find("extra"); extra != v.end() && extra->is_array())
        for (auto it = extra->rbegin(); it != extra->rend(); ++it) todo.push_back(&*it);
    }
  }
  // Codes are stripped from the joined text, so a sign ending one piece takes the first character
  // of the next. Trimming comes last because removing codes can expose white space at the ends.
  return std::string(trimSpace(stripCodes(text)));
}

}  // namespace

json::Ordered ToJSON(const Status& s) {
  return json::Ordered{{"online", s.Online},   {"players", s.Players}, {"max", s.Max},
                       {"version", s.Version}, {"motd", s.MOTD},       {"latencyMs", s.LatencyMS}};
}

Result<HostPort> SplitAddress(std::string_view address) {
  auto parts = platform::SplitHostPort(address);
  if (!parts) {
    // A missing port is recognised by the wording of the error, so this test depends on
    // SplitHostPort's message. Other errors are passed on.
    if (parts.error().Message().find("missing port") == std::string::npos) return Fail(parts.error());
    // A bracketed IPv6 host without a port loses its brackets, so that it can be dialled.
    std::string_view host = address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), kDefaultPort};
  }
  // A port part that is present has to parse; an empty one fails instead of falling back to
  // kDefaultPort.
  auto port = parsePort(parts->second);
  if (!port) return Fail(port.error());
  return HostPort{std::string(parts->first), *port};
}

std::string plainText(std::string_view description) {
  std::string buf;
  auto v = json::Parse(validUTF8(description, buf));
  return v ? flatten(*v) : std::string();
}

Result<Status> decodeStatus(std::string_view text) {
  std::string buf;
  auto doc = json::Parse(validUTF8(text, buf));
  if (!doc) return Fail(doc.error());
  Status s;
  // A document that is just null counts as an empty status, not as an error.
  if (doc->is_null()) return s;
  if (!doc->is_object())
    return Fail(Errorf("json: cannot unmarshal %s into value of type status", json::TypeName(*doc)));
  json::Reader r(*doc, "status");
  // Reads one nested object with its own reader and hands that reader's error up to r, so the
  // single check of r.Err() below covers both sections. A section that Field does not return
  // leaves its members at their defaults.
  auto part = [&r](std::string_view key, std::string type, auto&& read) {
    const json::Json* v = r.Field(key);
    if (!v) return;
    if (!v->is_object()) return r.TypeError(key, *v, "object");
    json::Reader inner(*v, std::move(type));
    read(inner);
    if (inner.Err()) r.Record(inner.Err());
  };
  part("version", "status.version", [&s](json::Reader& v) { v.Get("name", s.Version); });
  part("players", "status.players", [&s](json::Reader& p) {
    p.Get("online", s.Players);
    p.Get("max", s.Max);
  });
  if (r.Err()) return Fail(r.Err());
  // Looked up outside the reader since the description may be a string, a list or an object;
  // flatten takes all of them.
  if (const json::Json* d = json::Find(*doc, "description")) s.MOTD = flatten(*d);
  return s;
}

Result<Status> Ping(const Context& ctx, std::string_view address, Clock::duration timeout) {
  auto hp = SplitAddress(address);
  if (!hp) return Fail(hp.error());
  // The clock starts before dialling, so the latency covers connecting, the request and reading
  // the answer, but not decoding the JSON.
  const auto start = Clock::now();
  auto conn = platform::TCPConn::Dial(ctx, hp->Host, hp->Port, timeout);
  if (!conn) return Fail(conn.error());
  conn->SetDeadline(platform::DeadlineAfter(timeout));
  if (Error e = conn->Write(request(hp->Host, hp->Port))) return Fail(e);
  ConnReader reader(*conn);
  auto text = readAnswer(reader);
  if (!text) return Fail(text.error());
  // Rounded down to whole milliseconds: 12.9 ms is reported as 12.
  const auto latency = std::chrono::floor<std::chrono::milliseconds>(Clock::now() - start).count();
  auto s = decodeStatus(*text);
  if (!s) return Fail(s.error());
  s->Online = true;
  s->LatencyMS = latency;
  return s;
}

}  // namespace ovl::mcping
