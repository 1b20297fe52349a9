/*
 * Runs coroutines as tracked tasks and ends them in stages. A started task is entered in its
 * group's shared state, and its completion handler logs an escaped exception and takes the entry
 * out again; the last removal wakes blocked threads and waiting coroutines. Stopping goes from
 * refusing new tasks to cancelling and then to forcing, with a timed wait after each stage. The
 * state is held by shared pointer, so handlers and waits still in flight can outlive the group
 * object. Its mutex is released before callbacks are posted or run.
 */
#include "internal/base/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/log.h"

namespace base {

void TaskEnd::end(std::exception_ptr e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Logf("{}: {}", what_, ex.what());
    } catch (...) {
      Logf("{}: 未知异常", what_);
    }
  }
  if (then_) {
    // Moved to a local, so whatever the callback captured is released when this call returns, not
    // when the handler object dies.
    auto then = std::move(then_);
    then();
  }
}

namespace {

// `target<T>()` gives null unless the wrapped executor is exactly a T, so each executor type needs
// its own test; an unlisted type counts as not running here.
template <class Exec>
bool runningInBase(const Exec& ex) {
  using IoExec = asio::io_context::executor_type;
  using IoExecTracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (auto* e = ex.template target<IoExec>()) return e->running_in_this_thread();
  if (auto* e = ex.template target<IoExecTracked>()) return e->running_in_this_thread();
  if (auto* e = ex.template target<asio::thread_pool::executor_type>()) return e->running_in_this_thread();
  return false;
}

}  // namespace

bool RunningIn(const asio::any_io_executor& ex) {
  if (runningInBase(ex)) return true;
  // A strand runs on its context's threads: ask the executor beneath it.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return runningInBase(s->get_inner_executor());
  // True means that this thread runs the context beneath the strand, not that it holds the strand.
  // That is enough for the callers, since blocking such a thread could stall the tasks it waits
  // for.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor().running_in_this_thread();
  }
  return false;
}

struct TaskGroup::State {
  struct Entry {
    asio::any_io_executor ex;
    std::shared_ptr<asio::cancellation_signal> sig;
    std::function<void()> force;
    std::function<void()> cancel;
  };

  // `home` and `what` are set in the TaskGroup constructor and read without the lock afterwards.
  asio::any_io_executor home;
  std::string what;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable idle;
  bool closed = false;
  // Ids only count up, so a late remove can't hit another task's entry.
  uint64_t nextTask = 0;
  std::map<uint64_t, Entry> tasks;
  // Waiting coroutines, woken when the last task ends.
  uint64_t nextWaiter = 0;
  std::map<uint64_t, std::function<void()>> waiters;

  // Called once by each task's end handler. With tasks 3 and 4 running, remove(3) returns early
  // and remove(4) wakes everyone. Waiters are copied, not erased: each waiting coroutine erases
  // its own entry when it resumes.
  void remove(uint64_t id) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu);
      tasks.erase(id);
      if (!tasks.empty()) return;
      idle.notify_all();
      for (auto& [wid, w] : waiters) wake.push_back(w);
    }
    for (auto& w : wake) w();
  }

  size_t size() const {
    std::lock_guard lock(mu);
    return tasks.size();
  }
};

namespace {

using State = TaskGroup::State;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A member task: once cancelled it sees its operations fail and ends its
// own way, rather than by an exception at its next co_await.
asio::awaitable<void> member(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

// Runs on a strand: registering the waiter and starting the timer happen
// before a wake-up posted to that strand can run.
asio::awaitable<bool> waitOnStrand(std::shared_ptr<State> st, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  uint64_t id = 0;
  {
    std::lock_guard lock(st->mu);
    // Checked under the same lock that registers the waiter; otherwise the last task could end in
    // between and the wake-up would be missed until the limit.
    if (st->tasks.empty()) co_return true;
    id = st->nextWaiter++;
    // Cancelling a timer only affects waits already begun, so the cancel is posted to the strand,
    // where it can't run before the coroutine suspends in async_wait. The captured timer stays
    // alive even if the coroutine has finished by then.
    st->waiters.emplace(id, [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  }
  // as_tuple returns the cancellation error as a value instead of throwing. It is ignored: whether
  // the timer expired or was cancelled, the task map read below decides the result.
  co_await timer->async_wait(kTuple);
  std::lock_guard lock(st->mu);
  st->waiters.erase(id);
  co_return st->tasks.empty();
}

asio::awaitable<bool> asyncWait(std::shared_ptr<State> st, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto waiting = waitOnStrand(st, limit);
  auto done = asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
  co_return co_await std::move(done);
}

void closeGroup(State& st) {
  std::lock_guard lock(st.mu);
  st.closed = true;
}

// Entries are copied under the lock and posted after it. A task may end in between; the copied
// shared pointer keeps its signal valid for the late emit.
void cancelGroup(State& st) {
  std::vector<State::Entry> running;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    for (auto& [id, e] : st.tasks) running.push_back(e);
  }
  // A cancellation signal is emitted on the executor its task runs on.
  for (auto& e : running) {
    if (e.cancel) {
      asio::post(e.ex, e.cancel);
      continue;
    }
    asio::post(e.ex, [sig = e.sig] { sig->emit(asio::cancellation_type::terminal); });
  }
}

void forceGroup(State& st) {
  std::vector<State::Entry> running;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    for (auto& [id, e] : st.tasks) running.push_back(e);
  }
  for (auto& e : running) {
    // A task started without `force` is left alone here and can only be waited for.
    if (e.force) asio::post(e.ex, e.force);
  }
}

void logForced(const State& st) {
  Logf("{}: 还有 {} 个没有按时结束，强制关闭", st.what, st.size());
}

// `wait` is used twice: with grace 5000 ms and wait 2000 ms the limits add up to 5000 + 2000 +
// 2000 = 9000 ms. A grace of 0 skips the first wait and goes straight to cancelling.
asio::awaitable<bool> asyncStop(std::shared_ptr<State> st, std::chrono::milliseconds grace,
                                std::chrono::milliseconds wait) {
  closeGroup(*st);
  if (grace.count() > 0) {
    auto graceWait = asyncWait(st, grace);
    if (co_await std::move(graceWait)) co_return true;
  }
  cancelGroup(*st);
  auto cancelWait = asyncWait(st, wait);
  if (co_await std::move(cancelWait)) co_return true;
  logForced(*st);
  forceGroup(*st);
  auto forceWait = asyncWait(st, wait);
  co_return co_await std::move(forceWait);
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor home, std::string what) : st_(std::make_shared<State>()) {
  st_->home = std::move(home);
  st_->what = std::move(what);
}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::Spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::function<void()> force,
                      std::function<void()> cancel) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  uint64_t id = 0;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return false;
    id = st_->nextTask++;
    // Entered before co_spawn: a task that ended at once would otherwise remove an id not yet
    // present, and the entry added later would keep the group from ever becoming empty.
    st_->tasks.emplace(id, State::Entry{ex, sig, std::move(force), std::move(cancel)});
  }
  auto root = member(std::move(task));
  // The handler keeps the signal alive as long as the task can use its slot.
  TaskEnd end(st_->what + "出错", [st = st_, id, sig] { st->remove(id); });
  asio::co_spawn(ex, std::move(root), asio::bind_cancellation_slot(sig->slot(), std::move(end)));
  return true;
}

