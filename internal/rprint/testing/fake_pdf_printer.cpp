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

Result<void> FakePDFPrinter::PrintPDF(const std::string& printer, const std::string& doc, const std::string& path,
                                      const PDFOptions& options, const std::string& mark) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = onPrint_;
  }
  if (hook) hook();
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  std::lock_guard lock(mu_);
  if (printErr_) return base::Fail(*printErr_);
  jobs_.push_back(Job{printer, doc, path, std::move(*data), options, mark, nextJob_++});
  if (takenErr_) return base::Fail(*takenErr_);
  return {};
}

Result<std::optional<int64_t>> FakePDFPrinter::FindMarked(const std::string& printer, const std::string& mark) {
  std::lock_guard lock(mu_);
  ++findCalls_;
  if (findErr_) return base::Fail(*findErr_);
  for (const auto& j : jobs_) {
    if (j.printer == printer && !mark.empty() && j.mark == mark) return std::optional<int64_t>(j.number);
  }
  return std::optional<int64_t>{};
}

}  // namespace rprint::testing
