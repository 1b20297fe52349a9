/*
 * Sends one blocking HTTP/1.1 request per connection and hands back the whole reply. HttpRequest
 * turns exceptions into status 0 with an error text; UiPost and UiGet build on it to reach the
 * page's API on port 9641 and parse the reply as JSON. PortOpen connects without sending anything.
 */
#include "http.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <algorithm>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpReply HttpRequest(const std::string& method, const std::string& host, int port, const std::string& target,
                      const std::string& body, const std::map<std::string, std::string>& headers,
                      std::chrono::milliseconds limit) {
  HttpReply out;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(limit);
    // host must be a literal IP address; a name makes make_address throw, which ends as status 0.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
    stream.connect(ep);
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, host + ":" + std::to_string(port));
    // Set after Host, so a caller's own Host entry replaces the default one.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Replaces Beast's much smaller default limit; a reply over 256 MiB ends as a transport
    // failure.
    parser.body_limit(256 * 1024 * 1024);
    http::read(stream, buf, parser);
    auto& res = parser.get();
    out.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      // When a header is repeated, the last value wins.
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    beast::error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    out.status = 0;
    out.error = e.what();
  }
  return out;
}

nlohmann::ordered_json UiPost(const std::string& path, const nlohmann::ordered_json& body,
                              std::chrono::milliseconds limit) {
  auto r = HttpRequest("POST", "127.0.0.1", 9641, path, body.dump(),
                       {{"X-VeziZadud-UI", "1"}, {"Content-Type", "application/json"}}, limit);
  try {
    // After a transport failure the body is empty and does not parse, so callers get null then
    // too.
    return nlohmann::ordered_json::parse(r.body);
  } catch (...) {
    return nullptr;
  }
}

nlohmann::ordered_json UiGet(const std::string& path) {
  auto r = HttpRequest("GET", "127.0.0.1", 9641, path);
  try {
    return nlohmann::ordered_json::parse(r.body);
  } catch (...) {
    return nullptr;
  }
}

bool PortOpen(int port) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(1));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace testing_support
