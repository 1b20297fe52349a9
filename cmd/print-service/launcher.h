// The launcher: the program started without a flag. It waits briefly for the
// service, then opens its page in the browser or explains that the service
// is not running.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace launcher {

inline constexpr std::chrono::seconds kProbeTimeout{1};
inline constexpr int kProbeTries = 10;
inline constexpr std::chrono::milliseconds kProbePause{500};
// How long the dialog may stay open before the launcher gives up on it.
inline constexpr std::chrono::minutes kDialogWait{30};

inline constexpr const char* kDialogTitle = "Dazozazu";
inline constexpr const char* kDialogMessage =
    "Dazozazu的后台服务没有运行。\n\n请重新运行安装包；如果还不行，重启电脑后再试。";
inline constexpr const char* kDialogButton = "好";

// Whether something accepts a TCP connection on 127.0.0.1:port within `timeout`.
bool uiAlive(int port, std::chrono::milliseconds timeout = kProbeTimeout);

// The page's address for a port: "http://127.0.0.1:" port "/".
std::string pageURL(int port);

// What openUI does to the outside world; tests replace members.
struct Env {
  int port;
  std::function<bool()> probe;                                         // uiAlive(port)
  std::function<void(std::chrono::milliseconds)> pause;                // sleep
  std::function<void(const std::vector<std::string>&)> start;          // run, don't wait
  std::function<void(const std::vector<std::string>&)> runAndWait;     // run, wait for the end
  std::ostream* err;                                                   // standard error
};
// The product's environment: port 9641, real probes, sleeps and programs.
Env DefaultEnv();

// Probes up to kProbeTries times, kProbePause apart, probes once more, then
// opens the page or shows the dialog. Always returns 0.
int openUI(const Env& env);
int openUI();

}  // namespace launcher
