// Address text typed by the user on the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webui {

// The IPv4 address of `s` in dotted text when `s` is an IPv4 literal
// (no leading zeros) or an IPv4-mapped IPv6 literal; empty otherwise.
std::string ipv4Of(std::string_view s);
// Whether `s` is an IPv4 or IPv6 address literal (no port, no zone).
bool isIPLiteral(std::string_view s);
// The extra addresses of a scan: ",", "，" and "、" separate like blanks,
// pieces are split at runs of Unicode white space, and only IPv4 (or
// IPv4-mapped) literals stay, in dotted form, in typed order.
std::vector<std::string> parseExtraAddrs(std::string_view text);

}  // namespace webui
