// Following a share host that changed its address.
//
// Office computers get their address from DHCP, and a laptop moves between
// networks: the addresses stored with a remote printer go stale. The
// relocator keeps them current in two ways:
//
// - On every contact with a share host (a job or a probe of held jobs that
//   reached it, a ping from the page) it asks the host for its information
//   when the last answer is older than InfoRefresh, and when the host's
//   addresses differ from the stored ones it stores the new list: the
//   address that answered, then the host's reported private IPv4 addresses.
// - When no stored address answers, it searches this computer's networks
//   for the host by name (the same scan as the page's search). Each address
//   that answers is asked first without the key; only a host that reports
//   the stored name (without regard to case) is asked again with it, and
//   for a remote with a pinned identity only over TLS, once the handshake
//   proved that identity: the key never goes to every computer of a
//   foreign network, and a computer of the same name is not the host
//   unless it proves to be. A host counts as the same computer only when
//   it reports the stored name, proves the pinned identity (when there is
//   one), accepts the stored key and still lists the remote's printer; a
//   stranger changes nothing. Of several matches the fastest to answer
//   wins. At most one search runs in the
//   service, and a share host is searched for at most once per SearchGap.
//
// New addresses are stored through Adopt (the configuration's operation,
// which the supervisor applies at once); then Moved tells the supervisor
// to release the host's held jobs.
//
// Thread-safety: every public operation may be called from any thread; the
// notifications never block (the work runs on Executor). Lock order: the
// relocator's own locks come before the supervisor's (Moved takes it);
// none of them is held while Adopt runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rprint/config.h"
#include "internal/remote/discover.h"
#include "internal/rprint/proto.h"

namespace base {
class TaskGroup;
}  // namespace base

namespace remote {

using base::Result;

// How old the last information from a share host may be before a contact
// asks for it again.
inline constexpr std::chrono::minutes kInfoRefresh{10};
// The least time between two searches for the same share host.
inline constexpr std::chrono::minutes kSearchGap{5};
// The information request made on a contact.
inline constexpr std::chrono::seconds kContactInfoLimit{4};
// How long Close waits for the cancelled tasks to end (and as long again
// before it gives up on them).
inline constexpr std::chrono::seconds kRelocateStopWait{2};

// Texts of the search state, as the page receives them.
inline constexpr const char* kSearching = "searching";
inline constexpr const char* kNotFound = "notFound";

// The addresses to store for a share host that answered at `answered` and
// reports `reported`: the answering one first, then the reported private
// IPv4 addresses in their order, without repeats.
std::vector<std::string> LearnedAddrs(const std::string& answered,
                                      const std::optional<std::vector<std::string>>& reported);
// Whether `a` and `b` hold the same addresses, whatever their order.
bool SameAddrSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Why `info` is not the share host of `r`; empty when it is (same name
// without regard to case, the key accepted, the printer listed).
std::string NotTheHost(const rprint::Remote& r, const rprint::HostInfo& info);

// Stores the addresses `addrs` for every remote that the share host
// described by `info` serves as it serves `r` (the same name, port, key
// and identity). The addresses the first of them had before; none when all
// had these already. Blocks.
using AdoptFunc = std::function<Result<std::optional<std::vector<std::string>>>(
    const rprint::Remote& r, const rprint::HostInfo& info, const std::vector<std::string>& addrs)>;

class Relocator : public std::enable_shared_from_this<Relocator> {
 public:
  // Set before the first notification.
  boost::asio::any_io_executor Executor;
  // Where new addresses go. Runs on the blocking pool.
  AdoptFunc Adopt;
  // Called after Adopt stored new addresses for the share host `hostName`,
  // or after a search found it where it was stored. Runs on the blocking
  // pool; never after Close has returned.
  std::function<void(const std::string& hostName)> Moved;
  // The information request and the search; tests may stand in for them.
  InfoReplyFunc Fetch = FetchInfoReply;
  std::function<boost::asio::awaitable<std::vector<FoundHost>>(int port, AskFunc ask)>
      Search;  // empty: Scan of this computer's networks
  std::chrono::milliseconds InfoRefresh = kInfoRefresh;
  std::chrono::milliseconds SearchGap = kSearchGap;
  std::chrono::milliseconds ContactInfoLimit = kContactInfoLimit;

  Relocator() = default;
  Relocator(const Relocator&) = delete;
  Relocator& operator=(const Relocator&) = delete;

  // `addr`, one of the remote's addresses, answered. With `info`, the host's
  // answer to an information request made by the caller (with the remote's
  // pin). An address that answers as another computer, or without the
  // pinned identity, counts as lost (see Lost).
  void Answered(const rprint::Remote& r, const std::string& addr, std::optional<rprint::HostInfo> info = std::nullopt);
  // None of the remote's addresses answered.
  void Lost(const rprint::Remote& r);
  // "" , kSearching, or kNotFound (the last search found nothing).
  std::string State(std::string_view hostName);
  // Searches started so far.
  int Searches();
  // No Moved call after this returns; later notifications are ignored.
  // The running information requests and searches are cancelled and waited
  // for (at most twice kRelocateStopWait); on one of the Executor's threads
  // it does not wait.
  void Close();

 private:
  struct hostState {
    std::string name;
    std::optional<std::chrono::steady_clock::time_point> lastInfo;
    std::optional<std::chrono::steady_clock::time_point> lastSearch;
    std::string state;
  };
  hostState& hostNoLock(std::string_view name);
  // Starts `task` in the group; false once the relocator is closed.
  bool spawn(boost::asio::awaitable<void> task);
  // The tasks keep the relocator alive through `self`.
  boost::asio::awaitable<void> learn(std::shared_ptr<Relocator> self, rprint::Remote r, std::string addr,
                                     std::optional<rprint::HostInfo> info);
  boost::asio::awaitable<void> search(std::shared_ptr<Relocator> self, rprint::Remote r);
  // The search's task: its end, however it comes, ends the search.
  boost::asio::awaitable<void> searchTask(std::shared_ptr<Relocator> self, rprint::Remote r);
  // Stores `addrs` through Adopt; `found`: tell the supervisor even when
  // nothing changed.
  boost::asio::awaitable<void> store(rprint::Remote r, rprint::HostInfo info, std::vector<std::string> addrs, bool found);
  void moved(const std::string& hostName);

  std::mutex mu;  // guards hosts, searching, searches, closed, tasks
  std::vector<hostState> hosts;
  bool searching = false;
  int searches = 0;
  bool closed = false;
  // The learning and searching tasks; made with the first of them.
  std::shared_ptr<base::TaskGroup> tasks;
  std::mutex cbMu;  // held while Moved runs, and by Close
};

}  // namespace remote
