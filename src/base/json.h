// JSON helpers: our files are written with keys in a fixed order; our own files are read with
// keys matched regardless of letter case, unknown keys ignored, and the first type error kept.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovl::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Far deeper than any document of ours; each level costs the parser and the value it builds.
constexpr int kMaxDepth = 512;
inline const Sentinel ErrTooDeep{"json: nesting too deep"};

// Text whose arrays and objects nest deeper than maxDepth is refused with ErrTooDeep before it is parsed.
Result<Json> Parse(std::string_view text, int maxDepth = kMaxDepth);

// Indented with `indent` spaces, UTF-8 kept as is, no trailing newline.
std::string Dump(const Ordered& v, int indent = 2);
std::string Dump(const Json& v, int indent = 2);

// The member named key: the exact name first, else the first whose name matches ignoring ASCII case.
const Json* Find(const Json& obj, std::string_view key);

// Reads fields of one object into typed values. A JSON null leaves the target alone; a value of
// the wrong type leaves it alone too and records an error; reading goes on after errors.
class Reader {
 public:
  Reader(const Json& obj, std::string type) : obj_(obj), type_(std::move(type)) {}

  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, int& out);
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  // A null value makes out empty (nullopt).
  void Get(std::string_view key, std::optional<std::vector<std::string>>& out);

  // The first type error met, or null.
  const Error& Err() const { return err_; }
  void Record(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Json& Object() const { return obj_; }
  // The value under key (case-insensitive, exact match first); null when absent or JSON null.
  const Json* Field(std::string_view key) const;
  // Records "json: cannot unmarshal <type of v> into field <Type>.<key> of type <want>".
  void TypeError(std::string_view key, const Json& v, std::string_view want);

 private:
  const Json& obj_;
  std::string type_;
  Error err_;
};

// Go-like name of a JSON value's type for messages: "string", "number", "bool", "array", "object".
std::string_view TypeName(const Json& v);

// A forward-only reader for the plain subset of JSON that our large documents are made of: strings
// of printable ASCII without escapes, integers, literals, objects and arrays. It reads an order of
// magnitude faster than Parse. Anything outside the subset, or malformed, makes a call return false;
// the caller then falls back to Parse, which decides and words the error.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Calls each(key) for every member, in order; each reads the member's value. Keys are views into
  // the text. Returning false from each stops the scan with false.
  template <class F>
  bool Object(F&& each) {
    if (!open('{')) return false;
    if (close('}')) return true;
    for (;;) {
      std::string_view key;
      if (!text(key) || !punct(':') || !each(key)) return false;
      if (punct(',')) continue;
      return close('}');
    }
  }
  // Calls each() for every element; each reads it.
  template <class F>
  bool Array(F&& each) {
    if (!open('[')) return false;
    if (close(']')) return true;
    for (;;) {
      if (!each()) return false;
      if (punct(',')) continue;
      return close(']');
    }
  }
  bool String(std::string& out);
  bool Int(int64_t& out);  // an integer that fits in 63 bits, without fraction or exponent
  bool Int(int& out);      // and within int's range
  bool Bool(bool& out);
  // Consumes a null and returns true when the next value is one; nothing otherwise.
  bool Null();
  // Any value of the subset, numbers of every form included.
  bool Skip();
  // Only whitespace is left.
  bool End();

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool punct(char c) {
    ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool open(char c) {
    if (!punct(c)) return false;
    ++depth_;
    return depth_ <= kMaxDepth;
  }
  bool close(char c) {
    if (!punct(c)) return false;
    --depth_;
    return true;
  }
  bool text(std::string_view& out);
  bool literal(std::string_view word);

  static constexpr int kMaxDepth = 64;
  const char* p_;
  const char* end_;
  int depth_ = 0;
};

// Matches the keys of one object against the names a decoder reads, for Scanner: the index of the
// name, kSkip for an unrelated key, kOutside for a key that Reader would resolve differently (a
// second occurrence, or a match only without regard to letter case).
class Fields {
 public:
  static constexpr int kSkip = -1, kOutside = -2;
  static constexpr size_t kMaxNames = 16;
  // One is made per object read, so it keeps the names without allocating.
  explicit Fields(std::initializer_list<std::string_view> names) : size_(names.size()) {
    if (names.size() > kMaxNames) std::abort();
    std::copy(names.begin(), names.end(), names_.begin());
  }
  int Match(std::string_view key);

 private:
  std::array<std::string_view, kMaxNames> names_{};
  size_t size_;
  uint64_t seen_ = 0;
};

}  // namespace ovl::json
