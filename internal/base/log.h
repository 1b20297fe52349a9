// The process-wide logger: one line per call on standard error, each
// beginning with the local date and time ("2024/03/05 14:07:09 ").
// Thread-safe; one write per line.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Tests can watch the log: the sink gets each complete line (prefix and
// line feed included) in addition to standard error. Pass {} to remove it.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

// Formats a list of strings as "[a b c]".
std::string ListText(const std::vector<std::string>& items);

}  // namespace base
