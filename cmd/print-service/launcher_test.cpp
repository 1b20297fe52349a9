// The launcher: probing the service, then the page or the dialog.
#include "cmd/print-service/launcher.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <sstream>

#include "internal/base/platform.h"

namespace {

namespace asio = boost::asio;

// Stands in for the outside world of openUI: calls are noted instead of carried out. The functions
// made by env() hold a pointer to this Recorder, so it must outlive the Env and stay where it is.
struct Recorder {
  int probes = 0;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::vector<std::string>> started, waited;
  std::ostringstream err;

  launcher::Env env(int port, std::function<bool(int n)> alive) {
    launcher::Env e;
    e.port = port;
    // alive gets the number of the probe, counted from 1, so a test can let the service come up at
    // a chosen try.
    e.probe = [this, alive] { return alive(++probes); };
    e.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    e.start = [this](const std::vector<std::string>& c) { started.push_back(c); };
    e.runAndWait = [this](const std::vector<std::string>& c) { waited.push_back(c); };
    e.err = &err;
    return e;
  }
};

TEST(Launcher, ServiceDownShowsTheDialogAfterTenPausedProbes) {
  Recorder r;
  EXPECT_EQ(launcher::openUI(r.env(9641, [](int) { return false; })), 0);
  EXPECT_EQ(r.probes, 11);  // ten tries, then one more
  // A pause follows each failed try, the tenth too, which makes ten pauses for eleven probes.
  EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
  EXPECT_TRUE(r.started.empty());  // no browser
  auto dialog = base::platform::DialogCommand(launcher::kDialogTitle, launcher::kDialogMessage, launcher::kDialogButton);
  if (dialog.empty()) {
    EXPECT_EQ(r.err.str(), "Dazozazu的后台服务没有运行。\n\n请重新运行安装包；如果还不行，重启电脑后再试。\n");
    EXPECT_TRUE(r.waited.empty());
  } else {
    EXPECT_EQ(r.waited, std::vector<std::vector<std::string>>{dialog});
  }
}

TEST(Launcher, ServiceComingUpOpensThePage) {
  Recorder r;
  EXPECT_EQ(launcher::openUI(r.env(9641, [](int n) { return n >= 3; })), 0);
  // Probes 1 and 2 fail and are each followed by a pause; probe 3 ends the loop and probe 4
  // confirms before the page opens.
  EXPECT_EQ(r.pauses.size(), 2u);
  EXPECT_TRUE(r.waited.empty());
  auto open = base::platform::OpenURLCommand("http://127.0.0.1:9641/");
  if (open.empty()) {
    EXPECT_EQ(r.err.str(), "请在浏览器里打开 http://127.0.0.1:9641/\n");
  } else {
    ASSERT_EQ(r.started.size(), 1u);
    EXPECT_EQ(r.started[0], open);
    EXPECT_EQ(r.started[0].back(), "http://127.0.0.1:9641/");
  }
}

TEST(Launcher, ProbeConnectsToTheLoopbackPort) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The listening socket's backlog completes the
  // connection, so the probe succeeds though accept is never called.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  int port = a.local_endpoint().port();
  EXPECT_TRUE(launcher::uiAlive(port));
  a.close();
  EXPECT_FALSE(launcher::uiAlive(port));
}

TEST(Launcher, DialogStatement) {
  // The statement osascript runs on macOS; line breaks become \n inside the string.
  EXPECT_EQ(base::platform::AppleScriptDialog(launcher::kDialogTitle, launcher::kDialogMessage,
                                              launcher::kDialogButton),
            "display dialog \"Dazozazu的后台服务没有运行。\\n\\n请重新运行安装包；如果还不行，重启电脑后再试。\" "
            "with title \"Dazozazu\" buttons {\"好\"} default button 1 with icon caution");
  EXPECT_EQ(base::platform::AppleScriptString("a \"q\" \\ b"), "\"a \\\"q\\\" \\\\ b\"");
#if defined(__APPLE__)
  EXPECT_EQ(base::platform::DialogCommand("T", "M", "B")[0], "/usr/bin/osascript");
  EXPECT_EQ(base::platform::OpenURLCommand("u"), (std::vector<std::string>{"/usr/bin/open", "u"}));
#endif
}

}  // namespace
