// The command line: three boolean flags and the mode they choose.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace cli {

inline constexpr const char* kVersion = "1.0.0";

enum class Mode { Version, Daemon, RemoveQueues, Launcher };

struct Flags {
  bool daemon = false;
  bool version = false;
  bool removeQueues = false;
};

struct ParseOutcome {
  Flags flags;
  int exitCode = -1;  // >= 0: end the process with this status (usage shown)
};

// Parses args (without the program name). Writes usage and errors to `err`.
ParseOutcome Parse(const std::vector<std::string>& args, const std::string& program, std::ostream& err);
// The usage text with the three flags.
std::string Usage(const std::string& program);
// version, then daemon, then remove-queues; else the launcher.
Mode Choose(const Flags& f);

}  // namespace cli
