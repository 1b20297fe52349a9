/*
 * Runs the print service and a test share host as child processes around one temporary directory,
 * and drives them through the service's page and the CUPS tools. AddPrinter needs a running
 * service, and it learns the queue name that Print, QueueJobs and the destructor then use.
 * Deliveries are read from the files in the host's folder, and held copies from the service's data
 * folder. Setup steps that fail throw, with the process's log or the reply where there is one.
 */
#include "cmd/print-service/testing/e2e.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>

#include "cmd/print-service/testing/http.h"
#include "internal/base/file.h"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// StartHost announces this name and AddPrinter asks for it, so both must use the same constant.
const std::string kPrinter = "Office Laser";
const std::string kLocalName = "办公室激光";
const std::string kHostName = "OFFICE-PC";
}  // namespace

// A file that can't be read comes back as empty text, the same as an empty file.
std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

macprint::RunResult Tool(const std::string& program, const std::vector<std::string>& args) {
  return macprint::run(60s, program, args);
}

// Object numbers follow from the order of the push_back calls: 1 is the catalog, 2 the page tree,
// 3 the font, then a page and its content in turn. With two pages, the pages are 4 and 6, their
// contents 5 and 7, and the noise, if any, is 8. An object inserted earlier would shift every
// reference built here.
std::string MultiPagePDF(int pages, size_t padding) {
  std::vector<std::string> objs;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    std::string text = "BT /F1 24 Tf 72 720 Td (Quarterly report, page " + std::to_string(i + 1) + ") Tj ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  if (padding > 0) {
    // An unreferenced stream of noise: it makes the file big and keeps
    // gzip from shrinking it.
    std::string noise(padding, '\0');
    // Seeding with the size makes the noise repeatable: equal arguments give the same file byte
    // for byte.
    std::mt19937_64 rng(padding);
    // Each draw fills eight bytes, lowest first, and the inner bound trims the last one: a padding
    // of 10 takes eight bytes from the first draw and two from the second.
    for (size_t i = 0; i < padding; i += 8) {
      uint64_t v = rng();
      for (size_t k = 0; k < 8 && i + k < padding; ++k) noise[i + k] = static_cast<char>(v >> (8 * k));
    }
    objs.push_back("<< /Length " + std::to_string(padding) + " >>\nstream\n" + noise + "\nendstream");
  }
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended and counts from the start of the file, so
    // the header must already be in place.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The table has one entry more than there are objects, because entry 0 heads the list of free
  // objects.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes long; the space before the newline is part
    // of that.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string SandboxSkipReason() {
  // Both conditions must hold: the effective user is root, and the variable is set, whatever its
  // value.
  if (::geteuid() != 0 || std::getenv("RVZ_IN_SANDBOX") == nullptr) return "runs as root inside scripts/sandbox.sh";
  return "";
}

Stage::Stage() {
  // CUPS's filters run as another user and read the test's files.
  root_ = dir_.path();
  ::chmod(root_.c_str(), 0755);
  data_ = root_ + "/data";
  // The folder is not created here; Received and ReceivedFiles take a missing one as nothing
  // received.
  recv_ = root_ + "/received";
  fs::create_directories(data_);
}

Stage::~Stage() {
  if (service_) {
    service_->Signal(SIGKILL);
    service_->Wait(10s);
    service_.reset();
  }
  if (host_) {
    host_->Signal(SIGKILL);
    host_->Wait(10s);
    host_.reset();
  }
  // The queue goes last, when neither process is running any more, and its jobs are cancelled
  // before it is removed. The name is empty until AddPrinter has read it from the configuration.
  if (!queue_.empty()) {
    Tool("/usr/bin/cancel", {"-a", queue_});
    Tool(macprint::kLpadmin, {"-x", queue_});
  }
  // The folder goes with dir_ (a test may have mounted something inside;
  // those are gone with the sandbox's namespace).
}

