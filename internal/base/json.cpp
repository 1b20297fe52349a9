#include "internal/base/json.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <vector>

namespace base::json {

namespace {

// Where a well-formed sequence that starts with lead byte `c` may have its
// second byte (Unicode's table of well-formed UTF-8); length 0: `c` starts none.
struct leadRule {
  size_t len;
  unsigned char lo, hi;
};
leadRule ruleFor(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The JSON value built straight from parser events. Object keys go to the
// end of their object without the ordered map's search for an equal key;
// an object that grows large gets an index for that, so text with many keys
// parses in time linear in its size. A repeated key keeps its first place
// and takes the last value, as the library's own parser does.
class builder {
 public:
  explicit builder(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t n, const std::string&) { return put(Value(n)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) {
    Value* v = place(Value::object());
    stack_.push_back({v, {}});
    return true;
  }
  bool key(std::string& k) {
    level& top = stack_.back();
    auto& items = static_cast<Value::object_t::Container&>(top.v->get_ref<Value::object_t&>());
    if (items.size() < kIndexFrom) {
      for (auto& [name, value] : items) {
        if (name == k) {
          value = nullptr;
          slot_ = &value;
          return true;
        }
      }
    } else {
      if (top.index.empty()) {
        for (size_t i = 0; i < items.size(); ++i) top.index.emplace(items[i].first, i);
      }
      auto [it, fresh] = top.index.emplace(k, items.size());
      if (!fresh) {
        items[it->second].second = nullptr;
        slot_ = &items[it->second].second;
        return true;
      }
    }
    items.emplace_back(std::move(k), nullptr);
    slot_ = &items.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value* v = place(Value::array());
    stack_.push_back({v, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kIndexFrom = 16;
  struct level {
    Value* v;
    std::unordered_map<std::string, size_t> index;
  };

  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back().v;
    if (top->is_array()) {
      auto& items = top->get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Value& root_;
  std::vector<level> stack_;
  Value* slot_ = nullptr;
  std::string error_;
};

}  // namespace

// Invalid sequences are replaced as Unicode recommends ("maximal subpart"):
// one U+FFFD for each longest start of a well-formed sequence, and one for
// each byte that starts none. The library's writer follows the same rule.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    leadRule r = ruleFor(static_cast<unsigned char>(s[i]));
    if (r.len == 1) {
      out += s[i++];
      continue;
    }
    size_t n = 1;
    if (r.len > 1) {
      while (n < r.len && i + n < s.size()) {
        auto c = static_cast<unsigned char>(s[i + n]);
        unsigned char lo = n == 1 ? r.lo : 0x80;
        unsigned char hi = n == 1 ? r.hi : 0xBF;
        if (c < lo || c > hi) break;
        ++n;
      }
    }
    if (n == r.len) {
      out.append(s.data() + i, n);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::string Dump(const Value& v, int indent) {
  std::string text = v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  // "<", ">" and "&" can only stand inside strings in JSON text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  std::string clean = ValidUTF8(text);
  Value v;
  builder b(v);
  bool ok = false;
  try {
    ok = Value::sax_parse(clean, &b);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("JSON 格式不对: ") + e.what());
  }
  if (ok) return v;
  std::string what = b.error();
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0) {
    what = what.substr(p + 2);
  }
  return Fail("JSON 格式不对: " + what);
}

const char* KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

Reader::Reader(const Value& v, std::string_view type) : type_(type) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    err_ = Error(fmt::format("JSON: 不能把 {} 读成 {}", KindOf(v), type_));
  }
}

const Value* Reader::find(const char* key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

void Reader::typeError(const char* key, const Value& v, const char* want) {
  if (!err_) {
    err_ = Error(fmt::format("JSON: {}.{} 应为 {}，却是 {}", type_, key, want, KindOf(v)));
  }
}

void Reader::Field(const char* key, std::string& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
}

void Reader::Field(const char* key, bool& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
}

void Reader::Field(const char* key, int64_t& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return;
    }
  }
  typeError(key, *v, "integer");
}

void Reader::Field(const char* key, int& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return;
  int64_t wide = 0;
  std::optional<Error> before = err_;
  Field(key, wide);
  if (err_ && !before) return;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return typeError(key, *v, "integer");
  }
  out = static_cast<int>(wide);
}

void Reader::Field(const char* key, std::optional<std::vector<std::string>>& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return typeError(key, *v, "array");
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      return typeError(key, e, "string");
    }
  }
  out = std::move(items);
}

Result<void> Reader::Done() const {
  if (err_) return Fail(*err_);
  return Ok();
}

}  // namespace base::json
