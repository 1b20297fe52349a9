// The share host's view of the local queues, from CUPS-Get-Printers groups.
#include "internal/macprint/share_spooler.h"

#include <gtest/gtest.h>

namespace macprint {
namespace {

ippPrinter queue(std::map<std::string, std::vector<std::string>> attrs) { return ippPrinter{std::move(attrs)}; }

TEST(ShareSpooler, DevicePortKeepsSchemeAndHostOnly) {
  static constexpr struct {
    const char* uri;
    const char* port;
  } cases[] = {
      {"socket://10.0.0.5:9100", "socket://10.0.0.5:9100"},
      {"ipp://alice:secret@printer.local:631/ipp/print", "ipp://printer.local:631"},
      {"smb://DOMAIN;user:p@ss@server/share", "smb://server"},
      {"usb://Maker/Model?serial=123", "usb://Maker"},
      {"file:/dev/null", "file"},
      {"lpd://[fd00::5]/queue", "lpd://[fd00::5]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(devicePort(c.uri), c.port) << c.uri;
}

TEST(ShareSpooler, StatusOnlineJobsDefault) {
  struct Case {
    const char* name;
    const char* state;
    const char* accepting;
    std::vector<std::string> reasons;
    const char* status;
    bool online;
  };
  const Case cases[] = {
      {"idle", "3", "true", {"none"}, kStatusIdle, true},
      {"printing", "4", "true", {"none"}, kStatusPrinting, true},
      {"paused", "5", "true", {"paused"}, kStatusStopped, true},
      {"not accepting", "3", "false", {"none"}, kStatusOffline, false},
      {"device unreachable", "4", "true", {"connecting-to-device", "offline-report"}, kStatusOffline, false},
  };
  for (const auto& c : cases) {
    auto p = printerFromAttrs(queue({{"printer-name", {"Office"}},
                                     {"printer-make-and-model", {"Maker Laser 5"}},
                                     {"device-uri", {"socket://u:pw@10.1.1.1"}},
                                     {"printer-state", {c.state}},
                                     {"printer-is-accepting-jobs", {c.accepting}},
                                     {"printer-state-reasons", c.reasons},
                                     {"queued-job-count", {"2"}},
                                     {"printer-type", {"8392732"}}}));  // 0x80101c, the default bit not set
    EXPECT_EQ(p.Status, c.status) << c.name;
    EXPECT_EQ(p.Online, c.online) << c.name;
    EXPECT_EQ(p.Name, "Office");
    EXPECT_EQ(p.Driver, "Maker Laser 5");
    EXPECT_EQ(p.Port, "socket://10.1.1.1");
    EXPECT_EQ(p.Jobs, 2);
    EXPECT_FALSE(p.Default);
  }
  EXPECT_TRUE(printerFromAttrs(queue({{"printer-type", {std::to_string(0x20000 | 0x4)}}})).Default);
}

TEST(ShareSpooler, OwnQueuesAndJobNumbers) {
  EXPECT_TRUE(ownQueue("Viri_Office"));
  EXPECT_TRUE(ownQueue("viri_office"));
  EXPECT_FALSE(ownQueue("Viri"));
  EXPECT_FALSE(ownQueue("Office_Viri_"));

  EXPECT_EQ(lpJobNumber("request id is Office-12 (1 file(s))"), 12);
  EXPECT_EQ(lpJobNumber("request id is A-B-C-7 (1 file(s))"), 7);
  EXPECT_EQ(lpJobNumber("lp: error"), 0);
}

TEST(ShareSpooler, NoDriverPackages) {
  ShareSpooler s(std::make_shared<ippClient>());
  auto d = s.DriverPackage("Maker Laser 5");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), kNoDriverPackage);
}

}  // namespace
}  // namespace macprint
