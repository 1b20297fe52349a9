// The web UI's server: listening with retries, connections, the route table
// and its two guards, and the common JSON request and reply rules.
#include "cmd/print-service/webui.h"
#include "cmd/print-service/webui_messages.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <sstream>

#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/base/platform.h"
#include "internal/base/server.h"
#include "internal/base/task.h"
#include "internal/macprint/queues.h"
#include "internal/remote/relocate.h"
#include "internal/runtime/runtime.h"
#include "internal/rprint/joblog.h"

namespace webui {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using base::json::Value;

namespace {

constexpr const char* kListenAddr = "127.0.0.1";
// Request headers larger than this end the connection.
constexpr std::uint32_t kHeaderBytes = 1 << 20;
// After a body longer than kBodyLimit the connection is closed; the unread
// rest is drained for at most this long so that the reply is not lost to a
// reset.
constexpr std::chrono::seconds kDrainLimit{2};
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::size_t kChunk = 8192;
// Back-off after a failed accept (no descriptors left, ...).
// At stop, how long cancelled connections may take to end before their
// sockets are closed (the service waits 10 seconds for the whole web UI).
constexpr std::chrono::seconds kStopWait{3};

}  // namespace

// ---- replies and requests -------------------------------------------------

void writeJSON(Response& w, const Value& value) {
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/json; charset=utf-8");
  w.body() = base::json::Dump(value) + "\n";
}

void writeErr(Response& w, std::string_view message) {
  Value v = Value::object();
  v["error"] = std::string(message);
  writeJSON(w, v);
}

void writeText(Response& w, http::status status, std::string_view text) {
  w.result(status);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = std::string(text) + "\n";
}

base::Result<void> readJSONValue(const Request& r,
                                 const std::function<base::Result<void>(const Value&)>& read) {
  if (r.body.empty()) return base::Fail(kBadRequest);
  // One JSON value is read from the start of the body; what follows it is
  // not looked at. A body cut at the limit inside the value fails here.
  std::istringstream in(base::json::ValidUTF8(r.body));
  Value v;
  try {
    in >> v;
  } catch (const std::exception&) {
    return base::Fail(kBadRequest);
  }
  // Every request body is an object; `null` is not one.
  if (!v.is_object()) return base::Fail(kBadRequest);
  if (auto st = read(v); !st) return base::Fail(kBadRequest);
  return base::Ok();
}

namespace {

// Go-style split of "host:port" and "[host]:port"; false when it doesn't split.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != colon) return false;  // "]" must be followed by the port's colon
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  port = hostport.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  return true;
}

}  // namespace

bool localHost(std::string_view value, int port) {
  std::string_view host = value, p;
  if (!splitHostPort(value, host, p)) {
    host = value;
    p = {};
  }
  if (!p.empty() && p != std::to_string(port)) return false;
  return host == "127.0.0.1" || base::EqualFold(host, "localhost");
}

// ---- routes ---------------------------------------------------------------

namespace {

std::string_view pathOf(const Request& r) {
  std::string_view target = r.head.target();
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return target;
}

asio::awaitable<void> guarded(Handler h, const Request& r, Response& w) {
  if (r.head.method_string() != "POST" || r.head[kUIHeader] != "1") {
    writeText(w, http::status::forbidden, "forbidden");
    co_return;
  }
  co_await h(r, w);
}

struct Routes {
  std::map<std::string, Handler, std::less<>> exact;
  Handler fallback;
};

asio::awaitable<void> dispatch(std::shared_ptr<const Routes> routes, std::shared_ptr<webUI> ui,
                               int port, const Request& r, Response& w) {
  (void)ui;
  if (!localHost(r.head[http::field::host], port)) {
    writeText(w, http::status::forbidden, "forbidden");
    co_return;
  }
  w.set(http::field::cache_control, "no-store");
  auto it = routes->exact.find(pathOf(r));
  const Handler& h = it != routes->exact.end() ? it->second : routes->fallback;
  co_await h(r, w);
}

}  // namespace

