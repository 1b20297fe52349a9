// A stand-in for the CUPS daemon's HTTP side in tests: listens on a
// Unix-domain socket or on 127.0.0.1 (port 0), records every request and
// answers with what the test's handler says. Stopped and joined when
// destroyed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/testing/scratch.h"

namespace macprint::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string host;
  std::string contentType;
  std::string contentLength;
  std::string connection;
  std::string authorization;
  bool hasAuthorization = false;
  std::string body{};
};

struct Reply {
  int status = 200;
  std::string body{};
  bool chunked = false;
  bool hang = false;  // read the request, never answer
};

using Handler = std::function<Reply(const SeenRequest&)>;

class FakeCups {
 public:
  // Unix-domain socket at `path`.
  static std::unique_ptr<FakeCups> OnSocket(const std::string& path, Handler h);
  // TCP on 127.0.0.1 with a port of the system's choice.
  static std::unique_ptr<FakeCups> OnTCP(Handler h);
  ~FakeCups();

  // "127.0.0.1:PORT" for a TCP server.
  std::string address() const;
  std::vector<SeenRequest> requests() const;

  struct Impl;

 private:
  explicit FakeCups(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int ClosedPort();

using base::testing::TempDir;

}  // namespace macprint::testing
