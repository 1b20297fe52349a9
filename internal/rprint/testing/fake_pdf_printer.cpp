/*
 * Plays a print system in memory. PrintPDF reads the file and stores it as a numbered job,
 * FindMarked and JobStates search those jobs, and the setters script the answers and failures. One
 * mutex guards the shared state. A failure set by a test stays in force until it is replaced;
 * nullopt turns it off.
 */
#include "internal/rprint/testing/fake_pdf_printer.h"

#include "internal/base/file.h"

namespace rprint::testing {

void FakePDFPrinter::SetCaps(const std::string& printer, PrinterCaps caps) {
  std::lock_guard lock(mu_);
  caps_[printer] = std::move(caps);
}

void FakePDFPrinter::FailPrint(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  printErr_ = std::move(message);
}

void FakePDFPrinter::FailAfterTaking(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  takenErr_ = std::move(message);
}

void FakePDFPrinter::FailFind(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  findErr_ = std::move(message);
}

int FakePDFPrinter::FindCalls() const {
  std::lock_guard lock(mu_);
  return findCalls_;
}

void FakePDFPrinter::OnPrint(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onPrint_ = std::move(f);
}

std::vector<FakePDFPrinter::Job> FakePDFPrinter::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::optional<PrinterCaps> FakePDFPrinter::Caps(const std::string& printer) {
  std::lock_guard lock(mu_);
  auto it = caps_.find(printer);
  if (it == caps_.end()) return std::nullopt;
  return it->second;
}

Result<int64_t> FakePDFPrinter::PrintPDF(const std::string& printer, const std::string& doc,
                                         const std::string& path, const PDFOptions& options,
                                         const std::string& mark) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but run without it, so the hook may block or call this object's own
    // methods without a deadlock.
    hook = onPrint_;
  }
  if (hook) hook();
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  std::lock_guard lock(mu_);
  // Refused before a number is taken: no job is stored and the numbering has no gap.
  if (printErr_) return base::Fail(*printErr_);
  const int64_t number = nextJob_++;
  jobs_.push_back(Job{printer, doc, path, std::move(*data), options, mark, number});
  // The job is already stored, so the caller sees an error while FindMarked can still find the
  // job: a hand-over whose outcome is unknown.
  if (takenErr_) return base::Fail(*takenErr_);
  return number;
}

void FakePDFPrinter::SetJobState(const std::string& mark, std::optional<JobStatus> state) {
  std::lock_guard lock(mu_);
  states_[mark] = std::move(state);
}

void FakePDFPrinter::FailStates(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  statesErr_ = std::move(message);
}

std::vector<HandedJob> FakePDFPrinter::StatesAsked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

Result<std::vector<std::optional<JobStatus>>> FakePDFPrinter::JobStates(const std::vector<HandedJob>& jobs) {
  std::lock_guard lock(mu_);
  // Noted before the failure check, so StatesAsked also lists the jobs of failed calls, added up
  // over all calls.
  asked_.insert(asked_.end(), jobs.begin(), jobs.end());
  if (statesErr_) return base::Fail(*statesErr_);
  std::vector<std::optional<JobStatus>> out;
  for (const auto& h : jobs) {
    // A state set for the mark wins over the stored jobs, whatever the printer or number; one set
    // to nullopt makes a printed job look forgotten.
    if (auto it = states_.find(h.Mark); it != states_.end()) {
      out.push_back(it->second);
      continue;
    }
    bool printed = false;
    for (const auto& j : jobs_) {
      // Printer, number and mark must all agree: the right number under another mark gives none.
      printed = printed || (j.printer == h.Printer && j.number == h.Job && j.mark == h.Mark);
    }
    out.push_back(printed ? std::optional<JobStatus>(JobStatus{"pending", 0, {}, ""}) : std::nullopt);
  }
  return out;
}

Result<std::optional<int64_t>> FakePDFPrinter::FindMarked(const std::string& printer, const std::string& mark) {
  std::lock_guard lock(mu_);
  ++findCalls_;
  if (findErr_) return base::Fail(*findErr_);
  for (const auto& j : jobs_) {
    // An empty mark finds nothing; otherwise it would match a job printed without one. Of several
    // matches the oldest is returned.
    if (j.printer == printer && !mark.empty() && j.mark == mark) return std::optional<int64_t>(j.number);
  }
  // A successful answer holding no number, distinct from the error above.
  return std::optional<int64_t>{};
}

}  // namespace rprint::testing
