/*
 * Setters store canned answers and hooks under one mutex, and the Spooler calls read them under
 * the same mutex. Printers and PrintRaw copy their hook out, run it unlocked, then lock again to
 * decide the outcome. PrintRaw records a job only when it succeeds.
 */
#include "internal/rprint/testing/fake_spooler.h"

namespace rprint::testing {

void FakeSpooler::SetPrinters(std::vector<PrinterInfo> list) {
  std::lock_guard lock(mu_);
  printers_ = std::move(list);
}

void FakeSpooler::FailPrinters(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  printersErr_ = std::move(message);
}

void FakeSpooler::FailPrint(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  printErr_ = std::move(message);
}

void FakeSpooler::SetDriver(const std::string& driver, DriverPkg pkg) {
  std::lock_guard lock(mu_);
  drivers_.emplace_back(driver, std::move(pkg));
}

void FakeSpooler::OnPrint(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onPrint_ = std::move(f);
}

void FakeSpooler::OnPrinters(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onPrinters_ = std::move(f);
}

std::vector<FakeSpooler::RawJob> FakeSpooler::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

int FakeSpooler::PrintersCalls() const {
  std::lock_guard lock(mu_);
  return printersCalls_;
}

Result<std::vector<PrinterInfo>> FakeSpooler::Printers() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    ++printersCalls_;
    hook = onPrinters_;
  }
  // The mutex is not recursive, so the hook runs unlocked and may itself call the setters and
  // getters. The error and the list are read afterwards: what the hook sets counts for this same
  // call.
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (printersErr_) return base::Fail(*printersErr_);
  return printers_;
}

Result<int64_t> FakeSpooler::PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data,
                                      const std::string& mark) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = onPrint_;
  }
  if (hook) hook();
  RawJob job{printer, doc, {}, mark};
  char buf[8192];
  for (;;) {
    auto n = data.Read(buf, sizeof buf);
    // A read error ends the call before a job is recorded or a number used.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    job.data.append(buf, *n);
  }
  std::lock_guard lock(mu_);
  if (printErr_) return base::Fail(*printErr_);
  jobs_.push_back(std::move(job));
  // Failed calls use no number: a success, a failure and a success give 41, the error, then 42.
  return nextJob_++;
}

Result<DriverPkg> FakeSpooler::DriverPackage(const std::string& driver) {
  std::lock_guard lock(mu_);
  for (const auto& [name, pkg] : drivers_) {
    if (name == driver) return pkg;
  }
  return base::Fail("找不到驱动 " + driver);
}

}  // namespace rprint::testing
