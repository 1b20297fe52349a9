// Running a system tool: started directly (no shell), with a deadline that
// kills it, standard output and standard error read together (or standard
// output alone, on request). The tool starts with no signal blocked or
// ignored, whatever the calling thread has blocked.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace macprint {

inline constexpr std::chrono::seconds kLpstatTimeout{10};
inline constexpr std::chrono::seconds kLpadminTimeout{30};
inline constexpr std::chrono::seconds kLpTimeout{30};

inline constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
inline constexpr const char* kLpstat = "/usr/bin/lpstat";
inline constexpr const char* kLp = "/usr/bin/lp";

struct RunResult {
  std::string output;               // both streams in arrival order, trimmed
  std::optional<base::Error> error;  // "<program base name>: <output or failure>"
  bool ok() const { return !error; }
};

// Runs `program` with `args`, in the C locale (LC_ALL=C added to this
// process's environment), so that what it prints is the same on every
// system whatever language the user chose. The error's text is "%s: %s" with the
// program's base name and the output, or, when the output is empty, the
// failure's own description ("exit status N", "signal: killed", ...).
RunResult run(std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args);

// Which of the program's streams make its output.
enum class Streams {
  Both,        // standard output and standard error together
  OutputOnly,  // standard output; standard error is dropped
};
RunResult run(std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args, Streams streams);

// The locale a tool runs in.
enum class Locale {
  C,          // LC_ALL=C: for every tool whose output is read
  Inherited,  // this process's own: for a tool that talks to the user (a dialog)
};
RunResult run(std::chrono::milliseconds timeout, const std::string& program,
              const std::vector<std::string>& args, Streams streams, Locale locale);

}  // namespace macprint
