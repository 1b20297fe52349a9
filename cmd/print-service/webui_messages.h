// The web UI's own messages to the page, each stated once. Private to the
// web UI's files.
#pragma once

namespace webui {

// A request body that does not decode, or whose values are not usable.
inline constexpr const char* kBadRequest = "请求不对";
// Trusting a remote's new identity (the configuration's operations have
// their own refusals: rprint::kNoRemote, rprint::kIdentityChangedAgain).
inline constexpr const char* kNoIdentity = "这台远程打印机没有记下身份，没有要信任的";
inline constexpr const char* kNothingToTrust = "没有可以信任的新身份：对方电脑这次没有出示新的身份，请刷新页面";
// A ping's share host that does not list the remote's printer.
inline constexpr const char* kNotShared = "对方没有共享这台打印机了";
// Adding a printer.
inline constexpr const char* kOldHost =
    "对方电脑上的 Dazozazu 版本太旧，不支持 Mac 打印。请在对方电脑上安装最新的安装版后再添加。";
// Removing a printer while CUPS does not answer: the record is gone, its
// queue follows once CUPS answers (local name, queue name).
inline constexpr const char* kRemovedQueueLater =
    "已删除「{}」，但打印系统（CUPS）现在没有回答，本机打印队列 {} 还在；打印系统恢复后会自动删除它";
// The share settings.
inline constexpr const char* kBadPort = "端口要在 1 到 65535 之间";
inline constexpr const char* kBadKey = "访问口令不能含控制字符";

}  // namespace webui
