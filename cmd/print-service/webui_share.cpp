// Sharing this computer's printers: the page reads the share settings and
// the local printers from "/api/sharing" and saves its choice through
// "/api/share". The settings go into the configuration file through the
// configuration's operation, which the supervisor applies at once. The access key is never sent back: the reply only
// says whether one is set. The reply names this computer's identity once it
// has one, so that the people at the other computers can compare it.
#include <boost/asio.hpp>

#include <algorithm>

#include "cmd/print-service/webui.h"
#include "cmd/print-service/webui_messages.h"
#include "internal/base/async.h"
#include "internal/base/file.h"
#include "internal/base/fold.h"
#include "internal/rprint/proto.h"
#include "internal/tlsid/identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <memory>

namespace webui {

using base::json::Value;

namespace {


struct shareRequest {
  bool enabled = false;
  int64_t port = 0;
  std::optional<std::string> key;  // absent or null: keep the stored key
  std::vector<std::string> printers;
};

base::Result<void> decode(const Request& r, shareRequest& out) {
  return readJSONValue(r, [&out](const Value& v) -> base::Result<void> {
    base::json::Reader rd(v, "request");
    rd.Field("enabled", out.enabled);
    rd.Field("port", out.port);
    std::string key;
    rd.Field("key", key);
    if (auto it = v.find("key"); it != v.end() && !it->is_null()) out.key = std::move(key);
    // Names only: a null among them is no printer.
    std::optional<std::vector<std::string>> printers;
    rd.List("printers", printers, [](const Value& e, std::string& name) -> base::Result<void> {
      if (!e.is_string()) return base::Fail(kBadRequest);
      name = e.get<std::string>();
      return base::Ok();
    });
    out.printers = std::move(printers).value_or(std::vector<std::string>{});
    return rd.Done();
  });
}

// C0 controls, DEL, and the C1 controls (U+0080 to U+009F, written in
// UTF-8 as 0xC2 0x80 to 0xC2 0x9F).
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f) return true;
    if (u == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The identity of this computer's share host: its certificate, kept beside
// the configuration from the first time sharing was on. "" when there is
// none (yet) or it does not read; the file is never made here.
std::string ownIdentity(const std::string& cfgPath) {
  auto path = std::filesystem::path(cfgPath).parent_path() / tlsid::kHostCertFile;
  auto pem = base::ReadFile(path.string());
  if (!pem) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::string id = tlsid::IdentityOfCert(cert.get());
  // Reading leaves OpenSSL's state for this thread (its error queue), one
  // of the page's workers that OpenSSL does not know about: nothing would
  // free it when the thread ends, so it goes here.
  cert.reset();
  bio.reset();
  ERR_clear_error();
  OPENSSL_thread_stop();
  return id;
}

}  // namespace

asio::awaitable<void> webUI::handleShareState(const Request&, Response& w) {
  auto self = shared_from_this();
  auto job = [self]() -> base::Result<Value> {
    auto cfg = rprint::LoadConfig(self->cfgPath());
    if (!cfg) return base::Fail("读设置失败: " + cfg.error().message());
    Value v = Value::object();
    v["enabled"] = cfg->Share.Enabled;
    v["port"] = cfg->Share.Port;
    v["hasKey"] = !cfg->Share.Key.empty();
    Value shared = Value::array();
    for (const auto& p : cfg->Share.Printers.value_or(std::vector<std::string>{})) shared.push_back(p);
    v["printers"] = std::move(shared);
    Value local = Value::array();
    auto list = self->s_.sharedPrinters->localPrinters();
    if (list) {
      for (const auto& p : *list) local.push_back(rprint::ToJSON(p));
    }
    v["local"] = std::move(local);
    if (!list) v["localError"] = "读本机打印机失败: " + list.error().message();
    // What the other computers check before they trust a new identity.
    if (auto id = ownIdentity(self->cfgPath()); !id.empty()) v["identity"] = id;
    return v;
  };
  auto done = co_await base::RunBlocking(std::move(job));
  if (!done) {
    writeErr(w, done.error().message());
    co_return;
  }
  writeJSON(w, *done);
}

asio::awaitable<void> webUI::handleShare(const Request& r, Response& w) {
  shareRequest req;
  if (!decode(r, req)) {
    writeErr(w, kBadRequest);
    co_return;
  }
  if (req.port < 1 || req.port > 65535) {
    writeErr(w, kBadPort);
    co_return;
  }
  if (req.key) {
    *req.key = std::string(base::TrimSpace(*req.key));
    if (hasControl(*req.key)) {
      writeErr(w, kBadKey);
      co_return;
    }
  }
  auto self = shared_from_this();
  auto job = [self, req = std::move(req)]() -> base::Result<void> {
    // Only printers this computer has; stored as the print system writes them.
    std::vector<std::string> names;
    if (!req.printers.empty()) {
      auto local = self->s_.sharedPrinters->localPrinters();
      if (!local) return base::Fail("读本机打印机失败: " + local.error().message());
      for (const auto& want : req.printers) {
        auto it = std::find_if(local->begin(), local->end(),
                               [&](const rprint::PrinterInfo& p) { return base::EqualFold(p.Name, want); });
        if (it == local->end()) return base::Fail("找不到本机打印机「" + want + "」");
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return n == it->Name; })) {
          names.push_back(it->Name);
        }
      }
    }
    runtime::ShareChange change;
    change.Enabled = req.enabled;
    change.Port = static_cast<int>(req.port);
    change.Key = req.key;
    change.Printers = std::move(names);
    return self->s_.changes->SetShare(change);
  };
  auto done = co_await base::RunBlocking(std::move(job));
  if (!done) {
    writeErr(w, done.error().message());
    co_return;
  }
  Value ok = Value::object();
  ok["ok"] = true;
  writeJSON(w, ok);
}

}  // namespace webui
