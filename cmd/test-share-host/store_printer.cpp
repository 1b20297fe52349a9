/*
 * Stores print jobs as numbered files and later answers questions about them from those files
 * alone. A job takes the next number, its data is written first and its JSON record last, so a job
 * that failed halfway has no record and is not found. The lookups by mark and by number read the
 * records again each time, which is why they also work after a restart. The job counter is the
 * only state that changes after construction, and it is atomic.
 */
#include "store_printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/base/json.h"
#include "fault.h"

namespace testhost {

namespace {
// Four digits are the least width, not a limit: 7 gives job-0007 and 12345 gives job-12345. The
// buffer has room for any 64-bit number.
std::string jobName(const std::string& dir, int64_t n, const char* ext) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "job-%04lld", static_cast<long long>(n));
  return dir + "/" + buf + ext;
}
}  // namespace

// Sets the counter to the highest number in use. Data files without a record count as well, so the
// number of a failed job is not given out again. If the folder cannot be opened, the loop does not
// run and numbering starts at 1.
StorePrinter::StorePrinter(std::string dir, std::vector<rprint::PrinterInfo> printers, rprint::PrinterCaps caps,
                           std::string faultFile)
    : dir_(std::move(dir)), faultFile_(std::move(faultFile)), printers_(std::move(printers)), caps_(std::move(caps)) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename();
    if (name.rfind("job-", 0) != 0) continue;
    // atoll stops at the first character that is no digit: "job-0012.json" gives 12, and the next
    // job becomes 13.
    long long n = std::atoll(name.c_str() + 4);
    if (n > count_.load()) count_ = n;
  }
}

// Call this last, when the data file is complete, since the record is what makes a job visible to
// the lookups. A null o means a raw job, which gets no options; an empty mark is left out.
rprint::Result<void> StorePrinter::record(int64_t n, const std::string& printer, const std::string& doc,
                                          const rprint::PDFOptions* o, int64_t bytes, const std::string& mark) {
  base::json::Value v = base::json::Value::object();
  v["printer"] = printer;
  v["doc"] = doc;
  if (o) {
    base::json::Value opts = base::json::Value::object();
    opts["copies"] = o->Copies;
    opts["sides"] = o->Sides;
    opts["media"] = o->Media;
    opts["source"] = o->Source;
    opts["color"] = o->Color;
    opts["pages"] = o->Pages;
    v["options"] = opts;
  }
  v["bytes"] = bytes;
  if (!mark.empty()) v["mark"] = mark;
  return base::WriteFileAtomic(jobName(dir_, n, ".json"), base::json::Dump(v) + "\n", 0644);
}

// Reads the fault file anew for each job, so a change takes effect without a restart.
std::optional<base::Error> StorePrinter::refusal() const {
  if (!CurrentFaults(faultFile_).refuse) return std::nullopt;
  return base::Error(kRestartingText);
}

rprint::Result<int64_t> StorePrinter::PrintRaw(const std::string& printer, const std::string& doc,
                                               base::Reader& data, const std::string& mark) {
  // Asked before next(), so a refused job uses up no number and leaves no file.
  if (auto no = refusal()) return base::Fail(*no);
  int64_t n = next();
  std::string path = jobName(dir_, n, ".raw");
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(base::Error::Sys("open", path, errno));
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    auto got = data.Read(buf, sizeof buf);
    // Leaves a partial .raw file without a record; its number stays used.
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto st = base::WriteAll(fd.get(), std::string_view(buf, *got), path); !st) return std::unexpected(st.error());
    total += static_cast<int64_t>(*got);
  }
  if (auto st = record(n, printer, doc, nullptr, total, mark); !st) return std::unexpected(st.error());
  return n;
}

rprint::Result<rprint::DriverPkg> StorePrinter::DriverPackage(const std::string& driver) {
  return base::Fail("测试共享端没有驱动包: " + driver);
}

std::optional<rprint::PrinterCaps> StorePrinter::Caps(const std::string& printer) {
  for (const auto& p : printers_) {
    if (base::EqualFold(p.Name, printer)) return caps_;
  }
  return std::nullopt;
}

rprint::Result<int64_t> StorePrinter::PrintPDF(const std::string& printer, const std::string& doc,
                                               const std::string& path, const rprint::PDFOptions& options,
                                               const std::string& mark) {
  if (auto no = refusal()) return base::Fail(*no);
  int64_t n = next();
  std::string out = jobName(dir_, n, ".pdf");
  // The host deletes its spool file once this returns: keep it under the
  // job's name with a second link (a copy when the folders are on
  // different file systems), so that a large job costs no extra pass.
  std::error_code ec;
  // The link shares its data with the spool file. Deleting that file later does no harm, but
  // writing into it in place would change the stored job too.
  std::filesystem::create_hard_link(path, out, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(path, out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(base::Error::Sys("copy", path + " " + out, ec.value()));
  }
  auto size = std::filesystem::file_size(out, ec);
  if (ec) return base::Fail(base::Error::Sys("stat", out, ec.value()));
  if (auto st = record(n, printer, doc, &options, static_cast<int64_t>(size), mark); !st) {
    return std::unexpected(st.error());
  }
  return n;
}

// Returns the first record that matches in directory order, which is not sorted. Records that
// cannot be read or parsed are passed over; an empty optional means no match, and an error means
// the folder could not be read.
rprint::Result<std::optional<int64_t>> StorePrinter::FindMarked(const std::string& printer, const std::string& mark) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename();
    if (name.rfind("job-", 0) != 0 || !name.ends_with(".json")) continue;
    auto text = base::ReadFile(e.path());
    if (!text) continue;
    auto v = base::json::Parse(*text);
    if (!v || !v->is_object() || v->value("mark", "") != mark || v->value("printer", "") != printer) continue;
    return std::optional<int64_t>(std::atoll(name.c_str() + 4));
  }
  if (ec) return base::Fail(base::Error::Sys("read", dir_, ec.value()));
  return std::optional<int64_t>{};
}

// Gives one entry per job asked about, in the same order, so the caller can match them by
// position. An empty entry means the job is not known here under that number, mark and printer.
rprint::Result<std::vector<std::optional<rprint::JobStatus>>> StorePrinter::JobStates(
    const std::vector<rprint::HandedJob>& jobs) {
  std::vector<std::optional<rprint::JobStatus>> out;
  for (const auto& h : jobs) {
    // A job stored is a job printed; its record must carry its mark.
    auto text = base::ReadFile(jobName(dir_, h.Job, ".json"));
    if (!text) {
      // Only a missing record means an unknown job. Any other read error fails the whole call, so
      // that a stored job is not reported as unknown.
      if (text.error().code() != ENOENT) return std::unexpected(text.error());
      out.emplace_back();
      continue;
    }
    auto v = base::json::Parse(*text);
    if (!v || !v->is_object() || v->value("mark", "") != h.Mark || v->value("printer", "") != h.Printer) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(rprint::JobStatus{"completed", 0, {}, ""});
  }
  return out;
}

}  // namespace testhost
