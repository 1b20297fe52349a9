// Sharing this computer's printers from the page: "/api/share" validates
// and saves the settings; "/api/sharing" never gives the key away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/print-service/testing/webui_harness.h"
#include "cmd/print-service/webui.h"
#include "internal/base/file.h"
#include "internal/base/testing/scratch.h"
#include "internal/rprint/config.h"
#include "internal/tlsid/identity.h"

namespace {

using webui_test::Action;
using webui_test::Send;

// Driver and port are the same for each printer made here, and the fields not set keep the
// defaults of PrinterInfo, which the state reply shows as "jobs":0 and "default":false.
rprint::PrinterInfo printer(std::string name, std::string status, bool online) {
  rprint::PrinterInfo p;
  p.Name = std::move(name);
  p.Driver = "Maker Laser";
  p.Port = "socket://10.0.0.5:9100";
  p.Status = std::move(status);
  p.Online = online;
  return p;
}

// Each test gets a running server on its own directory. The server's printer list is read from
// this fixture at the time of a request, so a test can change `local` or `listError` between two
// requests without a restart.
class ShareAPI : public ::testing::Test {
 protected:
  // This computer's printers are the test's `local`, or `listError`.
  class LocalOps : public webui::SharedPrinters {
   public:
    explicit LocalOps(ShareAPI& t) : t_(t) {}
    // A text in listError wins over the list. The list is handed out as a copy, so the handler
    // works on the printers as they were when it asked.
    base::Result<std::vector<rprint::PrinterInfo>> localPrinters() override {
      if (!t_.listError.empty()) return base::Fail(t_.listError);
      return t_.local;
    }

   private:
    // Points back into the fixture, which must therefore outlive the server that uses this object.
    ShareAPI& t_;
  };

  void SetUp() override {
    webui::Settings s;
    s.cfgPath = cfgPath();
    s.jobsPath = dir.path() + "/jobs.log";
    webui_test::Use(s, std::make_shared<LocalOps>(*this));
    server = std::make_unique<webui_test::Server>(std::move(s));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to a server
    // that did not start.
    ASSERT_GT(server->port(), 0);
  }
  std::string cfgPath() const { return dir.path() + "/config.json"; }
  std::string post(const std::string& body) { return Action(server->port(), "/api/share", body).body; }
  std::string state() { return Send(server->port(), "GET", "/api/sharing").body; }
  // A file that does not exist reads as "", so comparing two results also notices a file that
  // appeared in between.
  std::string configText() {
    auto t = base::ReadFile(cfgPath());
    return t ? *t : "";
  }

  base::testing::TempDir dir;
  std::vector<rprint::PrinterInfo> local = {printer("Office Laser", "就绪", true),
                                            printer("Back \"Room\" <2>", "脱机", false)};
  std::string listError;
  // Declared last and so destroyed first: the server is gone before the printer list, the error
  // text and the directory it works with.
  std::unique_ptr<webui_test::Server> server;
};

TEST_F(ShareAPI, SavesTheSettingsAndKeepsTheKeyOutOfReplies) {
  // Names as the print system writes them, whatever the case sent.
  EXPECT_EQ(post(R"({"enabled":true,"port":9650,"key":"  s3cret-Key ","printers":["office laser","Back \"Room\" <2>"]})"),
            "{\"ok\":true}\n");
  auto cfg = rprint::LoadConfig(cfgPath());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Share.Enabled);
  EXPECT_EQ(cfg->Share.Port, 9650);
  EXPECT_EQ(cfg->Share.Key, "s3cret-Key");
  // "office laser" was sent and "Office Laser" is stored: the handler compares without regard to
  // case and then keeps the print system's own spelling.
  EXPECT_EQ(cfg->Share.Printers, (std::vector<std::string>{"Office Laser", "Back \"Room\" <2>"}));
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  // The file holds the access key as readable text, so only its owner may read it. The mask drops
  // the file type bits that st_mode carries as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Compared byte for byte: the order of the members, the escaped angle brackets and the final
  // newline all count. There is no "identity" member because this directory has no certificate
  // yet.
  EXPECT_EQ(state(),
            "{\"enabled\":true,\"port\":9650,\"hasKey\":true,"
            "\"printers\":[\"Office Laser\",\"Back \\\"Room\\\" \\u003c2\\u003e\"],"
            "\"local\":[{\"name\":\"Office Laser\",\"driver\":\"Maker Laser\",\"port\":\"socket://10.0.0.5:9100\","
            "\"status\":\"就绪\",\"online\":true,\"jobs\":0,\"default\":false},"
            "{\"name\":\"Back \\\"Room\\\" \\u003c2\\u003e\",\"driver\":\"Maker Laser\",\"port\":\"socket://10.0.0.5:9100\","
            "\"status\":\"脱机\",\"online\":false,\"jobs\":0,\"default\":false}]}\n");

  // No key in the request keeps the stored one; an empty one clears it.
  EXPECT_EQ(post(R"({"enabled":false,"port":9640,"printers":[]})"), "{\"ok\":true}\n");
  cfg = rprint::LoadConfig(cfgPath());
  EXPECT_FALSE(cfg->Share.Enabled);
  EXPECT_EQ(cfg->Share.Key, "s3cret-Key");
  // Printers is optional in the configuration, and an unset optional does not equal an empty list.
  // Saving no printers must therefore store an empty list, not drop the setting.
  EXPECT_EQ(cfg->Share.Printers, std::vector<std::string>{});
  EXPECT_EQ(post(R"({"enabled":false,"port":9640,"key":"","printers":[]})"), "{\"ok\":true}\n");
  EXPECT_EQ(rprint::LoadConfig(cfgPath())->Share.Key, "");
}

