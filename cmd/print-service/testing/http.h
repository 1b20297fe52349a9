// A small blocking HTTP/1.1 client for tests that talk to the running service.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // transport failure; status is 0 then
};

HttpReply HttpRequest(const std::string& method, const std::string& host, int port, const std::string& target,
                      const std::string& body = "", const std::map<std::string, std::string>& headers = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// POST to the web page's API with the headers the page sends; the reply as JSON
// (a JSON null when the reply is not JSON).
nlohmann::ordered_json UiPost(const std::string& path, const nlohmann::ordered_json& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));
nlohmann::ordered_json UiGet(const std::string& path);

// Whether something accepts TCP connections at 127.0.0.1:port.
bool PortOpen(int port);

}  // namespace testing_support
