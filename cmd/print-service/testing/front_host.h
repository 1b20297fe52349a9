// A share host's address that misbehaves on cue, for tests: it listens on
// one IP address and port and, depending on its mode, passes each request
// to a real share host behind it or breaks the exchange the way a faulty
// network or a wrong device would.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FrontHost {
 public:
  enum class Mode {
    Forward,   // every request goes to the share host behind
    Refuse,    // connections are closed at once (nothing listens, as seen by a client)
    ResetUpload,  // info requests go through; an upload is read for a while, then the connection is reset
    SilentUpload, // info requests go through; an upload is read to its end and never answered
    NotFound,  // every request gets a plain-text 404, as from another web server
    SlowUpload,   // like Forward, but an upload's body is read at about 4 MiB/s
  };

  // Listens on ip:port; forwards to 127.0.0.1:backPort.
  FrontHost(std::string ip, int port, int backPort, Mode mode);
  ~FrontHost();
  FrontHost(const FrontHost&) = delete;
  FrontHost& operator=(const FrontHost&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  void SetMode(Mode m) { mode_.store(m); }
  // Answers without the header that says the share host remembers the jobs
  // it printed, as an older version does.
  void HideDedupe(bool on) { hideDedupe_.store(on); }
  // Uploads ("/v1/print...") seen so far, whatever became of them, and the
  // times they started.
  int Uploads();
  std::vector<std::chrono::steady_clock::time_point> UploadTimes();
  // Upload body bytes read so far, over all uploads.
  int64_t UploadBytes() const { return uploadBytes_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::string ip_;
  int port_, backPort_;
  std::atomic<Mode> mode_;
  std::atomic<bool> hideDedupe_{false};
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> openFds_;
  std::vector<std::chrono::steady_clock::time_point> uploads_;
  std::atomic<int64_t> uploadBytes_{0};
};

}  // namespace testing_support
