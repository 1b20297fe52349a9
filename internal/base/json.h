// JSON text with the system's rules:
//  - keys in the order in which a record adds them (ordered objects);
//  - "<", ">" and "&" inside strings written as \u003c, \u003e, \u0026;
//  - invalid UTF-8 becomes U+FFFD, in writing and in reading, and never throws;
//  - reading: absent keys and null give the zero value, unknown keys are
//    ignored, a value of the wrong type is an error;
//  - a list that was never set (std::nullopt) is written as null, an empty
//    list as []; both read back as what they were.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// Compact text (indent < 0) or indented by `indent` blanks per level.
std::string Dump(const Value& v, int indent = -1);

// Parses text; invalid UTF-8 is replaced by U+FFFD first.
Result<Value> Parse(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string ValidUTF8(std::string_view s);

// An optional list as JSON: null when never set.
template <class T, class F>
Value ListValue(const std::optional<std::vector<T>>& list, F toValue) {
  if (!list) return Value(nullptr);
  Value a = Value::array();
  for (const auto& item : *list) a.push_back(toValue(item));
  return a;
}
inline Value StringList(const std::optional<std::vector<std::string>>& list) {
  return ListValue(list, [](const std::string& s) { return Value(s); });
}

// Reads the fields of one JSON object into a record. Each Field call reads
// one key; the first type error is kept and reported by Done().
//
//   Reader r(v, "Remote");
//   r.Field("id", out.ID);
//   r.Field("port", out.Port);
//   if (auto st = r.Done(); !st) return std::unexpected(st.error());
class Reader {
 public:
  // `v` may be an object or null (null reads as all zero values).
  Reader(const Value& v, std::string_view type);

  void Field(const char* key, std::string& out);
  void Field(const char* key, bool& out);
  void Field(const char* key, int& out);
  void Field(const char* key, int64_t& out);
  void Field(const char* key, std::optional<std::vector<std::string>>& out);
  // A nested record or list of records: `read(value, out)` returns Result<void>.
  template <class T, class F>
  void Object(const char* key, T& out, F read) {
    const Value* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) return typeError(key, *v, "object");
    if (auto st = read(*v, out); !st && !err_) err_ = st.error();
  }
  template <class T, class F>
  void List(const char* key, std::optional<std::vector<T>>& out, F read) {
    const Value* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return typeError(key, *v, "array");
    std::vector<T> items;
    for (const auto& e : *v) {
      T item{};
      if (auto st = read(e, item); !st) {
        if (!err_) err_ = st.error();
        continue;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

  Result<void> Done() const;
  // The object itself was of the wrong type (not an object or null).
  bool ok() const { return !err_; }

 private:
  const Value* find(const char* key) const;
  void typeError(const char* key, const Value& v, const char* want);

  const Value* obj_ = nullptr;
  std::string type_;
  std::optional<Error> err_;
};

// Kind of a JSON value as a word ("string", "number", "bool", ...).
const char* KindOf(const Value& v);

}  // namespace base::json