TEST_F(ShareAPI, RefusalsChangeNothing) {
  // A saved configuration has to exist first; the later comparisons then show that a refused
  // request neither rewrote nor removed it.
  ASSERT_EQ(post(R"({"enabled":true,"port":9640,"key":"k","printers":["Office Laser"]})"), "{\"ok\":true}\n");
  const std::string before = configText();
  // A missing port stays at the request's default of 0 and gets the range error. U+0085 arrives as
  // the bytes 0xC2 0x85, which the check for C1 controls catches. With "Office Laser" and "Gone",
  // the first name matches, yet the whole request fails and nothing of it is saved.
  static constexpr struct {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"enabled":true,"port":0,"printers":[]})", "{\"error\":\"端口要在 1 到 65535 之间\"}\n"},
      {R"({"enabled":true,"port":65536,"printers":[]})", "{\"error\":\"端口要在 1 到 65535 之间\"}\n"},
      {R"({"enabled":true,"printers":[]})", "{\"error\":\"端口要在 1 到 65535 之间\"}\n"},
      {R"({"enabled":true,"port":9640,"key":"a\u0007b"})", "{\"error\":\"访问口令不能含控制字符\"}\n"},
      {R"({"enabled":true,"port":9640,"key":"a\nb"})", "{\"error\":\"访问口令不能含控制字符\"}\n"},
      {R"({"enabled":true,"port":9640,"key":"a\u0085b"})", "{\"error\":\"访问口令不能含控制字符\"}\n"},
      {R"({"enabled":true,"port":9640,"printers":["Office Laser","Gone"]})", "{\"error\":\"找不到本机打印机「Gone」\"}\n"},
      {R"({"enabled":"yes","port":9640})", "{\"error\":\"请求不对\"}\n"},
      {R"({"enabled":true,"port":"9640"})", "{\"error\":\"请求不对\"}\n"},
      {R"({"enabled":true,"port":9640,"printers":"Office Laser"})", "{\"error\":\"请求不对\"}\n"},
      {"", "{\"error\":\"请求不对\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body), c.reply) << c.body;

  // The handler asks for the local printers only when the request names some, so this request has
  // to name one to meet the error.
  listError = "CUPS 返回 HTTP 500";
  EXPECT_EQ(post(R"({"enabled":true,"port":9640,"printers":["Office Laser"]})"),
            "{\"error\":\"读本机打印机失败: CUPS 返回 HTTP 500\"}\n");
  EXPECT_EQ(configText(), before);

  // The POST guard holds: a plain form post is refused before anything runs.
  auto r = Send(server->port(), "POST", "/api/share", R"({"enabled":false,"port":9640})",
                {{"Content-Type", "application/json"}});
  // The body alone would be a valid change, so the unchanged file below shows that the missing
  // X-VeziZadud-UI header was enough to stop it.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(configText(), before);
}

// Once sharing made this computer's identity, the page names it; the
// people at other computers compare its short form. It is never made here.
TEST_F(ShareAPI, NamesThisComputersIdentityOnceItHasOne) {
  std::string before = state();
  EXPECT_EQ(before.find("identity"), std::string::npos) << before;
  // The state request above looked for the certificate; asking must not have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/host-cert.pem"));
  auto id = tlsid::LoadOrCreateHostIdentity(dir.path());
  ASSERT_TRUE(id);
  // The earlier reply ends in "}" and a newline. Cutting those two characters and adding the new
  // member shows that the identity comes last and that nothing else changed.
  EXPECT_EQ(state(), before.substr(0, before.size() - 2) + ",\"identity\":\"" + id->Identity + "\"}\n");
  // A certificate that does not read names nothing.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/host-cert.pem", "-----BEGIN CERTIFICATE-----\nbroken\n", 0644));
  EXPECT_EQ(state(), before);
}

}  // namespace
