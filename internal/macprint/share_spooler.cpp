#include "internal/macprint/share_spooler.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <random>

#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/macprint/cups.h"
#include "internal/macprint/run.h"
#include "internal/macprint/share_jobs.h"

namespace macprint {

namespace {

constexpr int kStateProcessing = 4;
constexpr int kStateStopped = 5;
// printer-type bit of the server's default destination.
constexpr int64_t kTypeDefault = 0x20000;
// printer-state-reasons that mean the device can't be reached.
constexpr const char* kOfflineReasons[] = {"offline-report", "offline"};

constexpr int kTempFileTries = 100;
constexpr const char* kRawPrefix = "viri-raw-";

bool hasValue(const ippPrinter& a, const std::string& name, std::string_view value) {
  auto it = a.attrs.find(name);
  if (it == a.attrs.end()) return false;
  for (const auto& v : it->second) {
    if (v == value) return true;
  }
  return false;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t != nullptr && *t != '\0' ? t : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Copies the data into a new private temporary file and gives its path.
Result<std::string> copyToTemp(base::Reader& data) {
  std::string dir = tempDir();
  std::random_device rd;
  std::mt19937 gen(rd());
  base::Fd fd;
  std::string path;
  for (int i = 0; i < kTempFileTries && !fd; ++i) {
    path = dir + kRawPrefix + std::to_string(gen()) + ".prn";
    fd = base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return base::Fail(base::Error::Sys("open", path, errno));
  }
  if (!fd) return base::Fail(base::Error::Sys("open", dir + kRawPrefix + "*.prn", EEXIST));
  char buf[64 * 1024];
  for (;;) {
    auto n = data.Read(buf, sizeof buf);
    if (!n) {
      ::unlink(path.c_str());
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (auto st = base::WriteAll(fd.get(), std::string_view(buf, *n), path); !st) {
      ::unlink(path.c_str());
      return std::unexpected(st.error());
    }
  }
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::Sys("close", path, e));
  }
  return path;
}

}  // namespace

bool ownQueue(std::string_view name) {
  std::string_view prefix = kQueuePrefix;
  return name.size() >= prefix.size() && base::EqualFold(name.substr(0, prefix.size()), prefix);
}

std::string devicePort(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string out(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return out;
  return out + "://" + std::string(authority);
}

rprint::PrinterInfo printerFromAttrs(const ippPrinter& a) {
  rprint::PrinterInfo p;
  p.Name = a.get("printer-name");
  p.Driver = a.get("printer-make-and-model");
  p.Port = devicePort(a.get("device-uri"));
  bool accepting = a.get("printer-is-accepting-jobs") == "true";
  bool unreachable = false;
  for (const char* r : kOfflineReasons) unreachable = unreachable || hasValue(a, "printer-state-reasons", r);
  int64_t state = a.Int("printer-state");
  if (!accepting || unreachable) {
    p.Status = kStatusOffline;
  } else if (state == kStateStopped) {
    p.Status = kStatusStopped;
  } else if (state == kStateProcessing) {
    p.Status = kStatusPrinting;
  } else {
    p.Status = kStatusIdle;
  }
  p.Online = accepting && !unreachable;
  p.Jobs = static_cast<int>(a.Int("queued-job-count"));
  p.Default = (a.Int("printer-type") & kTypeDefault) != 0;
  return p;
}

int64_t lpJobNumber(std::string_view out) {
  constexpr std::string_view kLead = "request id is ";
  auto at = out.find(kLead);
  if (at == std::string_view::npos) return 0;
  std::string_view id = out.substr(at + kLead.size());
  id = id.substr(0, id.find(' '));
  auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(id.data() + dash + 1, id.data() + id.size(), n);
  if (ec != std::errc() || p != id.data() + id.size()) return 0;
  return n;
}

ShareSpooler::ShareSpooler(std::shared_ptr<const ippClient> client) : c_(std::move(client)) {}

Result<std::vector<rprint::PrinterInfo>> ShareSpooler::Printers() {
  auto queues = c_->printers();
  if (!queues) return std::unexpected(queues.error());
  std::vector<rprint::PrinterInfo> out;
  for (const auto& q : *queues) {
    auto p = printerFromAttrs(q);
    if (p.Name.empty() || ownQueue(p.Name)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

Result<int64_t> ShareSpooler::PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data,
                                       const std::string& mark) {
  auto path = copyToTemp(data);
  if (!path) return std::unexpected(path.error());
  // Every value is an argument of its own: no name can add options.
  std::vector<std::string> args = {"-d", printer, "-t", doc, "-o", "raw"};
  auto marked = deliveryArgs(mark);
  args.insert(args.end(), marked.begin(), marked.end());
  args.push_back(*path);
  auto r = run(lpTimeout, kLp, args);
  ::unlink(path->c_str());
  if (!r.ok()) return std::unexpected(*r.error);
  return lpJobNumber(r.output);
}

Result<rprint::DriverPkg> ShareSpooler::DriverPackage(const std::string&) {
  return base::Fail(kNoDriverPackage);
}

}  // namespace macprint
