/*
 * Turns a query string into ordered key/value pairs and back. ParseQuery cuts the raw text at "&"
 * and "=" before QueryUnescape decodes the parts, so an escaped separator stays data; Encode works
 * the other way round, escaping keys and values before it joins them.
 */
#include "internal/base/url.h"

#include <algorithm>

namespace base {

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return "";
}

bool Query::Has(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::string Query::Encode() const {
  // Sorts a copy, so items_ keeps its own order: b=2, a=3, a=1 comes out as a=3&a=1&b=2.
  std::vector<std::pair<std::string, std::string>> sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xE9 gives "%E9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: in "%4" i + 2 is 2, equal to the size, so the call fails, leaving
      // in out what was decoded so far.
      if (i + 2 >= s.size()) return false;
      int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first "=" splits: "a=b=c" gives the value "b=c", and a bare "a" gets an empty value.
    auto eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    q.Add(std::move(key), std::move(value));
  }
  return q;
}

}  // namespace base
