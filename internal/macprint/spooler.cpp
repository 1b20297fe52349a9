#include "internal/macprint/spooler.h"

#include <charconv>

#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/rprint/held.h"

namespace macprint {

namespace {

// An optional sign and decimal digits, nothing else, within 64 bits.
bool parseSigned(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = neg ? -v : v;
  return true;
}

// The first non-empty result of `normalize` over the job's attributes.
template <class F>
std::string firstOf(const ippJob& job, const char* first, const char* second, F normalize) {
  std::string v = normalize(job.get(first));
  if (v.empty()) v = normalize(job.get(second));
  return v;
}

}  // namespace

Spooler::Spooler(std::shared_ptr<const ippClient> client) : c_(std::move(client)) {}

rprint::CurrentDocInfo Spooler::CurrentDoc(const std::string& queue) {
  auto job = c_->processingJob(queue);
  if (!job) {
    rprint::CurrentDocInfo none;
    none.Unanswered = true;
    return none;
  }
  if (!*job) return {};
  const ippJob& j = **job;
  int64_t id = j.Int("job-id");
  int n = id > 0 && id <= INT32_MAX ? static_cast<int>(id) : 0;
  rprint::CurrentDocInfo doc;
  doc.Doc = j.get("job-name");
  doc.User = j.get("job-originating-user-name");
  doc.Job = n;
  doc.Lasting = lastingName(j);
  doc.UUID = uuidHex(j);
  // A job printed again after it completed is a new print, whatever it carries.
  if (j.Int("time-at-completed") <= 0 && rprint::ValidDeliveryToken(j.get(kHeldDeliveryAttr))) {
    doc.Delivery = j.get(kHeldDeliveryAttr);
  }
  return doc;
}

std::string lastingName(const ippJob& job) {
  // A job that completed once and is printing again was restarted by its
  // owner (CUPS keeps its completion time then): a new print, not a resend.
  if (job.Int("time-at-completed") > 0) return "";
  return uuidHex(job);
}

std::string uuidHex(const ippJob& job) {
  std::string hex;
  const std::string u = job.get("job-uuid");
  static constexpr std::string_view kPrefix = "urn:uuid:";
  if (u.rfind(kPrefix, 0) != 0) return "";
  for (char ch : std::string_view(u).substr(kPrefix.size())) {
    if (ch == '-') continue;
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return "";
    hex.push_back(ch);
  }
  return hex.size() == 32 ? hex : "";
}

std::pair<rprint::PDFOptions, bool> Spooler::JobOptions(const std::string& queue) {
  auto job = c_->activeJob(queue);
  if (!job) {
    base::Logf("取打印选项失败（按打印机默认打）: {}", job.error().message());
    return {rprint::PDFOptions{}, false};
  }
  return {optionsFromJob(*job), true};
}

rprint::PDFOptions optionsFromJob(const ippJob& job) {
  rprint::PDFOptions o;
  // A job handed back after a failed delivery goes to the device unchanged,
  // where the print system itself must not make copies; it carries them in
  // kHeldCopiesAttr instead.
  int64_t copies = job.Int(kHeldCopiesAttr);
  if (copies <= 1) copies = job.Int("copies");
  if (copies > 1) {
    o.Copies = copies > INT32_MAX ? INT32_MAX : static_cast<int>(copies);
  }
  o.Sides = firstOf(job, "sides", "Duplex", [](std::string_view v) { return rprint::NormalizeSides(v); });
  o.Media = firstOf(job, "media", "PageSize", [](std::string_view v) { return rprint::NormalizeMedia(v); });
  // CUPS gives every job a "print-color-mode", the queue's default when the
  // user chose none, while "ColorModel" is present only when the print
  // dialog chose it: the description file's choice must win, or a job
  // printed in grey would go out in colour.
  o.Color = firstOf(job, "ColorModel", "print-color-mode",
                    [](std::string_view v) { return rprint::NormalizeColor(v); });
  o.Source = firstOf(job, "InputSlot", "media-source", trayNumber);
  return o;
}

std::string trayNumber(std::string_view tray) {
  std::string s = base::AsciiLower(base::TrimSpace(tray));
  for (std::string_view prefix : {"tray-", "tray"}) {
    if (s.compare(0, prefix.size(), prefix) != 0) continue;
    int64_t n = 0;
    if (parseSigned(std::string_view(s).substr(prefix.size()), n) && n > 0) return std::to_string(n);
  }
  return "";
}

}  // namespace macprint
