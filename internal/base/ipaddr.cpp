/*
 * Recognises IP address text and reduces it to plain dotted IPv4 where it can. ParseExtraAddrs
 * cuts the text into pieces with the decoder of fold.h and hands each to IPv4Of, which tries the
 * strict IPv4 parser first and then IPv6 for mapped addresses.
 */
#include "internal/base/ipaddr.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "internal/base/fold.h"

namespace base {

namespace {

// Strict dotted decimal: four fields of one to three digits, no leading
// zero, each at most 255.
bool parseIPv4(std::string_view s, std::array<uint8_t, 4>& out) {
  size_t field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Refuses a fourth digit, and stops before `value` can grow past 2559, so it can't overflow.
      if (i - start >= 3 || value > 255) return false;
      ++i;
    }
    size_t len = i - start;
    // "0" passes, "01" and an empty field don't.
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    out[field++] = static_cast<uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& out) {
  // inet_pton stops at a NUL byte: text with one is no address.
  if (s.empty() || s.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return false;
  // inet_pton needs a terminating NUL, which a string_view doesn't promise.
  std::string text(s);
  return ::inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

std::string dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool isSeparatorComma(char32_t c) { return c == ',' || c == 0xFF0C || c == 0x3001; }

}  // namespace

std::string IPv4Of(std::string_view s) {
  std::array<uint8_t, 4> v4;
  if (parseIPv4(s, v4)) return dotted(v4.data());
  std::array<uint8_t, 16> v6;
  if (!parseIPv6(s, v6)) return {};
  for (int i = 0; i < 10; ++i) {
    if (v6[i] != 0) return {};
  }
  if (v6[10] != 0xFF || v6[11] != 0xFF) return {};
  return dotted(v6.data() + 12);
}

bool IsIPLiteral(std::string_view s) {
  std::array<uint8_t, 4> v4;
  std::array<uint8_t, 16> v6;
  return parseIPv4(s, v4) || parseIPv6(s, v6);
}

std::vector<std::string> ParseExtraAddrs(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (std::string a = IPv4Of(piece); !a.empty()) out.push_back(std::move(a));
    // Cleared also when the piece was no address, so it can't run into the next one.
    piece.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = base::DecodeRune(text, i);
    if (base::IsSpaceRune(c) || isSeparatorComma(c)) {
      flush();
    } else {
      piece.append(text.substr(start, i - start));
    }
  }
  // The last piece has no separator after it.
  flush();
  return out;
}

}  // namespace base