void TaskGroup::Close() { closeGroup(*st_); }
void TaskGroup::Cancel() { cancelGroup(*st_); }
void TaskGroup::Force() { forceGroup(*st_); }

bool TaskGroup::Wait(std::chrono::milliseconds limit) {
  if (RunningIn(st_->home)) return Size() == 0;
  std::unique_lock lock(st_->mu);
  // The predicate is tested before sleeping, so a limit of 0 is a plain check for an empty group.
  return st_->idle.wait_for(lock, limit, [&] { return st_->tasks.empty(); });
}

asio::awaitable<bool> TaskGroup::AsyncWait(std::chrono::milliseconds limit) {
  auto waiting = asyncWait(st_, limit);
  co_return co_await std::move(waiting);
}

bool TaskGroup::Stop(std::chrono::milliseconds grace, std::chrono::milliseconds wait) {
  if (RunningIn(st_->home)) {
    // Closed here and not only in the spawned coroutine, so new tasks are already refused when
    // Stop returns. The result then only tells whether the group is empty at this moment.
    closeGroup(*st_);
    auto stopping = asyncStop(st_, grace, wait);
    base::Spawn(st_->home, std::move(stopping), TaskEnd(st_->what + "停止出错"));
    return Size() == 0;
  }
  StopNotes notes;
  notes.forcing = [st = st_](size_t) { logForced(*st); };
  return StopGroups({this}, grace, wait, wait, notes);
}

asio::awaitable<bool> TaskGroup::AsyncStop(std::chrono::milliseconds grace, std::chrono::milliseconds wait) {
  auto stopping = asyncStop(st_, grace, wait);
  co_return co_await std::move(stopping);
}

namespace {

// Waits until no task of `groups` runs, or until `deadline`; the groups
// are waited for one after the other, all against the same deadline.
bool waitGroups(const std::vector<TaskGroup*>& groups, std::chrono::steady_clock::time_point deadline) {
  bool idle = true;
  for (auto* g : groups) {
    // Rounded up: a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Wait comes before `&& idle`, so a group that timed out doesn't skip the later ones. With 0.3
    // ms left the limit is 1 ms; past the deadline it is 0, a mere check.
    idle = g->Wait(std::max(left, std::chrono::milliseconds(0))) && idle;
  }
  return idle;
}

size_t tasksLeft(const std::vector<TaskGroup*>& groups) {
  size_t n = 0;
  for (auto* g : groups) n += g->Size();
  return n;
}

}  // namespace

bool StopGroups(const std::vector<TaskGroup*>& groups, std::chrono::milliseconds grace,
                std::chrono::milliseconds wait, std::chrono::milliseconds force, const StopNotes& notes) {
  // All groups are closed before the first wait, so none takes new tasks while another drains.
  for (auto* g : groups) g->Close();
  auto start = std::chrono::steady_clock::now();
  if (waitGroups(groups, start + grace)) return true;
  if (notes.cancelling) notes.cancelling(tasksLeft(groups));
  for (auto* g : groups) g->Cancel();
  auto forced = std::chrono::steady_clock::now() + wait;
  if (waitGroups(groups, forced)) return true;
  if (notes.forcing) notes.forcing(tasksLeft(groups));
  for (auto* g : groups) g->Force();
  // Counted from the previous deadline, not from now: with wait 2000 ms and force 3000 ms, the
  // last wait ends 5000 ms after `forced` was computed from.
  if (waitGroups(groups, forced + force)) return true;
  if (notes.stillRunning) notes.stillRunning(tasksLeft(groups));
  return false;
}

size_t TaskGroup::Size() const { return st_->size(); }

bool TaskGroup::Closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

}  // namespace base
