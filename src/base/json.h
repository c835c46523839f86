// JSON helpers: our files are written with keys in a fixed order; our own files are read with
// keys matched regardless of letter case, unknown keys ignored, and the first type error kept.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovl::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

Result<Json> Parse(std::string_view text);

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

}  // namespace ovl::json
