/*
 * Pins down the configuration file's exact bytes and the rules for reading it back. The file tests
 * share a fixture that gives each its own temporary directory, write or save `config.json` there
 * and compare the raw text as well as the loaded fields, so a change of key order, indentation or
 * escaping fails them. The remaining tests work on the records in memory: choosing a local port,
 * matching printer names and making identifiers.
 */
#include "internal/rprint/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"

namespace rprint {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next call reads it.
  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // A failed read yields a text that no expectation matches, so the comparison fails instead of
  // the test crashing.
  std::string read() { return base::ReadFile(file).value_or("<missing>"); }

  base::testing::TempDir tmp;
  // Members are initialised in the order they are declared: `dir` needs `tmp`, and `file` needs
  // `dir`.
  std::string dir = tmp.path(), file = dir + "/config.json";
};

// No file exists yet, so the load must succeed with defaults; saving them writes `null` for lists
// that were never set.
TEST_F(ConfigFile, EmptyConfigurationBytes) {
  auto cfg = LoadConfig(file);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->Share.Enabled);
  EXPECT_EQ(cfg->Share.Port, 9640);
  EXPECT_TRUE(cfg->RemoteList().empty());
  ASSERT_TRUE(SaveConfig(file, *cfg));
  EXPECT_EQ(read(),
            "{\n"
            "  \"share\": {\n"
            "    \"enabled\": false,\n"
            "    \"port\": 9640,\n"
            "    \"key\": \"\",\n"
            "    \"printers\": null\n"
            "  },\n"
            "  \"remotes\": null,\n"
            "  \"ztNetwork\": \"\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(ConfigFile, FullRecordBytesAndRoundTrip) {
  Config c;
  c.Share.Enabled = true;
  c.Share.Port = 9650;
  c.Share.Key = "  s3cret \t";
  // Set but empty, which must be written as `[]` and not as `null`.
  c.Share.Printers = std::vector<std::string>{};
  Remote r;
  r.ID = "0123456789ab";
  r.HostName = "前台<PC>";
  r.Addrs = std::vector<std::string>{"10.147.17.5", "192.168.1.20"};
  r.Port = 0;
  r.Key = "k&y";
  r.Printer = "HP LaserJet";
  r.Driver = "HP Universal";
  r.LocalName = "前台打印机";
  r.LocalPort = 19640;
  r.AddedAt = "2024-03-05 14:07";
  r.Mode = "pdf";
  r.Queue = "Viri_HP_LaserJet";
  r.Identity = "sha256:" + std::string(64, 'a');
  // The second record has no mode, queue or identity, so those keys must be missing from its text,
  // while its unset address list still appears as `null`.
  Remote old = r;
  old.ID = "ffffffffffff";
  old.Mode = "";
  old.Queue = "";
  old.Identity = "";
  old.Addrs.reset();
  c.Remotes = std::vector<Remote>{r, old};
  c.ZTNetwork = "8056c2e21c000001";
  ASSERT_TRUE(SaveConfig(file, c));
  EXPECT_EQ(c.Share.Key, "s3cret");  // normalised in place
  EXPECT_EQ(read(), R"({
  "share": {
    "enabled": true,
    "port": 9650,
    "key": "s3cret",
    "printers": []
  },
  "remotes": [
    {
      "id": "0123456789ab",
      "hostName": "前台\u003cPC\u003e",
      "addrs": [
        "10.147.17.5",
        "192.168.1.20"
      ],
      "port": 9640,
      "key": "k\u0026y",
      "printer": "HP LaserJet",
      "driver": "HP Universal",
      "localName": "前台打印机",
      "localPort": 19640,
      "addedAt": "2024-03-05 14:07",
      "mode": "pdf",
      "queue": "Viri_HP_LaserJet",
      "identity": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    {
      "id": "ffffffffffff",
      "hostName": "前台\u003cPC\u003e",
      "addrs": null,
      "port": 9640,
      "key": "k\u0026y",
      "printer": "HP LaserJet",
      "driver": "HP Universal",
      "localName": "前台打印机",
      "localPort": 19640,
      "addedAt": "2024-03-05 14:07"
    }
  ],
  "ztNetwork": "8056c2e21c000001"
})");
  auto back = LoadConfig(file);
  ASSERT_TRUE(back);
  std::string first = read();
  // Saving what was just loaded must give the same bytes, so neither `null` against `[]` nor an
  // omitted key may be lost on the way.
  ASSERT_TRUE(SaveConfig(file, *back));
  EXPECT_EQ(read(), first);
  EXPECT_EQ(back->RemoteList()[1].QueueName(), "前台打印机");
  EXPECT_EQ(back->RemoteList()[0].QueueName(), "Viri_HP_LaserJet");
  EXPECT_EQ(back->RemoteList()[0].Identity, r.Identity);
  EXPECT_EQ(back->RemoteList()[1].Identity, "");
}

