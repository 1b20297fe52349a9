// Comparison without regard to case, by Unicode simple case folding.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Decodes the code point at s[i] and advances i past it; an invalid byte
// gives U+FFFD and advances by one.
char32_t DecodeRune(std::string_view s, size_t& i);
// Unicode white space (the ideographic space included).
bool IsSpaceRune(char32_t c);
// The simple case folding of one code point.
char32_t FoldRune(char32_t c);
// True when a and b are equal under simple case folding. Invalid UTF-8
// bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);
// Removes ASCII white space (blank, \t, \n, \v, \f, \r) and the Unicode
// white space characters from both ends.
std::string_view TrimSpace(std::string_view s);

// `s` with every control character (U+0000 to U+001F and DEL) replaced by
// a blank: text from elsewhere made fit for one line of a log or of a
// configuration file.
std::string ControlsBlanked(std::string_view s);

}  // namespace base
