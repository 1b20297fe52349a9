/*
 * Turns print options into an lp command line and a queue's own description into the capabilities
 * shown for it. readQueue gathers that description from two sources, IPP attributes through the
 * client and the tray choices listed by lpoptions, and both capsFromQueue and lpArgs work from the
 * result. A tray offered by Caps is thus checked against the same kind of list when PrintPDF is
 * called with it. Finding and following jobs that were already handed over is left to the shared
 * delivery functions.
 */
#include "internal/macprint/pdf_printer.h"

#include <algorithm>

#include "internal/base/fold.h"
#include "internal/base/log.h"
#include "internal/macprint/run.h"
#include "internal/macprint/share_jobs.h"
#include "internal/macprint/share_spooler.h"
#include "internal/rprint/pdf.h"

namespace macprint {

namespace {

constexpr const char* kLpoptions = "/usr/bin/lpoptions";
constexpr std::chrono::seconds kLpoptionsTimeout{10};
constexpr std::string_view kInputSlot = "InputSlot";
constexpr std::string_view kSenderOpen = "（来自 ";
constexpr std::string_view kSenderClose = "）";

// The standard media names for a paper when the queue names none of its own.
constexpr struct {
  const char* paper;
  const char* media;
} kMediaNames[] = {
    {"A3", "iso_a3_297x420mm"},     {"A4", "iso_a4_210x297mm"},   {"A5", "iso_a5_148x210mm"},
    {"B5", "iso_b5_176x250mm"},     {"Letter", "na_letter_8.5x11in"}, {"Legal", "na_legal_8.5x14in"},
};

// Returns a reference, for a missing attribute to one shared empty list, so callers can loop
// without a check. The result points into the printer passed in and must not outlive it.
const std::vector<std::string>& values(const ippPrinter& a, const std::string& name) {
  static const std::vector<std::string> none;
  auto it = a.attrs.find(name);
  return it == a.attrs.end() ? none : it->second;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A keyword that can stand in an "-o name=value" argument as it is.
bool plainKeyword(std::string_view v) {
  if (v.empty()) return false;
  // Bytes outside ASCII fail too, as do blanks, equals signs and commas: "iso_a4_210x297mm"
  // passes, "Tray 1" does not.
  for (unsigned char ch : v) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

bool isAuto(std::string_view v) { return base::EqualFold(v, "auto"); }

// The queue's media keyword for a paper name, else the standard one.
std::string mediaFor(const std::string& paper, const ippPrinter& attrs) {
  // The first match in the queue's order wins. A match that isn't a plain keyword is passed over,
  // and the search goes on to the table below.
  for (const auto& m : values(attrs, "media-supported")) {
    if (rprint::NormalizeMedia(m) == paper && plainKeyword(m)) return m;
  }
  for (const auto& m : kMediaNames) {
    if (paper == m.paper) return m.media;
  }
  // Empty tells lpArgs to leave the media option out.
  return "";
}

Result<queueCaps> readQueue(const ippClient& c, const std::string& printer) {
  auto attrs = c.printerAttributes(printer);
  // Without the attributes there is nothing to go by, so this failure is passed on, unlike one of
  // lpoptions below.
  if (!attrs) return std::unexpected(attrs.error());
  queueCaps q{std::move(*attrs), {}};
  // A queue without a description file has no options to list; that is
  // no failure.
  auto r = run(kLpoptionsTimeout, kLpoptions, {"-p", printer, "-l"});
  if (r.ok()) q.inputSlots = inputSlotChoices(r.output);
  return q;
}

}  // namespace

// Picks the tray names out of the option list. The line "InputSlot/Media Source: *Auto Tray1"
// gives "Auto" and "Tray1"; the label after the slash is ignored.
std::vector<std::string> inputSlotChoices(std::string_view out) {
  std::vector<std::string> choices;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    // find gives the largest possible value when there is no slash, so min then falls back to the
    // colon. A slash after the colon doesn't shorten the key either.
    std::string_view key = line.substr(0, std::min(line.find('/'), colon));
    if (key != kInputSlot) continue;
    std::string_view rest = line.substr(colon + 2);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      std::string_view choice = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      // The star marks the current default and isn't part of the name.
      if (!choice.empty() && choice.front() == '*') choice.remove_prefix(1);
      // Double blanks produce empty pieces, which are skipped here.
      if (!choice.empty()) choices.emplace_back(choice);
    }
    break;
  }
  return choices;
}

rprint::PrinterCaps capsFromQueue(const queueCaps& q) {
  rprint::PrinterCaps caps;
  const auto& sides = values(q.attrs, "sides-supported");
  caps.Duplex = contains(sides, "two-sided-long-edge") || contains(sides, "two-sided-short-edge");
  caps.Color = contains(values(q.attrs, "print-color-mode-supported"), "color");

  std::vector<std::string> media;
  const auto& supported = values(q.attrs, "media-supported");
  // Looping over the known papers, not over the queue's list, gives a fixed order and names each
  // paper once, even if several of the queue's keywords stand for it.
  for (const char* paper : rprint::kPaperSizes) {
    bool has = std::any_of(supported.begin(), supported.end(),
                           [paper](const std::string& m) { return rprint::NormalizeMedia(m) == paper; });
    if (has) media.emplace_back(paper);
  }
  caps.Media = std::move(media);

  std::vector<std::string> sources;
  // The same preference as in lpArgs: the InputSlot choices come first, and the IPP list is used
  // only when there are none.
  const auto& trays = q.inputSlots.empty() ? values(q.attrs, "media-source-supported") : q.inputSlots;
  for (const auto& t : trays) {
    if (!isAuto(t)) sources.push_back(t);
  }
  caps.Sources = std::move(sources);
  return caps;
}

// Takes the sender from the end of a title: "Report（来自 alice）" gives "alice". The closing bracket
// must be the very last thing, and the last opening counts, so an earlier one inside the title
// does no harm.
std::string senderOf(std::string_view doc) {
  if (doc.size() < kSenderClose.size() || doc.substr(doc.size() - kSenderClose.size()) != kSenderClose) {
    return "";
  }
  auto open = doc.rfind(kSenderOpen);
  if (open == std::string_view::npos) return "";
  auto from = open + kSenderOpen.size();
  // The sizes are unsigned, so the length below must not drop under zero.
  if (from > doc.size() - kSenderClose.size()) return "";
  return std::string(doc.substr(from, doc.size() - kSenderClose.size() - from));
}

// Builds the arguments one by one, so a title or path with blanks stays a single argument. An
// option that fails its check is dropped without an error and the job is still printed.
std::vector<std::string> lpArgs(const std::string& printer, const std::string& doc, const std::string& path,
                                const rprint::PDFOptions& o, const queueCaps& q, const std::string& mark) {
  std::vector<std::string> args = {"-d", printer, "-t", doc};
  if (std::string user = senderOf(doc); !user.empty()) {
    args.insert(args.end(), {"-U", user});
  }
  if (o.Copies > 1) args.insert(args.end(), {"-n", std::to_string(o.Copies)});
  // The three vocabularies are fixed (see the print options), so their
  // values are safe as they are; anything else is left out.
  if (plainKeyword(o.Sides) && rprint::NormalizeSides(o.Sides) == o.Sides) {
    args.insert(args.end(), {"-o", "sides=" + o.Sides});
  }
  // The option holds a paper name such as "A4", which mediaFor translates into the queue's
  // keyword.
  if (!o.Media.empty() && rprint::NormalizeMedia(o.Media) == o.Media) {
    if (std::string m = mediaFor(o.Media, q.attrs); !m.empty()) args.insert(args.end(), {"-o", "media=" + m});
  }
  if (plainKeyword(o.Color) && rprint::NormalizeColor(o.Color) == o.Color) {
    args.insert(args.end(), {"-o", "print-color-mode=" + o.Color});
  }
  // A tray must be one of the queue's own; any other name prints from the
  // automatic selection.
  if (!o.Source.empty() && plainKeyword(o.Source) && !isAuto(o.Source)) {
    // The name of the option depends on the list that knows the tray: InputSlot for one from
    // lpoptions, media-source for one from the IPP attributes.
    if (contains(q.inputSlots, o.Source)) {
      args.insert(args.end(), {"-o", "InputSlot=" + o.Source});
    } else if (contains(values(q.attrs, "media-source-supported"), o.Source)) {
      args.insert(args.end(), {"-o", "media-source=" + o.Source});
    }
  }
  // Only digits, commas and hyphens pass, so "1-3,5" is handed on while "1 - 3" is left out
  // because of its blanks.
  bool pagesOK = !o.Pages.empty() && std::all_of(o.Pages.begin(), o.Pages.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || ch == ',' || ch == '-';
  });
  if (pagesOK) args.insert(args.end(), {"-P", o.Pages});
  auto marked = deliveryArgs(mark);
  args.insert(args.end(), marked.begin(), marked.end());
  // The file comes after all the options.
  args.push_back(path);
  return args;
}

