// The local web UI: the page, the icon and the JSON API on 127.0.0.1:9641.
//
// serveUI runs the server until its stop signal fires. Every request passes
// the Host guard; the actions also pass the POST guard. JSON replies have
// status 200 and report failures as {"error": "..."}; only "/api/trust"
// gives its refusals a 4xx status as well (there was nothing to trust).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/print-service/webui_ops.h"
#include "cmd/print-service/webui_remotes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stop_signal.h"
#include "internal/rprint/config.h"
#include "internal/runtime/config_ops.h"

namespace rprint {
class Runtime;
}

namespace webui {

namespace asio = boost::asio;
namespace http = boost::beast::http;

inline constexpr int kUIPort = 9641;
inline constexpr std::chrono::seconds kHeaderLimit{10};
// The whole request body must arrive within this time; writing a reply may
// take this long.
inline constexpr std::chrono::seconds kBodyTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kRetryDelay{30};
inline constexpr std::size_t kBodyLimit = 65536;
inline constexpr const char* kUIHeader = "X-VeziZadud-UI";
// Where the page's update link points.
inline constexpr const char* kDownloadURL = "https://dazozazu.com/download/";

// What serveUI needs besides the machine name. The defaults are the
// product's; tests change the port (0 picks a free one), the delays, the
// data paths and the operations.
struct Settings {
  int port = kUIPort;
  // The share hosts' port, for scanning and adding.
  int sharePort = rprint::kDefaultSharePort;
  std::chrono::milliseconds retryDelay = kRetryDelay;
  std::chrono::milliseconds headerLimit = kHeaderLimit;
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  std::string cfgPath;   // empty: the data directory's config.json
  std::string jobsPath;  // empty: the data directory's jobs.log
  // What the API calls. Null: the real share hosts, networks and print
  // system, and the configuration's operations on cfgPath with the print
  // system's queues (telling no runtime). serveUI(rt, ...) takes the
  // operations and the running service's side from the runtime; without
  // one, nothing waits and no share host is followed.
  std::shared_ptr<ShareHosts> hosts;
  std::shared_ptr<Networks> networks;
  std::shared_ptr<PrintQueues> printQueues;
  std::shared_ptr<SharedPrinters> sharedPrinters;
  std::shared_ptr<runtime::ConfigOps> changes;
  std::shared_ptr<WaitingJobs> waiting;
  std::shared_ptr<Following> following;
  std::shared_ptr<RemoteJobs> remoteJobs;  // null: no job is followed
  std::shared_ptr<Identities> identities;
  // Called with the bound port each time listening starts.
  std::function<void(int port)> listening;
};

// A request as the handlers see it: the headers and at most kBodyLimit
// bytes of the body (`truncated` when the body was longer).
struct Request {
  http::request<http::empty_body> head;
  std::string body;
  bool truncated = false;
};
using Response = http::response<http::string_body>;
using Handler = std::function<asio::awaitable<void>(const Request&, Response&)>;

// Replies shared by the routes.
void writeJSON(Response& w, const base::json::Value& value);
void writeErr(Response& w, std::string_view message);
void writeText(Response& w, http::status status, std::string_view text);
// Decodes one JSON object from the body into a record through `read`.
// Unknown keys are ignored; an empty, malformed, mistyped or truncated
// body is an error.
base::Result<void> readJSONValue(const Request& r,
                                 const std::function<base::Result<void>(const base::json::Value&)>& read);

// The state reply's list of waiting jobs.
base::json::Value waitingJSON(const std::vector<rprint::WaitingJob>& jobs);

// Host header values: 127.0.0.1 or localhost (any case), with no port or
// with `port`.
bool localHost(std::string_view host, int port = kUIPort);

// The server's one object. Every change of the configuration goes through
// settings().changes, whose operations serialise their read-change-save
// (the configuration's edit lock, before the runtime's locks).
class webUI : public std::enable_shared_from_this<webUI> {
 public:
  webUI(std::string machine, Settings s);

  // The route table with the Host guard in front.
  Handler handler();
  // Wraps an action in the POST guard.
  Handler post(Handler h);

  const std::string& machine() const { return machine_; }
  const Settings& settings() const { return s_; }
  // The port the Host guard accepts; set by serveUI once it listens.
  void setPort(int port) { port_.store(port); }

 private:
  asio::awaitable<void> handleIndex(const Request& r, Response& w);
  asio::awaitable<void> handleIcon(const Request& r, Response& w);
  asio::awaitable<void> handleState(const Request& r, Response& w);
  asio::awaitable<void> handlePing(const Request& r, Response& w);
  asio::awaitable<void> handleScan(const Request& r, Response& w);
  asio::awaitable<void> handleAdd(const Request& r, Response& w);
  asio::awaitable<void> handleRemove(const Request& r, Response& w);
  asio::awaitable<void> handleTest(const Request& r, Response& w);
  asio::awaitable<void> handleTrust(const Request& r, Response& w);
  asio::awaitable<void> handleRelease(const Request& r, Response& w);
  asio::awaitable<void> handleCancel(const Request& r, Response& w);
  asio::awaitable<void> handleWaitAction(const Request& r, Response& w, bool release);
  // Sends a job that failed at the office printer again (webui_wait.cpp).
  asio::awaitable<void> handleReprint(const Request& r, Response& w);
  // Sharing this computer's printers (webui_share.cpp).
  asio::awaitable<void> handleShareState(const Request& r, Response& w);
  asio::awaitable<void> handleShare(const Request& r, Response& w);

  std::string cfgPath() const;
  std::string jobsPath() const;
  base::Result<rprint::Remote> findRemote(const std::string& id) const;

  std::string machine_;
  Settings s_;
  std::atomic<int> port_{kUIPort};
};

// Runs the web UI until `stop` fires: listens on 127.0.0.1:port and retries
// every retryDelay while that fails. Open connections are dropped at stop
// (cancelled, then closed if they have not ended within a few seconds).
// Start it with base::Spawn on the service's executor; it returns once stopped.
// The waiting jobs and their release and cancel come from `rt` unless `s`
// sets them; `rt` must outlive the server's requests.
asio::awaitable<void> serveUI(runtime::Runtime& rt, base::StopSignal& stop, Settings s = {});
// The same with the machine name given directly.
asio::awaitable<void> serveUI(std::string machine, base::StopSignal& stop, Settings s = {});

// The embedded page and icon.
std::string_view pageHTML();
std::string_view iconPNG();

}  // namespace webui
