// rvz-test-share-host: a share host FOR TESTS AND DEMONSTRATIONS ONLY.
// It serves the share protocol with the product's own server and, instead
// of printing, stores every job it receives in a folder.
#include <signal.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/sharehost/host.h"
#include "internal/rprint/joblog.h"
#include "internal/tlsid/identity.h"
#include "fault.h"
#include "store_printer.h"

namespace {

const char* kHelp =
    "rvz-test-share-host: a share host for tests and demonstrations only.\n"
    "It does not print: every job it receives is stored in a folder, as\n"
    "job-NNNN.pdf (or .raw) with job-NNNN.json (printer, document name,\n"
    "options, size, delivery mark) beside it.\n"
    "\n"
    "Usage: rvz-test-share-host -dir DIR -printer NAME [options]\n"
    "  -dir DIR          folder for the received jobs (created when missing)\n"
    "  -printer NAME     a shared printer; may be given several times\n"
    "  -port N           TCP port (default 9640; 0 picks a free one)\n"
    "  -key KEY          access key that clients must send (default: none)\n"
    "  -name NAME        the host's computer name (default: TEST-HOST)\n"
    "  -media A,B,...    paper sizes the printers report (default: A4,Letter)\n"
    "  -sources A,B,...  trays the printers report (default: none)\n"
    "  -duplex           the printers print on both sides\n"
    "  -color            the printers print in colour\n"
    "  -raw-only         offer no PDF printing (an older share host)\n"
    "  -job-states       answer /v1/job like this product's own share host (every\n"
    "                    job stored counts as completed) and say so in /v1/info\n"
    "                    (X-VeziZadud-JobState: 1); without it the host knows no\n"
    "                    /v1/job, like the other editions\n"
    "  -tls              behave like this product's own share host: TLS and plain\n"
    "                    HTTP on one port, and every reply carries the host's\n"
    "                    identity (X-VeziZadud-Identity). The key pair is kept in\n"
    "                    the state folder (host-key.pem, host-cert.pem), made on\n"
    "                    the first start. Without it the host speaks plain HTTP\n"
    "                    only and sends no identity, like the other editions.\n"
    "  -state DIR        folder for the host's state: the key pair, the tokens of\n"
    "                    printed jobs (default: the -dir folder)\n"
    "  -fault-file FILE  misbehave on cue: FILE is read for every connection and\n"
    "                    every job; its words name the faults now in force:\n"
    "                      (empty, or no file)  none: the host behaves normally\n"
    "                      reset  every upload is cut with a TCP reset as soon as\n"
    "                             its request head has arrived (info and caps\n"
    "                             requests still go through)\n"
    "                      502    every print request is refused as by a print\n"
    "                             system that restarts: 502 \"交给打印机失败: 打印服务正在重启\"\n"
    "                      busy   every upload is answered at once as by a share\n"
    "                             host at its limits: 503 \"共享端正忙，请稍后再试\"\n"
    "                      late N every upload is taken and printed (or refused)\n"
    "                             at once, but its answer goes out N seconds later\n"
    "                    Words combine (`late 90 502`). Switch with e.g.\n"
    "                    `echo reset > FILE`, `: > FILE`. With this\n"
    "                    flag the server listens on a private port behind a relay\n"
    "                    on PORT (so every peer is seen as 127.0.0.1).\n"
    "It prints \"listening on PORT\" once it serves (with -tls, then\n"
    "\"identity sha256:...\"), and stops on SIGTERM or SIGINT.\n";

// Empty items are dropped: "A4,,Letter" gives A4 and Letter, and an empty argument gives an empty
// list.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

// Reads the arguments, prepares the folders and the identity, starts the host (behind the relay
// when a fault file is given) and then waits for a stop signal. Returns 2 for wrong usage, 1 when
// something cannot be set up or started, and 0 after help or a normal stop.
int main(int argc, char** argv) {
  std::string dir, key, name = "TEST-HOST", faultFile, stateDir;
  bool tls = false;
  std::vector<std::string> printers;
  int port = 9640;
  rprint::PrinterCaps caps;
  caps.Media = std::vector<std::string>{"A4", "Letter"};
  caps.Sources = std::vector<std::string>{};
  bool rawOnly = false;
  bool jobStates = false;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the current option and moves i past it, so the loop does not read
    // it as an option. When there is none, it ends the process with status 2 and does not return.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n" << kHelp;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "-help" || a == "--help") {
      std::cout << kHelp;
      return 0;
    } else if (a == "-dir") {
      dir = value();
    } else if (a == "-printer") {
      printers.push_back(value());
    } else if (a == "-port") {
      port = std::atoi(value().c_str());
    } else if (a == "-key") {
      key = value();
    } else if (a == "-name") {
      name = value();
    } else if (a == "-media") {
      // Replaces the default list, and a repeated -media replaces the one before, whereas each
      // -printer adds to its list.
      caps.Media = splitList(value());
    } else if (a == "-sources") {
      caps.Sources = splitList(value());
    } else if (a == "-duplex") {
      caps.Duplex = true;
    } else if (a == "-color") {
      caps.Color = true;
    } else if (a == "-raw-only") {
      rawOnly = true;
    } else if (a == "-job-states") {
      jobStates = true;
    } else if (a == "-fault-file") {
      faultFile = value();
    } else if (a == "-tls") {
      tls = true;
    } else if (a == "-state") {
      stateDir = value();
    } else {
      std::cerr << "unknown argument " << a << "\n" << kHelp;
      return 2;
    }
  }
  if (dir.empty() || printers.empty()) {
    std::cerr << kHelp;
    return 2;
  }
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  // Done after the whole command line is read, so -dir and -state may come in either order.
  if (stateDir.empty()) stateDir = dir;
  // Stays null without -tls; the host is handed this pointer as it is, and the identity line below
  // is printed only when it is set.
  std::shared_ptr<const tlsid::HostIdentity> identity;
  if (tls) {
    auto id = tlsid::LoadOrCreateHostIdentity(stateDir);
    if (!id) {
      std::cerr << id.error().message() << "\n";
      return 1;
    }
    identity = std::make_shared<const tlsid::HostIdentity>(std::move(*id));
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before the first thread is started, because new threads inherit the mask. If one
  // thread left these signals open, the default action could end the process before sigwait sees
  // them. A signal that comes during the start stays pending and is taken by sigwait later.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<rprint::PrinterInfo> list;
  for (const auto& p : printers) {
    rprint::PrinterInfo info;
    info.Name = p;
    info.Driver = "Test Store Driver";
    info.Port = "FILE:";
    info.Status = "就绪";
    info.Online = true;
    list.push_back(info);
  }
  // The folder must exist by now, since the constructor looks through it for the last job number.
  // The fault file goes here for the word 502, which StorePrinter itself acts on; the relay deals
  // with reset, busy and late.
  auto store = std::make_shared<testhost::StorePrinter>(dir, list, caps, faultFile);

  boost::asio::io_context io;
  // Without the guard, run() would return at once in both threads, as nothing has been posted to
  // io yet.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Two threads run the same context, so handlers that share no strand may run at the same time.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  auto host = std::make_shared<sharehost::Host>();
  host->Spool = store;
  // "jobs.log" does not begin with "job-", so the scans of the folder in StorePrinter pass it
  // over.
  host->Log = std::make_shared<rprint::JobLog>(dir + "/jobs.log", 300);
  host->Name = name;
  host->Version = "1.0.0";
  // Lying under the job folder, the spool is normally on the same file system, which lets PrintPDF
  // store a job by a hard link instead of a copy.
  host->TempDir = dir + "/spool";
  host->StateDir = stateDir;
  host->Identity = identity;
  // One object serves both roles, so raw and PDF jobs draw their numbers from the same counter.
  // With -raw-only the PDF member is simply not set.
  if (!rawOnly) host->PDF = store;
  host->AnswerJobs = jobStates;
  host->Executor = io.get_executor();
  // Behind the fault relay every peer is 127.0.0.1: one peer's cap would
  // be all peers' together.
  if (!faultFile.empty()) host->Limits.MaxConnsPerPeer = 0;
  rprint::ShareConfig share;
  share.Enabled = true;
  // The configuration keeps the port asked for on the command line, even when a fault file makes
  // Start below listen on another one.
  share.Port = port;
  share.Key = key;
  share.Printers = printers;
  host->SetConfig(share);

  int status = 0;
  // With faults on cue the server listens on a private port, behind the
  // relay on the public one.
  std::unique_ptr<testhost::FaultFront> front;
  int served = 0;
  // Port 0 lets the system choose the private port. A failure here or in the relay only sets
  // status, so the shutdown at the end still runs and the threads are joined.
  if (auto st = host->Start(faultFile.empty() ? port : 0); !st) {
    base::Logf("共享端启动失败: {}", st.error().message());
    status = 1;
  } else if (!faultFile.empty()) {
    // Can be built only after Start has succeeded, because host->Port() then tells which private
    // port was chosen.
    front = std::make_unique<testhost::FaultFront>(faultFile, host->Port());
    auto listening = front->Listen(port);
    if (!listening) {
      base::Logf("共享端启动失败: {}", listening.error().message());
      status = 1;
    } else {
      // The port really in use, which differs from the one asked for when that was 0.
      served = *listening;
    }
  } else {
    served = host->Port();
  }
  if (status == 0) {
    // Printed only when everything listens, and endl flushes it, so a script reading through a
    // pipe can wait for this line before it connects.
    std::cout << "listening on " << served << std::endl;
    if (identity) std::cout << "identity " << identity->Identity << std::endl;
    int sig = 0;
    // A nonzero result is an error and not a signal, so the wait is repeated.
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    // The relay goes first, so that no new connection is passed to a host that is stopping.
    if (front) front->Stop();
  }
  // The host is stopped while the two threads still run its handlers. Then the guard is dropped,
  // and io.stop() makes run() return without waiting for what is still queued. The joins must come
  // before the return: destroying a std::thread that is still joinable ends the process.
  host->Stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return status;
}
