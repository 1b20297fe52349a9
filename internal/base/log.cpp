#include "internal/base/log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "internal/base/fold.h"
#include "internal/base/timefmt.h"

namespace base {
namespace {
std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void Log(std::string_view message) {
  std::string line = FormatLocal(std::chrono::system_clock::now(), kLogTimeFormat);
  line += ' ';
  // One message, one line: a line feed or other control character inside
  // it (a peer's name, a tool's output) becomes a blank.
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += ControlsBlanked(message);
  line += '\n';
  {
    std::lock_guard lock(sinkMu());
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (sink()) sink()(line);
  }
}

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu());
  sink() = std::move(s);
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace base