namespace {

std::string configPath(const Settings& s) {
  return s.cfgPath.empty() ? base::platform::DataPath(rprint::kConfigFileName) : s.cfgPath;
}

// The real share hosts, networks, print system and operations where the
// settings name none.
Settings withDefaults(Settings s) {
  if (!s.hosts) s.hosts = std::make_shared<ProtocolHosts>();
  if (!s.networks) s.networks = std::make_shared<SystemNetworks>();
  if (!s.printQueues) s.printQueues = std::make_shared<CupsQueues>();
  if (!s.sharedPrinters) s.sharedPrinters = std::make_shared<CupsPrinters>();
  if (!s.changes) s.changes = std::make_shared<runtime::ConfigOps>(configPath(s), std::make_shared<macprint::Queues>());
  return s;
}

}  // namespace

webUI::webUI(std::string machine, Settings s) : machine_(std::move(machine)), s_(withDefaults(std::move(s))) {
  port_.store(s_.port);
}

std::string webUI::cfgPath() const { return s_.changes->CfgPath(); }

std::string webUI::jobsPath() const {
  return s_.jobsPath.empty() ? base::platform::DataPath(rprint::kJobLogFileName) : s_.jobsPath;
}

Handler webUI::post(Handler h) {
  return [h = std::move(h)](const Request& r, Response& w) { return guarded(h, r, w); };
}

Handler webUI::handler() {
  auto self = shared_from_this();
  auto bind = [self](asio::awaitable<void> (webUI::*m)(const Request&, Response&)) -> Handler {
    return [self, m](const Request& r, Response& w) { return ((*self).*m)(r, w); };
  };
  auto routes = std::make_shared<Routes>();
  routes->exact.emplace("/icon.png", bind(&webUI::handleIcon));
  routes->exact.emplace("/api/state", bind(&webUI::handleState));
  routes->exact.emplace("/api/ping", post(bind(&webUI::handlePing)));
  routes->exact.emplace("/api/scan", post(bind(&webUI::handleScan)));
  routes->exact.emplace("/api/add", post(bind(&webUI::handleAdd)));
  routes->exact.emplace("/api/remove", post(bind(&webUI::handleRemove)));
  routes->exact.emplace("/api/test", post(bind(&webUI::handleTest)));
  routes->exact.emplace("/api/trust", post(bind(&webUI::handleTrust)));
  routes->exact.emplace("/api/release", post(bind(&webUI::handleRelease)));
  routes->exact.emplace("/api/cancel", post(bind(&webUI::handleCancel)));
  routes->exact.emplace("/api/reprint", post(bind(&webUI::handleReprint)));
  routes->exact.emplace("/api/sharing", bind(&webUI::handleShareState));
  routes->exact.emplace("/api/share", post(bind(&webUI::handleShare)));
  routes->fallback = bind(&webUI::handleIndex);
  std::shared_ptr<const Routes> table = routes;
  return [table, self](const Request& r, Response& w) {
    return dispatch(table, self, self->port_.load(), r, w);
  };
}