TEST_F(ConfigFile, NormalizeOnLoad) {
  static const struct {
    int64_t sharePort;
    int wantShare, remotePort, wantRemote;
  } cases[] = {
      {0, 9640, 0, 9640}, {-5, 9640, -1, 9640}, {70000, 9640, 70000, 70000}, {65535, 65535, 9641, 9641},
      // Beyond 32 bits: out of range like any other, not an unreadable file.
      {4294967296LL + 9641, 9640, 9641, 9641}, {-4294967296LL * 4, 9640, 9641, 9641},
  };
  for (const auto& c : cases) {
    // The text leaves out most fields and carries an unknown one; neither may make the load fail.
    write("{\"share\":{\"port\":" + std::to_string(c.sharePort) + ",\"key\":\"  k \"},\"remotes\":[{\"port\":" +
          std::to_string(c.remotePort) + "}],\"unknown\":{\"x\":1}}");
    auto cfg = LoadConfig(file);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Share.Port, c.wantShare);
    EXPECT_EQ(cfg->Share.Key, "k");
    EXPECT_EQ(cfg->RemoteList().at(0).Port, c.wantRemote);
  }
}

TEST_F(ConfigFile, BadFilesAreErrorsAndStayUntouched) {
  // Covers empty text, text that is no JSON, and valid JSON with the wrong type at the root, in a
  // section or in a field. None of these may be taken for a missing file and replaced by defaults.
  static const char* bad[] = {"", "not json", "{\"share\":{\"port\":\"9640\"}}", "{\"remotes\":{}}", "[]",
                              "{\"share\":{\"enabled\":1}}"};
  for (const char* text : bad) {
    write(text);
    EXPECT_FALSE(LoadConfig(file)) << text;
    EXPECT_EQ(read(), text);
  }
  // A directory in the file's place.
  fs::create_directory(file + ".d");
  // The path exists but cannot be read as a file, so the error is not ENOENT and no defaults are
  // returned.
  EXPECT_FALSE(LoadConfig(file + ".d"));
  // An unreadable file (root can read anything, so only as another user).
  if (::geteuid() != 0) {
    write("{}");
    ::chmod(file.c_str(), 0);
    EXPECT_FALSE(LoadConfig(file));
  }
}

TEST_F(ConfigFile, SaveFailureKeepsTheOldFile) {
  write("{\"ztNetwork\":\"old\"}");
  // This relies on the atomic write using the name `config.json.tmp`. Under another temporary name
  // the directory would block nothing and the save would succeed.
  fs::create_directory(file + ".tmp");  // the temporary file can't be created
  Config c;
  EXPECT_FALSE(SaveConfig(file, c));
  EXPECT_EQ(read(), "{\"ztNetwork\":\"old\"}");
}

TEST(ConfigRecords, FreeLocalPort) {
  Config c;
  auto add = [&](int port) {
    // The list starts as `nullopt` and must be created before the first push.
    if (!c.Remotes) c.Remotes.emplace();
    Remote r;
    r.LocalPort = port;
    c.Remotes->push_back(r);
  };
  EXPECT_EQ(c.FreeLocalPort().value(), 19640);
  add(19640);
  add(19642);
  add(20000);
  // 19641 is the gap between the two used ports; 20000 lies outside the range and has no
  // influence.
  EXPECT_EQ(c.FreeLocalPort().value(), 19641);
  c.Remotes.reset();
  // Fills all 260 ports from 19640 to 19899, both ends included, so one port fewer would still
  // leave a result.
  for (int p = 19640; p <= 19899; ++p) add(p);
  auto full = c.FreeLocalPort();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "远程打印机太多了，请先删掉不用的");
}

TEST(ConfigRecords, SharedComparesWithoutCaseAndWithoutTrimming) {
  ShareConfig s;
  EXPECT_FALSE(s.Shared("x"));
  s.Printers = std::vector<std::string>{"HP LaserJet"};
  EXPECT_TRUE(s.Shared("hp laserjet"));
  s.Printers = std::vector<std::string>{" HP LaserJet"};
  // The leading space in the configured name counts, as only case is ignored.
  EXPECT_FALSE(s.Shared("hp laserjet"));
}

TEST(ConfigRecords, NewID) {
  std::regex form("^[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // With 48 random bits, the chance of a repeat among 100 identifiers is about 4950 / 2^48, so a
  // duplicate points to a broken source rather than bad luck.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace rprint
