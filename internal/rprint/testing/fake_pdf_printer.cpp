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

Result<void> FakePDFPrinter::PrintPDF(const std::string& printer, const std::string& doc,
                                      const std::string& path, const PDFOptions& options) {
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
  jobs_.push_back(Job{printer, doc, path, std::move(*data), options});
  return {};
}

}  // namespace rprint::testing
