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
#include <type_traits>
#include <vector>

#include "cmd/print-service/webui.h"
#include "internal/rprint/queues.h"
#include "internal/runtime/config_ops.h"

namespace webui_test {

// Gives the server `fake` for every part of the service it stands in for.
// One that stands in for the remote printers' queues gets the
// configuration's operations on s.cfgPath (set before) over them, telling
// no runtime.
template <class T>
void Use(webui::Settings& s, const std::shared_ptr<T>& fake) {
  if constexpr (std::is_base_of_v<webui::ShareHosts, T>) s.hosts = fake;
  if constexpr (std::is_base_of_v<webui::Networks, T>) s.networks = fake;
  if constexpr (std::is_base_of_v<webui::PrintQueues, T>) s.printQueues = fake;
  if constexpr (std::is_base_of_v<webui::SharedPrinters, T>) s.sharedPrinters = fake;
  if constexpr (std::is_base_of_v<webui::WaitingJobs, T>) s.waiting = fake;
  if constexpr (std::is_base_of_v<webui::Following, T>) s.following = fake;
  if constexpr (std::is_base_of_v<webui::Identities, T>) s.identities = fake;
  if constexpr (std::is_base_of_v<webui::RemoteJobs, T>) s.remoteJobs = fake;
  if constexpr (std::is_base_of_v<rprint::RemoteQueues, T>) {
    s.changes = std::make_shared<runtime::ConfigOps>(s.cfgPath, fake);
  }
}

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
