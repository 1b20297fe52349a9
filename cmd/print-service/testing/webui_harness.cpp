/*
 * Runs the web UI's server inside the test process and sends it blocking HTTP requests. Server
 * spawns serveUI on its own io_context, run by three threads; the listening callback records the
 * port and wakes WaitListening. Stop fires the stop signal and waits for the serving future, and
 * the destructor does this before it ends the threads. Send is the plain client, and Action wraps
 * it as a POST from the page.
 */
#include "cmd/print-service/testing/webui_harness.h"

#include "internal/base/task.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

namespace webui_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Server::Server(webui::Settings s, std::string machine, int port, bool waitListening) {
  s.port = port;
  // Runs wherever the server calls it, so mu_ guards the port and the count that test threads
  // read.
  s.listening = [this](int p) {
    std::lock_guard lock(mu_);
    port_ = p;
    ++listens_;
    cv_.notify_all();
  };
  // Keeps the threads' run() from returning while there is no work yet.
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  auto serving = webui::serveUI(std::move(machine), stop_, std::move(s));
  done_ = base::SpawnFuture(ioc_.get_executor(), std::move(serving));
  if (waitListening) WaitListening(1, std::chrono::seconds(10));
}

Server::~Server() {
  Stop();
  work_.reset();
  // Drops work that is still pending, so the joins return even when Stop ran out of time.
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

bool Server::WaitListening(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The count is checked under the lock, so a listen that came before this call is not missed.
  return cv_.wait_for(lock, limit, [&] { return listens_ >= n; });
}

bool Server::Stop(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  stop_.Fire();
  // On a timeout stopped_ stays false, so a later call can wait again.
  if (done_.wait_for(limit) != std::future_status::ready) return false;
  stopped_ = true;
  return true;
}

Reply Send(int port, const std::string& method, const std::string& target, const std::string& body,
           std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> host) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  // A failure here or in the exchange below throws to the caller.
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  std::string h = host ? *host : "127.0.0.1:" + std::to_string(port);
  if (h != "-") req.set(http::field::host, h);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  req.keep_alive(false);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  http::read(stream, buf, p);
  Reply r;
  r.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) {
    std::string name(f.name_string());
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = p.get().body();
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return r;
}

Reply Action(int port, const std::string& target, const std::string& body) {
  return Send(port, "POST", target, body, {{"Content-Type", "application/json"}, {"X-VeziZadud-UI", "1"}});
}

}  // namespace webui_test
