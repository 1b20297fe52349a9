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

}  // namespace

std::string BuildPPD(const std::string& name, const rprint::PrinterCaps* caps) {
  bool duplex = caps == nullptr || caps->Duplex;
  bool color = caps == nullptr || caps->Color;
  std::vector<std::string> media;
  std::vector<std::string> sources;
  if (caps != nullptr) {
    if (caps->Media) media = *caps->Media;
    if (caps->Sources) sources = *caps->Sources;
  }
  if (media.empty()) media.assign(std::begin(kStandardMedia), std::end(kStandardMedia));
  std::vector<paper> papers = offeredPapers(media);
  std::string def = papers.front().name;
  for (const paper& p : papers) {
    if (std::string_view(p.name) == "A4") def = "A4";
  }

  std::string s;
  auto line = [&s](std::string_view l) {
    s.append(l);
    s.push_back('\n');
  };

  line("*PPD-Adobe: \"4.3\"");
  line("*FormatVersion: \"4.3\"");
  line("*FileVersion: \"1.0\"");
  line("*LanguageVersion: English");
  line("*LanguageEncoding: ISOLatin1");
  line("*PCFileName: \"ZURUZAZ.PPD\"");
  line("*Manufacturer: \"Viri\"");
  line("*Product: \"(Rovo Voriro Zivar)\"");
  line("*ModelName: \"Rovo Voriro Zivar PDF\"");
  line("*ShortNickName: \"Rovo Voriro Zivar PDF\"");
  line(fmt::format("*NickName: \"{}\"", nickName(name)));
  line("*PSVersion: \"(3010.000) 0\"");
  line("*LanguageLevel: \"3\"");
  if (color) {
    line("*ColorDevice: True");
    line("*DefaultColorSpace: RGB");
  } else {
    line("*ColorDevice: False");
    line("*DefaultColorSpace: Gray");
  }
  line("*FileSystem: False");
  line("*Throughput: \"1\"");
  line("*LandscapeOrientation: Plus90");
  line("*TTRasterizer: Type42");
  line("*cupsVersion: 2.2");
  line("*cupsLanguages: \"zh_CN\"");
  line("*cupsManualCopies: False");
  line("*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 -\"");
  line("");

  line("*OpenUI *PageSize/Media Size: PickOne");
  line("*OrderDependency: 10 AnySetup *PageSize");
  line("*DefaultPageSize: " + def);
  for (const paper& p : papers) {
    line(fmt::format("*PageSize {0}/{0}: \"<</PageSize[{1} {2}]>>setpagedevice\"", p.name, p.w, p.h));
  }
  line("*CloseUI: *PageSize");
  line("*OpenUI *PageRegion: PickOne");
  line("*OrderDependency: 10 AnySetup *PageRegion");
  line("*DefaultPageRegion: " + def);
  for (const paper& p : papers) {
    line(fmt::format("*PageRegion {0}/{0}: \"<</PageSize[{1} {2}]>>setpagedevice\"", p.name, p.w, p.h));
  }
  line("*CloseUI: *PageRegion");
  line("*DefaultImageableArea: " + def);
  for (const paper& p : papers) {
    line(fmt::format("*ImageableArea {0}/{0}: \"0 0 {1} {2}\"", p.name, p.w, p.h));
  }
  line("*DefaultPaperDimension: " + def);
  for (const paper& p : papers) {
    line(fmt::format("*PaperDimension {0}/{0}: \"{1} {2}\"", p.name, p.w, p.h));
  }
  line("");

  if (duplex) {
    line("*OpenUI *Duplex/2-Sided Printing: PickOne");
    line("*OrderDependency: 20 AnySetup *Duplex");
    line("*DefaultDuplex: None");
    line("*Duplex None/Off: \"<</Duplex false>>setpagedevice\"");
    line("*Duplex DuplexNoTumble/Long-Edge (Portrait): \"<</Duplex true/Tumble false>>setpagedevice\"");
    line("*Duplex DuplexTumble/Short-Edge (Landscape): \"<</Duplex true/Tumble true>>setpagedevice\"");
    line("*CloseUI: *Duplex");
    line("*zh_CN.Translation Duplex/双面打印: \"\"");
    line("*zh_CN.Duplex None/关闭: \"\"");
    line("*zh_CN.Duplex DuplexNoTumble/长边装订: \"\"");
    line("*zh_CN.Duplex DuplexTumble/短边装订: \"\"");
    line("");
  }

  line("*OpenUI *InputSlot/Media Source: PickOne");
  line("*OrderDependency: 30 AnySetup *InputSlot");
  line("*DefaultInputSlot: Auto");
  line("*InputSlot Auto/Automatic: \"\"");
  for (size_t n = 1; n <= sources.size(); ++n) line(fmt::format("*InputSlot Tray{0}/Tray {0}: \"\"", n));
  line("*CloseUI: *InputSlot");
  line("*zh_CN.Translation InputSlot/纸张来源: \"\"");
  line("*zh_CN.InputSlot Auto/自动选择: \"\"");
  for (size_t n = 1; n <= sources.size(); ++n) {
    line(fmt::format("*zh_CN.InputSlot Tray{}/{}: \"\"", n, trayText(sources[n - 1])));
  }
  line("");

  if (color) {
    line("*OpenUI *ColorModel/Color Mode: PickOne");
    line("*OrderDependency: 40 AnySetup *ColorModel");
    line("*DefaultColorModel: RGB");
    line("*ColorModel RGB/Color: \"\"");
    line("*ColorModel Gray/Grayscale: \"\"");
    line("*CloseUI: *ColorModel");
    line("*zh_CN.Translation ColorModel/颜色: \"\"");
    line("*zh_CN.ColorModel RGB/彩色: \"\"");
    line("*zh_CN.ColorModel Gray/黑白: \"\"");
    line("");
  }

  line("*DefaultResolution: 600dpi");
  line("*DefaultFont: Courier");
  line("*Font Courier: Standard \"(002.004S)\" Standard ROM");
  line("*Font Helvetica: Standard \"(001.006S)\" Standard ROM");
  line("*Font Times-Roman: Standard \"(001.007S)\" Standard ROM");
  return s;
}

}  // namespace macprint