asio::awaitable<void> webUI::handleIndex(const Request& r, Response& w) {
  if (pathOf(r) != "/") {
    writeText(w, http::status::not_found, "404 page not found");
    co_return;
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.body() = std::string(pageHTML());
  co_return;
}

asio::awaitable<void> webUI::handleIcon(const Request&, Response& w) {
  w.result(http::status::ok);
  w.set(http::field::content_type, "image/png");
  w.body() = std::string(iconPNG());
  co_return;
}

// ---- the server -------------------------------------------------------------

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The web UI server's shared state, touched only on its strand.
struct uiServer {
  uiServer(asio::strand<asio::any_io_executor> st, std::shared_ptr<webUI> u, Settings s)
      : strand(st), ui(std::move(u)), settings(std::move(s)), retry(st) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<webUI> ui;
  Settings settings;
  Handler handler;
  asio::steady_timer retry;  // the wait before listening again
  bool stopped = false;
};

std::string listenError(const char* op, int port, const beast::error_code& ec) {
  return fmt::format("listen tcp {}:{}: {}: {}", kListenAddr, port, op, ec.message());
}

// Reads a request body of at most kBodyLimit bytes, all of it within
// settings.bodyTimeout; `truncated` when more was coming.
asio::awaitable<beast::error_code> readBody(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                            http::request_parser<http::buffer_body>& p, Request& req,
                                            std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::array<char, kChunk> chunk;
  while (!p.is_done()) {
    if (req.body.size() >= kBodyLimit) {
      req.truncated = true;
      break;
    }
    size_t want = std::min(chunk.size(), kBodyLimit - req.body.size());
    p.get().body().data = chunk.data();
    p.get().body().size = want;
    auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1));
    auto read = http::async_read(stream, buf, p, kTuple);
    auto [ec, n] = co_await base::Timed(stream, left, std::move(read));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    req.body.append(chunk.data(), want - p.get().body().size);
  }
  co_return beast::error_code{};
}

asio::awaitable<void> session(std::shared_ptr<uiServer> srv, std::shared_ptr<beast::tcp_stream> conn) {
  auto& stream = *conn;
  const Settings& set = srv->settings;
  beast::flat_buffer buf;
  bool cutOff = false;
  for (;;) {
    http::request_parser<http::buffer_body> p;
    p.header_limit(kHeaderBytes);
    p.body_limit(boost::none);  // bodies are cut at kBodyLimit below
    auto head = http::async_read_header(stream, buf, p, kTuple);
    auto [ec, n] = co_await base::Timed(stream, set.headerLimit, std::move(head));
    if (ec) break;

    Request req;
    auto body = readBody(stream, buf, p, req, set.bodyTimeout);
    if (co_await std::move(body)) break;
    req.head = http::request<http::empty_body>(p.get().base());

    Response res;
    res.version(req.head.version());
    try {
      co_await srv->handler(req, res);
    } catch (const std::exception& e) {
      base::Logf("网页请求 {} 出错: {}", std::string(req.head.target()), e.what());
      res = Response();
      res.version(req.head.version());
      res.set(http::field::cache_control, "no-store");
      writeErr(res, std::string("内部错误: ") + e.what());
    }
    bool keep = req.head.keep_alive() && !req.truncated;
    res.keep_alive(keep);
    beast::error_code wec;
    if (req.head.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
      http::response_serializer<http::string_body> sr(res);
      sr.split(true);
      auto write = http::async_write_header(stream, sr, kTuple);
      std::tie(wec, std::ignore) = co_await base::Timed(stream, set.writeTimeout, std::move(write));
    } else {
      res.prepare_payload();
      auto write = http::async_write(stream, res, kTuple);
      std::tie(wec, std::ignore) = co_await base::Timed(stream, set.writeTimeout, std::move(write));
    }
    if (wec) break;
    if (!keep) {
      cutOff = req.truncated;
      break;
    }
  }
  if (cutOff) {
    // What the client still sends after a cut-off body is drained, so that
    // closing does not reset the connection before the reply is read.
    co_await base::LingerClose(stream, kDrainLimit, kDrainBytes);
    co_return;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Listens until it succeeds (or the stop comes), waiting retryDelay after
// each failure; then serves until the stop and stops the connections.
asio::awaitable<void> serveLoop(std::shared_ptr<uiServer> srv, base::StopSignal& stop) {
  const int port = srv->settings.port;
  tcp::endpoint ep(asio::ip::make_address(kListenAddr), static_cast<unsigned short>(port));
  while (!srv->stopped) {
    auto ln = base::Listen(srv->strand, ep);
    if (ln) {
      beast::error_code ec;
      int bound = ln->local_endpoint(ec).port();
      srv->ui->setPort(bound);
      base::ServerOptions opts;
      opts.what = "设置网页";
      opts.stopWait = kStopWait;
      base::Session serve = [srv](std::shared_ptr<beast::tcp_stream> conn) { return session(srv, std::move(conn)); };
      auto core = std::make_shared<base::Server>(srv->strand.get_inner_executor(), std::move(*ln), std::move(opts),
                                                 std::move(serve));
      core->Start();
      if (srv->settings.listening) srv->settings.listening(bound);
      auto stopped = stop.Wait();
      co_await std::move(stopped);
      // Open connections are dropped.
      auto stopping = core->AsyncStop();
      co_await std::move(stopping);
      co_return;
    }
    base::Logf("设置网页启动失败（端口 {}）: {}，30 秒后重试", port, listenError(ln.error().op, port, ln.error().ec));
    srv->retry.expires_after(srv->settings.retryDelay);
    co_await srv->retry.async_wait(kTuple);
  }
}

// Ends the wait between two tries to listen when the stop comes.
asio::awaitable<void> watch(std::shared_ptr<uiServer> srv, base::StopSignal& stop) {
  auto stopped = stop.Wait();
  co_await std::move(stopped);
  srv->stopped = true;
  srv->retry.cancel();
}

}  // namespace

asio::awaitable<void> serveUI(std::string machine, base::StopSignal& stop, Settings s) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto ui = std::make_shared<webUI>(std::move(machine), s);
  auto srv = std::make_shared<uiServer>(strand, ui, std::move(s));
  srv->handler = ui->handler();
  auto watching = watch(srv, stop);
  base::Spawn(strand, std::move(watching), base::TaskEnd("设置网页停止出错"));
  auto serving = serveLoop(srv, stop);
  auto served = base::RunOn(strand, std::move(serving));
  co_await std::move(served);
}

