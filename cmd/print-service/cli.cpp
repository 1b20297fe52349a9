/*
 * Turns the argument list into flags, and the flags into the one mode the process runs in. A
 * single table drives both the parsing and the usage text, so the two agree on the names. Parsing
 * ends at the first error or help request with an exit status set; otherwise the status stays -1
 * and the caller goes on to choose a mode.
 */
#include "cli.h"

#include <ostream>

namespace cli {

namespace {

// The member pointer ties a name to its bool in Flags, so a new flag needs a field and a row here,
// with no new branch in Parse.
struct FlagDef {
  const char* name;
  const char* usage;
  bool Flags::*field;
};

// In name order, as the usage text lists them.
constexpr FlagDef kFlags[] = {
    {"daemon", "以后台服务运行（LaunchDaemon 调用）", &Flags::daemon},
    {"remove-queues", "删除本机所有 Dazozazu 的打印队列（卸载脚本调用，要 root）", &Flags::removeQueues},
    {"version", "显示版本号", &Flags::version},
};

// The boolean spellings a flag value may take.
bool parseBool(const std::string& v, bool& out) {
  static const char* truths[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : truths) {
    if (v == t) return out = true, true;
  }
  for (const char* f : falses) {
    if (v == f) return out = false, true;
  }
  // `out` keeps its old value here.
  return false;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    u += "  -";
    u += f.name;
    u += "\n    \t";
    u += f.usage;
    u += "\n";
  }
  return u;
}

ParseOutcome Parse(const std::vector<std::string>& args, const std::string& program, std::ostream& err) {
  ParseOutcome out;
  for (const auto& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Must come before the check below, which would refuse the empty name that "--" leaves.
    if (arg == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err << "bad flag syntax: " << arg << "\n" << Usage(program);
      out.exitCode = 2;
      return out;
    }
    std::string value;
    bool hasValue = false;
    // "-version=true" splits into "version" and "true"; "-version=" has an empty value, which
    // parseBool refuses.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      err << Usage(program);
      out.exitCode = 0;
      return out;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) {
      err << "flag provided but not defined: -" << name << "\n" << Usage(program);
      out.exitCode = 2;
      return out;
    }
    bool on = true;
    if (hasValue && !parseBool(value, on)) {
      err << "invalid boolean value \"" << value << "\" for -" << name << ": parse error\n" << Usage(program);
      out.exitCode = 2;
      return out;
    }
    // A repeated flag takes its last value: "-daemon -daemon=false" ends as false.
    out.flags.*(def->field) = on;
  }
  return out;
}

Mode Choose(const Flags& f) {
  if (f.version) return Mode::Version;
  if (f.daemon) return Mode::Daemon;
  if (f.removeQueues) return Mode::RemoveQueues;
  return Mode::Launcher;
}

}  // namespace cli
