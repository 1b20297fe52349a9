// URL query encoding and parsing (form encoding: a blank is "+").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Query keys and values in the order they were added or parsed.
class Query {
 public:
  void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Encoded text, keys in ascending byte order (values of one key keep their order).
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Escapes a query component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape; false for a malformed "%" escape.
bool QueryUnescape(std::string_view s, std::string& out);
// Parses "a=1&b=2". Pairs with malformed escapes or a ";" in them are skipped.
Query ParseQuery(std::string_view raw);

}  // namespace base