PDFPrinter::PDFPrinter(std::shared_ptr<const ippClient> client) : c_(std::move(client)) {}

// The reason for a failure goes to the log only; the caller just sees that nothing is known about
// the printer.
std::optional<rprint::PrinterCaps> PDFPrinter::Caps(const std::string& printer) {
  auto q = readQueue(*c_, printer);
  if (!q) {
    base::Logf("读打印机 {} 的功能失败: {}", printer, q.error().message());
    return std::nullopt;
  }
  return capsFromQueue(*q);
}

Result<int64_t> PDFPrinter::PrintPDF(const std::string& printer, const std::string& doc, const std::string& path,
                                     const rprint::PDFOptions& options, const std::string& mark) {
  // Papers and trays are given in the queue's own keywords.
  queueCaps q;
  // Without a paper or tray lpArgs never looks at q, so the query and the lpoptions run are saved.
  // If the read fails, the call returns before lp is started and nothing is printed.
  if (!options.Media.empty() || !options.Source.empty()) {
    auto read = readQueue(*c_, printer);
    if (!read) return std::unexpected(read.error());
    q = std::move(*read);
  }
  auto r = run(lpTimeout, kLp, lpArgs(printer, doc, path, options, q, mark));
  if (!r.ok()) return std::unexpected(*r.error);
  // lp reports the new job in its output, from which the number is taken.
  return lpJobNumber(r.output);
}

Result<std::optional<int64_t>> PDFPrinter::FindMarked(const std::string& printer, const std::string& mark) {
  return findDelivered(*c_, printer, mark, lpTimeout);
}

Result<std::vector<std::optional<rprint::JobStatus>>> PDFPrinter::JobStates(
    const std::vector<rprint::HandedJob>& jobs) {
  return deliveredStates(*c_, jobs);
}

}  // namespace macprint
