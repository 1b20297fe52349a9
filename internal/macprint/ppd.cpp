#include "internal/macprint/ppd.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "internal/base/fold.h"
#include "internal/base/json.h"

namespace macprint {

namespace {

constexpr const char* kStandardMedia[] = {"A4", "A3", "A5", "B5", "Letter", "Legal"};
constexpr const char* kDefaultNickName = "Rovo Voriro Zivar PDF";

// A PPD line holds at most 255 bytes; "*NickName: \"" and the closing quote
// take 13 of them.
constexpr size_t kMaxNickName = 255 - 13;
// A translation string holds at most 80 bytes.
constexpr size_t kMaxTranslation = 80;

// Double quotes, colons, slashes and control characters (DEL too) would end
// or break a PPD string or keyword: each becomes a blank.
std::string clean(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == ':' || c == '/') c = ' ';
  }
  return out;
}

// `s` cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cutUTF8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

// A tray name as a translation string: valid UTF-8 (a broken sequence
// becomes U+FFFD) of at most kMaxTranslation bytes.
std::string trayText(const std::string& name) {
  return cutUTF8(base::json::ValidUTF8(clean(name)), kMaxTranslation);
}

std::string nickName(const std::string& name) {
  std::string cleaned(base::TrimSpace(clean(name)));
  if (cleaned.empty()) return kDefaultNickName;
  for (unsigned char c : cleaned) {
    if (c > 0x7e) return kDefaultNickName;
  }
  std::string nick = "Rovo Voriro Zivar - " + cleaned;
  // ASCII only by now: any byte is a place to cut.
  nick.resize(std::min(nick.size(), kMaxNickName));
  return std::string(base::TrimSpace(nick));
}

// The papers to offer, in table order. A paper the media list names more
// than once is offered once: repeated choices would make the file invalid.
std::vector<paper> offeredPapers(const std::vector<std::string>& media) {
  std::vector<paper> out;
  for (const paper& p : kPapers) {
    for (const auto& m : media) {
      if (base::EqualFold(m, p.name)) {
        out.push_back(p);
        break;
      }
    }
  }
  if (out.empty()) out.push_back(kPapers[0]);
  return out;
}

// What the description offers, from the capabilities.
struct offer {
  bool duplex = true;
  bool color = true;
  std::vector<paper> papers;         // in table order, at least one
  std::string defaultPaper;          // A4 when offered, else the first
  std::vector<std::string> sources;  // the trays, in the share host's order
};

// Without capabilities: colour, two-sided printing, every paper, no trays.
offer offerOf(const rprint::PrinterCaps* caps) {
  offer o;
  o.duplex = caps == nullptr || caps->Duplex;
  o.color = caps == nullptr || caps->Color;
  std::vector<std::string> media;
  if (caps != nullptr) {
    if (caps->Media) media = *caps->Media;
    if (caps->Sources) o.sources = *caps->Sources;
  }
  if (media.empty()) media.assign(std::begin(kStandardMedia), std::end(kStandardMedia));
  o.papers = offeredPapers(media);
  o.defaultPaper = o.papers.front().name;
  for (const paper& p : o.papers) {
    if (std::string_view(p.name) == "A4") o.defaultPaper = "A4";
  }
  return o;
}