namespace {

// The running service's side: its waiting jobs, its following of share
// hosts that changed their address, what its forwarders know of the
// share hosts' identities, and what became of its jobs over there.
class serviceView : public WaitingJobs, public Following, public Identities, public RemoteJobs {
 public:
  explicit serviceView(runtime::Runtime& rt) : rt_(rt), rel_(rt.Relocate) {}

  std::vector<rprint::WaitingJob> waiting() override { return rt_.Waiting(); }
  asio::awaitable<base::Result<void>> release(int job) override { return rt_.Release(job); }
  asio::awaitable<base::Result<void>> cancel(int job) override { return rt_.Cancel(job); }
  void answered(const rprint::Remote& r, const std::string& addr, const rprint::HostInfo& info) override {
    if (rel_) rel_->Answered(r, addr, info);
  }
  void lost(const rprint::Remote& r) override {
    if (rel_) rel_->Lost(r);
  }
  std::string search(const rprint::Remote& r) override { return rel_ ? rel_->State(r.HostName) : std::string(); }
  void identity(const rprint::Remote& r, bool proved, const std::string& shown) override {
    rt_.NoteIdentity(r.ID, r.Identity, proved, shown);
  }
  std::optional<std::string> identityShown(const rprint::Remote& r) override { return rt_.IdentityShown(r.ID); }
  std::map<std::string, rprint::JobStatus> remoteJobs() override {
    return rt_.Follow ? rt_.Follow->States() : std::map<std::string, rprint::JobStatus>{};
  }
  std::map<std::string, delivery::KeptView> reprints() override { return rt_.Reprints(); }
  asio::awaitable<base::Result<void>> reprint(std::string token) override { return rt_.Reprint(std::move(token)); }

 private:
  runtime::Runtime& rt_;
  decltype(runtime::Runtime::Relocate) rel_;
};

}  // namespace

asio::awaitable<void> serveUI(runtime::Runtime& rt, base::StopSignal& stop, Settings s) {
  if (!s.changes) s.changes = rt.Changes;
  auto view = std::make_shared<serviceView>(rt);
  if (!s.waiting) s.waiting = view;
  if (!s.following) s.following = view;
  if (!s.identities) s.identities = view;
  if (!s.remoteJobs) s.remoteJobs = view;
  auto served = serveUI(rt.Name, stop, std::move(s));
  co_await std::move(served);
}

}  // namespace webui
