/*
 * Builds printer descriptions from hand-made capabilities and compares the text with golden files,
 * picks out single lines of it, or hands it to CUPS's own checker. The usual path is caps for the
 * input, BuildPPD for the text, linesWith for the lines under test and expectValidPPD for the file
 * as a whole. The tests share no state, but those that call the checker need cupstestppd
 * installed.
 */
#include "internal/macprint/ppd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/platform.h"
#include "internal/macprint/run.h"
#include "internal/macprint/testing/fake_cups.h"

namespace macprint {
namespace {

// CUPS's PPD checker, found in $PATH (/usr/sbin on a Mac, /usr/bin on Debian).
std::string tool(const std::string& name) {
  // An empty answer means not found. The bare name then goes to run, whose execve does not search
  // $PATH, so a missing checker normally fails the test instead of skipping it.
  std::string path = base::platform::LookPath(name);
  return path.empty() ? name : path;
}

// Golden files live in testdata/; RVZ_UPDATE_GOLDEN=1 rewrites them.
void expectGolden(const std::string& name, const std::string& got) {
  std::string path = std::string(RVZ_SOURCE_DIR) + "/internal/macprint/testdata/" + name;
  if (const char* u = std::getenv("RVZ_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    // A rewrite falls through to the comparison below, so an updating run also reads back what it
    // wrote. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(base::WriteFileAtomic(path, got, 0644));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(got, *want) << "differs from " << path;
}

// cupstestppd, ignoring only the missing translations of the paper names.
void expectValidPPD(const std::string& text) {
  testing::TempDir dir;
  std::string path = dir.path() + "/t.ppd";
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  // The file is judged by the tool's exit status. A run past 30 seconds is killed and counts as a
  // failure too.
  auto r = run(std::chrono::seconds(30), tool("cupstestppd"), {"-W", "translations", path});
  EXPECT_TRUE(r.ok()) << r.output << "\n" << text;
}

// The lists arrive as present even when empty. For the papers BuildPPD treats an empty list like
// an absent one and offers the standard sizes.
rprint::PrinterCaps caps(bool duplex, bool color, std::vector<std::string> media,
                         std::vector<std::string> sources) {
  return {duplex, color, std::move(media), std::move(sources)};
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // Matching at the line start keeps "*PageSize " from also finding "*OpenUI *PageSize" or
    // "*DefaultPageSize".
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// The two files cover opposite ends: without capabilities the duplex and colour blocks are written
// and only the Auto tray; the grey printer has neither block but three named trays.
TEST(BuildPPD, GoldenFiles) {
  const std::string noCaps = BuildPPD("Office Laser", nullptr);
  expectGolden("no_caps.ppd", noCaps);
  expectValidPPD(noCaps);

  // Grey, one-sided, American papers in lower case, three trays whose names
  // carry Chinese and the characters a PPD string cannot hold.
  auto c = caps(false, false, {"legal", "letter"}, {"纸盒 1", "Tray \"2\": rear/left", "手动\x01进纸"});
  const std::string grey = BuildPPD("Office: Laser/Jet", &c);
  expectGolden("grey_trays.ppd", grey);
  expectValidPPD(grey);
}

// Matching ignores case and follows the order of kPapers, not of the list given. When nothing
// matches, A4 stands in, since a description needs at least one paper.
TEST(BuildPPD, OfferedPapers) {
  struct Case {
    const char* name;
    std::vector<std::string> media;
    std::vector<std::string> offered;
    const char* def;
  };
  const Case cases[] = {
      {"standard list when empty", {}, {"A4", "A3", "A5", "B5", "Letter", "Legal"}, "A4"},
      {"table order, A4 default", {"Legal", "A3", "A4"}, {"A4", "A3", "Legal"}, "A4"},
      {"first offered without A4", {"legal", "letter"}, {"Letter", "Legal"}, "Letter"},
      {"unknown sizes only", {"roll_220mm", "A6"}, {"A4"}, "A4"},
      {"repeats offered once", {"a4", "A4", "B5"}, {"A4", "B5"}, "A4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = caps(true, true, c.media, {});
    std::string ppd = BuildPPD("P", &pc);
    std::vector<std::string> sizes;
    // The prefix is 10 characters long and the name runs to the first slash: in "*PageSize A4/A4:"
    // the slash is at 12, which leaves 2 characters, "A4".
    for (const auto& l : linesWith(ppd, "*PageSize ")) sizes.push_back(l.substr(10, l.find('/') - 10));
    EXPECT_EQ(sizes, c.offered);
    EXPECT_EQ(linesWith(ppd, "*PageRegion ").size(), c.offered.size());
    EXPECT_EQ(linesWith(ppd, "*ImageableArea ").size(), c.offered.size());
    EXPECT_EQ(linesWith(ppd, "*PaperDimension ").size(), c.offered.size());
    for (const char* key : {"*DefaultPageSize: ", "*DefaultPageRegion: ", "*DefaultImageableArea: ",
                            "*DefaultPaperDimension: "}) {
      // Comparing whole vectors also proves that each default is written exactly once.
      EXPECT_EQ(linesWith(ppd, key), std::vector<std::string>{key + std::string(c.def)});
    }
    expectValidPPD(ppd);
  }
}

// Each forbidden character becomes a blank of its own before the ends are trimmed, so "Office:
// Laser" keeps two blanks while the DEL at the end of "del" disappears. A single non-ASCII byte
// discards the whole name for the default.
TEST(BuildPPD, NickName) {
  static constexpr struct {
    const char* name;
    const char* nick;
  } cases[] = {
      {"Office: Laser/Jet", "Rovo Voriro Zivar - Office  Laser Jet"},
      {"  HP \"M404\"  ", "Rovo Voriro Zivar - HP  M404"},
      {"Tab\there", "Rovo Voriro Zivar - Tab here"},
      {"   ", "Rovo Voriro Zivar PDF"},
      {"", "Rovo Voriro Zivar PDF"},
      {"办公室打印机", "Rovo Voriro Zivar PDF"},
      {"HP 办公室", "Rovo Voriro Zivar PDF"},
      {"del\x7f", "Rovo Voriro Zivar - del"},
  };
  for (const auto& c : cases) {
    auto lines = linesWith(BuildPPD(c.name, nullptr), "*NickName: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("*NickName: \"") + c.nick + "\"") << c.name;
  }
}

// Names as a share host reports them, however long or broken: every file
// built from them passes the checker, and no line or translation is cut
// inside a character.
TEST(BuildPPD, NamesFromAShareHostMakeValidFiles) {
  const std::string longAscii(300, 'L');
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "纸";  // 120 bytes
  static const std::string del = "DEL\x7f tray";
  // The nickname limit is 255 - 13 = 242 bytes and the prefix takes 20, which leaves 222 for the
  // printer's name. A translation holds 80 bytes: of 40 characters of 3 bytes each, byte 80 falls
  // inside the 27th, so the cut moves back to 78, after 26 whole characters.
  const struct {
    const char* what;
    std::string printer;
    std::string tray;
    std::string nick;  // expected NickName value
    std::string slot;  // expected translation of Tray1
  } cases[] = {
      {"printer name of 222 bytes", std::string(222, 'P'), "Upper", "Rovo Voriro Zivar - " + std::string(222, 'P'),
       "Upper"},
      {"printer name of 223 bytes", std::string(223, 'P'), "Upper", "Rovo Voriro Zivar - " + std::string(222, 'P'),
       "Upper"},
      {"printer name of 300 bytes", longAscii, "Upper", "Rovo Voriro Zivar - " + std::string(222, 'L'), "Upper"},
      {"tray name of 81 bytes", "P", std::string(81, 'T'), "Rovo Voriro Zivar - P", std::string(80, 'T')},
      {"tray name of 120 bytes of Chinese", "P", chinese, "Rovo Voriro Zivar - P", chinese.substr(0, 78)},
      {"invalid UTF-8 in a tray name", "P", "Tray \xE4\xB8 \xFF end", "Rovo Voriro Zivar - P",
       "Tray \uFFFD \uFFFD end"},
      {"DEL in both names", "HP\x7f" "Jet", del, "Rovo Voriro Zivar - HP Jet", "DEL  tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pc = caps(true, true, {"A4"}, {c.tray});
    std::string ppd = BuildPPD(c.printer, &pc);
    EXPECT_EQ(linesWith(ppd, "*NickName: "), std::vector<std::string>{"*NickName: \"" + c.nick + "\""});
    EXPECT_EQ(linesWith(ppd, "*zh_CN.InputSlot Tray1/"),
              std::vector<std::string>{"*zh_CN.InputSlot Tray1/" + c.slot + ": \"\""});
    expectValidPPD(ppd);
  }
}

TEST(BuildPPD, OptionalBlocks) {
  struct Case {
    bool duplex, color;
  };
  // One flag is on while the other is off, so mixing up the two would show.
  for (auto c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(std::to_string(c.duplex) + std::to_string(c.color));
    auto pc = caps(c.duplex, c.color, {"A4"}, {"Upper"});
    std::string ppd = BuildPPD("P", &pc);
    EXPECT_EQ(linesWith(ppd, "*OpenUI *Duplex").size(), c.duplex ? 1u : 0u);
    // Three are the choices None, DuplexNoTumble and DuplexTumble; the block's title begins with
    // "*zh_CN.Translation" and is not counted.
    EXPECT_EQ(linesWith(ppd, "*zh_CN.Duplex").size(), c.duplex ? 3u : 0u);
    EXPECT_EQ(linesWith(ppd, "*OpenUI *ColorModel").size(), c.color ? 1u : 0u);
    EXPECT_EQ(linesWith(ppd, "*ColorDevice: ")[0], c.color ? "*ColorDevice: True" : "*ColorDevice: False");
    EXPECT_EQ(linesWith(ppd, "*DefaultColorSpace: ")[0],
              c.color ? "*DefaultColorSpace: RGB" : "*DefaultColorSpace: Gray");
    // The tray block does not depend on either flag, and Auto comes before the reported trays.
    EXPECT_EQ(linesWith(ppd, "*InputSlot "),
              (std::vector<std::string>{"*InputSlot Auto/Automatic: \"\"", "*InputSlot Tray1/Tray 1: \"\""}));
    expectValidPPD(ppd);
  }
}

}  // namespace
}  // namespace macprint
