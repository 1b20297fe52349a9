#include "internal/base/json.h"

#include <fmt/format.h>

#include <limits>

namespace base::json {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t validSeq(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = validSeq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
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
  try {
    return Value::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0) {
      what = what.substr(p + 2);
    }
    return Fail("JSON 格式不对: " + what);
  }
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
