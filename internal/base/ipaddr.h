// IP address text as a user types it (the extra addresses of a scan, the
// address of a share host to add).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The IPv4 address of `s` in dotted text when `s` is an IPv4 literal
// (no leading zeros) or an IPv4-mapped IPv6 literal; empty otherwise.
std::string IPv4Of(std::string_view s);
// Whether `s` is an IPv4 or IPv6 address literal (no port, no zone).
bool IsIPLiteral(std::string_view s);
// The extra addresses of a scan: ",", "，" and "、" separate like blanks,
// pieces are split at runs of Unicode white space, and only IPv4 (or
// IPv4-mapped) literals stay, in dotted form, in typed order.
std::vector<std::string> ParseExtraAddrs(std::string_view text);

}  // namespace base
