/*
 * Finds out whether the local service accepts connections, then brings up its page or a dialog.
 * openUI decides and reaches the outside only through the Env it is given; DefaultEnv fills that
 * with the socket probe and the two ways of running a program. Where the platform gives no
 * command, the text goes to env.err instead.
 */
#include "cmd/print-service/launcher.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "cmd/print-service/webui.h"
#include "internal/base/file.h"
#include "internal/base/platform.h"
#include "internal/macprint/run.h"

namespace launcher {

bool uiAlive(int port, std::chrono::milliseconds timeout) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return false;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  int flags = ::fcntl(fd.get(), F_GETFL, 0);
  // Non-blocking, so that connect returns at once and poll can bound the wait by the timeout.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // poll also wakes for a refused connection, so only SO_ERROR tells whether the connect
  // succeeded: 0 means it did.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return false;
  return soerr == 0;
}

std::string pageURL(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

namespace {

// Starts a program and leaves it running; the launcher does not wait for
// it. A second fork hands the program to init so that no zombie is left.
void startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  // execv wants writable char pointers; args points into this copy, which must stay unchanged
  // until the fork.
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (::fork() == 0) {
      ::setsid();
      base::platform::CloseFrom(3);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void runWaiting(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  // The dialog speaks to the user: it keeps the user's language.
  (void)macprint::run(std::chrono::duration_cast<std::chrono::milliseconds>(kDialogWait), argv[0], rest,
                      macprint::Streams::Both, macprint::Locale::Inherited);
}

}  // namespace

Env DefaultEnv() {
  Env e;
  e.port = webui::kUIPort;
  // The probe keeps its own copy of the port: changing e.port afterwards alters the page's address
  // but not what is probed.
  e.probe = [port = e.port] { return uiAlive(port); };
  e.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  e.start = startDetached;
  e.runAndWait = runWaiting;
  e.err = &std::cerr;
  return e;
}

int openUI(const Env& env) {
  for (int i = 0; i < kProbeTries; ++i) {
    if (env.probe()) break;
    env.pause(kProbePause);
  }
  // This probe decides, even after a successful try. With refused connections the ten tries cost
  // about 5 s of pauses; if each probe runs into its 1 s timeout, the dialog comes after about 16
  // s.
  if (env.probe()) {
    std::string url = pageURL(env.port);
    auto cmd = base::platform::OpenURLCommand(url);
    if (cmd.empty()) {
      *env.err << "请在浏览器里打开 " << url << "\n";
    } else {
      env.start(cmd);
    }
    return 0;
  }
  auto cmd = base::platform::DialogCommand(kDialogTitle, kDialogMessage, kDialogButton);
  if (cmd.empty()) {
    *env.err << kDialogMessage << "\n";
  } else {
    env.runAndWait(cmd);
  }
  return 0;
}

int openUI() { return openUI(DefaultEnv()); }

}  // namespace launcher
