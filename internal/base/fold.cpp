/*
 * Decodes UTF-8 one code point at a time and builds case-insensitive comparison and white space
 * trimming on that. Malformed input never stops the work: the decoder yields U+FFFD and moves on
 * by one byte, so loops over it always advance.
 */
#include "internal/base/fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace base {

namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};
// Entries must be in ascending order of `from`, because FoldRune searches them by halves.
constexpr FoldPair kFold[] = {
#include "internal/base/casefold_table.inc"
};

// Decodes one code point at s[i]; advances i. Invalid bytes give U+FFFD.
char32_t decodeRune(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t n = 0;
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  }
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. E0 80 80 decodes to 0, below
  // 0x800, so it gives U+FFFD for each of its three bytes.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t& i) { return decodeRune(s, i); }
bool IsSpaceRune(char32_t c) { return isSpaceRune(c); }

char32_t FoldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::lower_bound(std::begin(kFold), std::end(kFold), c,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFold) && it->from == c) return it->to;
  return c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = decodeRune(a, i);
    char32_t y = decodeRune(b, j);
    if (x != y && FoldRune(x) != FoldRune(y)) return false;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or more, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t k = b;
    if (!isSpaceRune(decodeRune(s, k))) break;
    b = k;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t k = start;
    char32_t c = decodeRune(s, k);
    // The decoded character must end exactly at `e`. For "a" plus U+3000, e is 4 and start becomes
    // 1; decoding ends at 4, so e drops to 1.
    if (k != e || !isSpaceRune(c)) break;
    e = start;
  }
  // The result points into the caller's text and must not outlive it.
  return s.substr(b, e - b);
}

std::string ControlsBlanked(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // With a signed char, bytes from 0x80 up would be negative and pass the test below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace base
