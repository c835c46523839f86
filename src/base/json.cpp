#include "base/json.h"

#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace ovl::json {

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("invalid JSON: %s", e.what()));
  }
}

std::string Dump(const Ordered& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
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
    out = static_cast<int64_t>(v->get<double>());
  } else {
    TypeError(key, *v, "int64");
  }
}

void Reader::Get(std::string_view key, int& out) {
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
  if (v->is_array() && r.size() == v->size()) out = std::move(r);
}

}  // namespace ovl::json
