// The web UI server run inside a test: its own io_context and threads, a
// port picked by the system, stopped and joined when the harness ends.
#pragma once

#include <boost/asio.hpp>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/print-service/webui.h"

namespace webui_test {

class Server {
 public:
  // Starts serveUI with `s` (its port and listening callback are replaced
  // unless `port` is given) and waits until it listens.
  explicit Server(webui::Settings s, std::string machine = "TEST-MAC", int port = 0, bool waitListening = true);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Waits for the n-th (1-based) successful listen; false after `limit`.
  bool WaitListening(int n, std::chrono::milliseconds limit);
  // Fires the stop signal and waits until serveUI has returned.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  base::StopSignal stop_;
  std::future<void> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  int listens_ = 0;
  int port_ = 0;
  bool stopped_ = false;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP/1.1 request on a new connection to 127.0.0.1:port. `host` is the
// Host header ("127.0.0.1:port" when not given; "-" sends none).
Reply Send(int port, const std::string& method, const std::string& target, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}, std::optional<std::string> host = {});
// A POST through both guards, as the page sends it.
Reply Action(int port, const std::string& target, const std::string& body);

}  // namespace webui_test
