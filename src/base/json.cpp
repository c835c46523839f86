/*
 * JSON text is read by two routes. Parse checks the nesting, then builds a tree whose members Find
 * and Reader look up, with Reader's getters sharing one stored error. Scanner builds no tree: its
 * methods advance one shared cursor through the text, and Object and Array hand each value to a
 * callback. Fields tells such a callback which name a key stands for. After a false from Scanner
 * the cursor may have moved, so Parse has to read the text again from the start.
 */
#include "base/json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace ovl::json {

namespace {

// Whether arrays and objects open deeper than max anywhere in the text, read as JSON's brackets
// and strings (whatever else is wrong with it). One pass that jumps over strings, which are most
// of the bytes, so that the parser, whose cost and memory grow with the depth, never starts on
// such a text.
bool nestedDeeper(std::string_view text, int max) {
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      for (;;) {  // to the quote that is not escaped by an odd run of backslashes
        const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!q) return false;
        // In "a\"b" one backslash precedes the second quote, so the string goes on; in "a\\" two
        // do, so it ends. The count stops at p, just past the previous quote.
        const char* run = q;
        while (run > p && run[-1] == '\\') --run;
        p = q + 1;
        if ((q - run) % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      // A stray closer can take depth below zero and hide later openers, but the parser stops with
      // an error at that closer and does not reach them.
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> Parse(std::string_view text, int maxDepth) {
  if (nestedDeeper(text, maxDepth)) return Fail(ErrTooDeep);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("invalid JSON: %s", e.what()));
  }
}

// Bytes that are not valid UTF-8 come out as U+FFFD; the library's default handler would throw.
// Ordered keeps insertion order, while Json sorts its keys.
std::string Dump(const Ordered& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Json iterates in sorted key order, not text order: with "URL" and "Url" present, "url" finds
  // "URL".
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

const Json* Reader::Field(std::string_view key) const {
  const Json* v = Find(obj_, key);
  return v && !v->is_null() ? v : nullptr;
}

void Reader::TypeError(std::string_view key, const Json& v, std::string_view want) {
  Record(Errorf("json: cannot unmarshal %s into field %s.%s of type %s", TypeName(v), type_, key, want));
}

void Reader::Get(std::string_view key, std::string& out) {
  if (auto* v = Field(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      TypeError(key, *v, "string");
  }
}

void Reader::Get(std::string_view key, bool& out) {
  if (auto* v = Field(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      TypeError(key, *v, "bool");
  }
}

void Reader::Get(std::string_view key, int64_t& out) {
  auto* v = Field(key);
  if (!v) return;
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
  } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>() &&
             std::fabs(v->get<double>()) < 9.2e18) {
    // 3.0 is accepted as 3 and 3.5 is refused. The 9.2e18 bound sits below 2^63, about 9.223e18,
    // because casting a double outside int64_t's range is undefined.
    out = static_cast<int64_t>(v->get<double>());
  } else {
    TypeError(key, *v, "int64");
  }
}

void Reader::Get(std::string_view key, int& out) {
  // x starts as the current value, so an absent, null or mistyped field writes the same value
  // back, even when an earlier error hides the new one from the comparison below. Only a value
  // read from the field can be out of range, so Field(key) is not null there.
  int64_t x = out;
  Error before = err_;
  Get(key, x);
  if (err_ != before) return;
  if (x < INT32_MIN || x > INT32_MAX) {
    TypeError(key, *Field(key), "int");
    return;
  }
  out = static_cast<int>(x);
}

void Reader::Get(std::string_view key, double& out) {
  if (auto* v = Field(key)) {
    if (v->is_number())
      out = v->get<double>();
    else
      TypeError(key, *v, "float64");
  }
}

void Reader::Get(std::string_view key, std::vector<std::string>& out) {
  auto* v = Field(key);
  if (!v) return;
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  std::vector<std::string> r;
  for (const auto& e : *v) {
    if (e.is_string())
      r.push_back(e.get<std::string>());
    else if (e.is_null())
      r.emplace_back();
    else
      return TypeError(key, e, "string");
  }
  out = std::move(r);
}

void Reader::Get(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = Find(obj_, key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  std::vector<std::string> r;
  Get(key, r);
  // A failed read leaves r empty while the array is not, so the sizes differ and out stays as it
  // was; an empty array matches at 0 and gives an empty list, not nullopt.
  if (v->is_array() && r.size() == v->size()) out = std::move(r);
}

bool Scanner::text(std::string_view& out) {
  ws();
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = ++p_;
  // The first quote found may be an escaped one, but then the backslash before it lies in the
  // checked range and the call fails, so no escape needs decoding.
  const void* q = std::memchr(start, '"', static_cast<size_t>(end_ - start));
  if (!q) return false;
  const char* stop = static_cast<const char*>(q);
  // Eight bytes at a time: a control byte, a byte from 0x80 up or a backslash ends the subset.
  const char* c = start;
  for (; stop - c >= 8; c += 8) {
    uint64_t w;
    std::memcpy(&w, c, 8);
    constexpr uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    // For byte 0x1f the subtraction gives 0xff and the high bit survives; for 'A', 0x41, it gives
    // 0x21. A borrow can mark a neighbour wrongly, but only after a byte that already fails the
    // test.
    const uint64_t control = (w - ones * 0x20) & ~w;         // high bit set where a byte < 0x20
    const uint64_t x = w ^ (ones * '\\');
    const uint64_t backslash = (x - ones) & ~x;               // high bit set where a byte == '\\'
    if ((control | backslash | w) & high) return false;
  }
  for (; c < stop; ++c) {
    auto b = static_cast<unsigned char>(*c);
    if (b < 0x20 || b >= 0x80 || b == '\\') return false;
  }
  p_ = stop + 1;
  out = std::string_view(start, static_cast<size_t>(stop - start));
  return true;
}

bool Scanner::String(std::string& out) {
  std::string_view v;
  if (!text(v)) return false;
  out.assign(v);
  return true;
}

bool Scanner::Int(int64_t& out) {
  ws();
  const char* c = p_;
  bool negative = c < end_ && *c == '-';
  if (negative) ++c;
  const char* digits = c;
  uint64_t v = 0;  // 19 digits cannot overflow it
  while (c < end_ && *c >= '0' && *c <= '9') {
    if (c - digits == 19) return false;
    v = v * 10 + static_cast<uint64_t>(*c - '0');
    ++c;
  }
  // The limit applies to the magnitude, so -9223372036854775808 is left to Parse, as is a number
  // with a leading zero such as 007.
  if (c == digits || (*digits == '0' && c - digits > 1) || v > INT64_MAX) return false;
  if (c < end_ && (*c == '.' || *c == 'e' || *c == 'E')) return false;
  p_ = c;
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool Scanner::Int(int& out) {
  int64_t v;
  if (!Int(v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool Scanner::literal(std::string_view word) {
  ws();
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool Scanner::Bool(bool& out) {
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool Scanner::Null() { return literal("null"); }

bool Scanner::Skip() {
  ws();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': {
      std::string_view v;
      return text(v);
    }
    case '{':
      // Recursion goes through open, which limits the nesting to 64 levels and with it the stack
      // used.
      return Object([this](std::string_view) { return Skip(); });
    case '[':
      return Array([this] { return Skip(); });
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      break;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  const char* c = p_;
  auto digits = [&] {
    const char* from = c;
    while (c < end_ && *c >= '0' && *c <= '9') ++c;
    return c - from;
  };
  if (c < end_ && *c == '-') ++c;
  const char* first = c;
  auto n = digits();
  if (n == 0 || (*first == '0' && n > 1)) return false;
  bool integer = n <= 18;
  if (c < end_ && *c == '.') {
    ++c;
    if (digits() == 0) return false;
    integer = false;
  }
  if (c < end_ && (*c == 'e' || *c == 'E')) {
    ++c;
    if (c < end_ && (*c == '+' || *c == '-')) ++c;
    if (digits() == 0) return false;
    integer = false;
  }
  // Parse refuses a number beyond a double's range ("5e500"); the quick path must not take it.
  if (!integer && !std::isfinite(std::strtod(std::string(p_, c).c_str(), nullptr))) return false;
  p_ = c;
  return true;
}

bool Scanner::End() {
  ws();
  return p_ == end_;
}

// All names are tried exactly before letter case is ignored. With names "id" and "url", "url"
// gives 1, a second "url" or a "URL" gives kOutside, and "size" gives kSkip. seen_ is not reset,
// so one Fields serves one JSON object.
int Fields::Match(std::string_view key) {
  for (size_t i = 0; i < size_; ++i) {
    if (key == names_[i]) {
      if (seen_ & (uint64_t{1} << i)) return kOutside;
      seen_ |= uint64_t{1} << i;
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < size_; ++i)
    if (EqualFold(key, names_[i])) return kOutside;
  return kSkip;
}

}  // namespace ovl::json