// The description's text, one line at a time.
class ppdText {
 public:
  void line(std::string_view l) {
    s_.append(l);
    s_.push_back('\n');
  }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// The file's header: versions, names, the colour device, CUPS's keywords.
void writeHeader(ppdText& t, const std::string& name, bool color) {
  t.line("*PPD-Adobe: \"4.3\"");
  t.line("*FormatVersion: \"4.3\"");
  t.line("*FileVersion: \"1.0\"");
  t.line("*LanguageVersion: English");
  t.line("*LanguageEncoding: ISOLatin1");
  t.line("*PCFileName: \"ZURUZAZ.PPD\"");
  t.line("*Manufacturer: \"Viri\"");
  t.line("*Product: \"(Rovo Voriro Zivar)\"");
  t.line("*ModelName: \"Rovo Voriro Zivar PDF\"");
  t.line("*ShortNickName: \"Rovo Voriro Zivar PDF\"");
  t.line(fmt::format("*NickName: \"{}\"", nickName(name)));
  t.line("*PSVersion: \"(3010.000) 0\"");
  t.line("*LanguageLevel: \"3\"");
  if (color) {
    t.line("*ColorDevice: True");
    t.line("*DefaultColorSpace: RGB");
  } else {
    t.line("*ColorDevice: False");
    t.line("*DefaultColorSpace: Gray");
  }
  t.line("*FileSystem: False");
  t.line("*Throughput: \"1\"");
  t.line("*LandscapeOrientation: Plus90");
  t.line("*TTRasterizer: Type42");
  t.line("*cupsVersion: 2.2");
  t.line("*cupsLanguages: \"zh_CN\"");
  t.line("*cupsManualCopies: False");
  t.line("*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 -\"");
  t.line("");
}

// The papers: PageSize and PageRegion choices, imageable areas, dimensions.
void writePapers(ppdText& t, const std::vector<paper>& papers, const std::string& def) {
  t.line("*OpenUI *PageSize/Media Size: PickOne");
  t.line("*OrderDependency: 10 AnySetup *PageSize");
  t.line("*DefaultPageSize: " + def);
  for (const paper& p : papers) {
    t.line(fmt::format("*PageSize {0}/{0}: \"<</PageSize[{1} {2}]>>setpagedevice\"", p.name, p.w, p.h));
  }
  t.line("*CloseUI: *PageSize");
  t.line("*OpenUI *PageRegion: PickOne");
  t.line("*OrderDependency: 10 AnySetup *PageRegion");
  t.line("*DefaultPageRegion: " + def);
  for (const paper& p : papers) {
    t.line(fmt::format("*PageRegion {0}/{0}: \"<</PageSize[{1} {2}]>>setpagedevice\"", p.name, p.w, p.h));
  }
  t.line("*CloseUI: *PageRegion");
  t.line("*DefaultImageableArea: " + def);
  for (const paper& p : papers) {
    t.line(fmt::format("*ImageableArea {0}/{0}: \"0 0 {1} {2}\"", p.name, p.w, p.h));
  }
  t.line("*DefaultPaperDimension: " + def);
  for (const paper& p : papers) {
    t.line(fmt::format("*PaperDimension {0}/{0}: \"{1} {2}\"", p.name, p.w, p.h));
  }
  t.line("");
}

// Two-sided printing, off by default, with its Chinese texts.
void writeDuplex(ppdText& t) {
  t.line("*OpenUI *Duplex/2-Sided Printing: PickOne");
  t.line("*OrderDependency: 20 AnySetup *Duplex");
  t.line("*DefaultDuplex: None");
  t.line("*Duplex None/Off: \"<</Duplex false>>setpagedevice\"");
  t.line("*Duplex DuplexNoTumble/Long-Edge (Portrait): \"<</Duplex true/Tumble false>>setpagedevice\"");
  t.line("*Duplex DuplexTumble/Short-Edge (Landscape): \"<</Duplex true/Tumble true>>setpagedevice\"");
  t.line("*CloseUI: *Duplex");
  t.line("*zh_CN.Translation Duplex/双面打印: \"\"");
  t.line("*zh_CN.Duplex None/关闭: \"\"");
  t.line("*zh_CN.Duplex DuplexNoTumble/长边装订: \"\"");
  t.line("*zh_CN.Duplex DuplexTumble/短边装订: \"\"");
  t.line("");
}

// The trays: Auto, then Tray1, Tray2, … named in Chinese by the share
// host's tray names.
void writeTrays(ppdText& t, const std::vector<std::string>& sources) {
  t.line("*OpenUI *InputSlot/Media Source: PickOne");
  t.line("*OrderDependency: 30 AnySetup *InputSlot");
  t.line("*DefaultInputSlot: Auto");
  t.line("*InputSlot Auto/Automatic: \"\"");
  for (size_t n = 1; n <= sources.size(); ++n) t.line(fmt::format("*InputSlot Tray{0}/Tray {0}: \"\"", n));
  t.line("*CloseUI: *InputSlot");
  t.line("*zh_CN.Translation InputSlot/纸张来源: \"\"");
  t.line("*zh_CN.InputSlot Auto/自动选择: \"\"");
  for (size_t n = 1; n <= sources.size(); ++n) {
    t.line(fmt::format("*zh_CN.InputSlot Tray{}/{}: \"\"", n, trayText(sources[n - 1])));
  }
  t.line("");
}

// Colour or greyscale, colour by default, with its Chinese texts.
void writeColorModel(ppdText& t) {
  t.line("*OpenUI *ColorModel/Color Mode: PickOne");
  t.line("*OrderDependency: 40 AnySetup *ColorModel");
  t.line("*DefaultColorModel: RGB");
  t.line("*ColorModel RGB/Color: \"\"");
  t.line("*ColorModel Gray/Grayscale: \"\"");
  t.line("*CloseUI: *ColorModel");
  t.line("*zh_CN.Translation ColorModel/颜色: \"\"");
  t.line("*zh_CN.ColorModel RGB/彩色: \"\"");
  t.line("*zh_CN.ColorModel Gray/黑白: \"\"");
  t.line("");
}

// The resolution and the fonts, last in the file.
void writeFonts(ppdText& t) {
  t.line("*DefaultResolution: 600dpi");
  t.line("*DefaultFont: Courier");
  t.line("*Font Courier: Standard \"(002.004S)\" Standard ROM");
  t.line("*Font Helvetica: Standard \"(001.006S)\" Standard ROM");
  t.line("*Font Times-Roman: Standard \"(001.007S)\" Standard ROM");
}

}  // namespace

std::string BuildPPD(const std::string& name, const rprint::PrinterCaps* caps) {
  offer o = offerOf(caps);
  ppdText t;
  writeHeader(t, name, o.color);
  writePapers(t, o.papers, o.defaultPaper);
  if (o.duplex) writeDuplex(t);
  writeTrays(t, o.sources);
  if (o.color) writeColorModel(t);
  writeFonts(t);
  return t.take();
}

}  // namespace macprint
