/*
 * Reads the command line and hands over to the daemon, the queue removal or the launcher, or
 * prints the version; what the chosen part returns becomes the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "daemon.h"
#include "internal/base/file.h"
#include "launcher.h"

int main(int argc, char** argv) {
  std::string program = argc > 0 ? base::BaseName(argv[0]) : "print-service";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = cli::Parse(args, program, std::cerr);
  // A negative exitCode means that the program goes on.
  if (parsed.exitCode >= 0) return parsed.exitCode;

  switch (cli::Choose(parsed.flags)) {
    case cli::Mode::Version:
      std::cout << cli::kVersion << "\n";
      return 0;
    case cli::Mode::Daemon:
      return daemon_::runDaemon();
    case cli::Mode::RemoveQueues:
      return daemon_::removeQueues(std::cout, std::cerr);
    case cli::Mode::Launcher:
      return launcher::openUI();
  }
  return 0;
}