void Stage::StartHost(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{std::string(RVZ_BINARY_DIR) + "/rvz-test-share-host", "-dir", recv_, "-printer",
                                kPrinter, "-name", kHostName, "-port", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // To restart on the same port, call StopHost first: the new process is started before this
  // assignment destroys the old one.
  host_ = std::make_unique<Child>(argv);
  if (!host_->WaitReady([&] { return host_->Stdout().find("listening on ") != std::string::npos; })) {
    throw std::runtime_error("the test share host did not start: " + host_->Stderr());
  }
}

void Stage::StopHost() {
  if (!host_) return;
  host_->Signal(SIGTERM);
  host_->Wait(40s);
  host_.reset();
}

void Stage::StartService(std::vector<std::string> env) {
  // A list that isn't empty is remembered, so a later start without arguments runs with the same
  // environment.
  if (!env.empty()) env_ = std::move(env);
  std::vector<std::string> all{"RVZ_DATA_DIR=" + data_};
  all.insert(all.end(), env_.begin(), env_.end());
  service_ = std::make_unique<Child>(std::vector<std::string>{ServiceBinary(), "-daemon"}, ChildOptions{.env = all});
  if (!service_->WaitReady([] { return !UiGet("/api/state").is_null(); })) {
    throw std::runtime_error("the page at 127.0.0.1:9641 did not answer; the service logged:\n" + service_->Stderr());
  }
}

// The result is nullopt both when no service was running and when it outlasted the limit and had
// to be killed. The log is copied out before the reset, since the text goes with the Child.
std::optional<int> Stage::StopService(int sig, std::chrono::milliseconds limit, std::string* log) {
  if (!service_) return std::nullopt;
  service_->Signal(sig);
  auto status = service_->Wait(limit);
  if (!status) {
    service_->Signal(SIGKILL);
    service_->Wait(10s);
  }
  log_ = service_->Stderr();
  if (log) *log = log_;
  service_.reset();
  return status;
}

void Stage::AddPrinter(const std::vector<std::string>& addrs, int port) {
  auto add = UiPost("/api/add", {{"addr", "127.0.0.1"}, {"key", ""}, {"printer", kPrinter}, {"name", kLocalName}});
  if (add != Json({{"ok", true}, {"name", kLocalName}})) {
    throw std::runtime_error("adding the printer failed: " + add.dump());
  }
  auto cfg = Json::parse(Slurp(data_ + "/config.json"));
  // This is a reference into cfg, so the changes made through it are in the text that cfg.dump
  // writes below.
  auto& r = cfg["remotes"][0];
  queue_ = r["queue"];
  r["addrs"] = addrs;
  r["port"] = port;
  if (!base::WriteFileAtomic(data_ + "/config.json", cfg.dump(2) + "\n", 0600)) {
    throw std::runtime_error("could not rewrite the configuration");
  }
  // The forwarder listens once the file has been applied.
  if (!service_->WaitReady([] { return PortOpen(19640); })) {
    throw std::runtime_error("the printer's forwarder does not listen on 127.0.0.1:19640");
  }
}

int Stage::Print(const std::string& file, const std::string& title, const std::vector<std::string>& options) {
  std::vector<std::string> args{"-d", queue_, "-t", title};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(file);
  auto r = Tool(macprint::kLp, args);
  if (!r.ok()) throw std::runtime_error("lp failed: " + r.output);
  std::smatch m;
  // The greedy part runs to the last hyphen that digits follow, so a queue name may hold hyphens
  // and digits itself: "request id is Front-2-17" gives 17.
  if (!std::regex_search(r.output, m, std::regex("request id is [^ ]*-([0-9]+)"))) {
    throw std::runtime_error("lp's answer has no job number: " + r.output);
  }
  return std::stoi(m[1]);
}

std::vector<Json> Stage::Received() {
  std::vector<Json> out;
  if (!fs::exists(recv_)) return out;
  // The set puts the paths in text order, which makes job-10 come before job-2.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(recv_)) {
    std::string n = e.path().filename();
    if (n.rfind("job-", 0) == 0 && n.ends_with(".json")) names.insert(e.path());
  }
  for (const auto& n : names) {
    try {
      out.push_back(Json::parse(Slurp(n)));
    } catch (...) {
      // Being written; the next look sees it whole.
    }
  }
  return out;
}

std::vector<std::string> Stage::ReceivedFiles() {
  std::set<std::string> names;
  if (fs::exists(recv_)) {
    for (const auto& e : fs::directory_iterator(recv_)) {
      std::string n = e.path().filename();
      if (n.rfind("job-", 0) == 0 && (n.ends_with(".pdf") || n.ends_with(".raw"))) names.insert(e.path());
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> Stage::ReceivedTitles() {
  std::vector<std::string> out;
  // A record without "doc" still adds an empty title, so the count matches that of Received.
  for (const auto& j : Received()) out.push_back(j.value("doc", ""));
  return out;
}

std::string Stage::QueueJobs() { return Tool(macprint::kLpstat, {"-o", queue_}).output; }

Json Stage::Waiting() {
  auto st = UiGet("/api/state");
  // Null means that the page gave no usable answer or had no such field, which differs from an
  // empty list of waiting jobs.
  if (!st.is_object() || !st.contains("waiting")) return nullptr;
  return st["waiting"];
}

std::vector<std::string> Stage::HeldFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that doesn't exist yet yields no entries instead of throwing.
  // The names come in no particular order.
  for (const auto& e : fs::directory_iterator(data_ + "/held", ec)) {
    std::string n = e.path().filename();
    // The lists (.json) and the marks beside complete copies (.meta) are
    // not copies.
    if (!n.ends_with(".json") && !n.ends_with(".meta") && !n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}

std::string Stage::Situation() {
  std::string s = "\nCUPS queue (lpstat -o):\n" + QueueJobs();
  // Waiting asks the page at the moment of this call, so the report can show a later state than
  // the one a check failed on.
  if (service_) s += "\nthe page's waiting jobs: " + Waiting().dump();
  s += "\nreceived by the share host: " + Json(ReceivedTitles()).dump();
  s += "\nthe service logged:\n" + ServiceLog();
  return s;
}

}  // namespace testing_support
