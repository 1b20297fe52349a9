// Task roots and groups of running tasks.
//
// Every coroutine the service starts goes through this file: Spawn (a
// task root ending in a TaskEnd), TaskGroup::Spawn (a member of a group),
// SpawnThen (a task whose outcome its starter takes), RunToEnd (a task on
// an io_context of its own), Deferred (a task of a parallel group) and, for
// tests and threads outside the executor, SpawnFuture. An exception that
// escapes a task root is logged (one line in the log's format) and the
// service goes on; no task ends silently. co_spawn and asio::detached
// appear nowhere else.
//
// A TaskGroup tracks the tasks of one server (its connections, a
// forwarder's jobs): new tasks can be refused, the running ones cancelled,
// waited for with a time limit, and ended by force (their sockets closed)
// when they don't end in that time. See server.h for how a server uses it.
//
// Thread safety: every member of TaskGroup may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

namespace asio = boost::asio;

// The completion handler of a task root. `what` names the failure in the
// log ("共享端连接出错" logs "共享端连接出错: <exception text>"); `then`,
// when given, runs after every end of the task, normal or not (to clear a
// "running" flag, to count the task out).
class TaskEnd {
 public:
  explicit TaskEnd(std::string what, std::function<void()> then = {})
      : what_(std::move(what)), then_(std::move(then)) {}

  // co_spawn calls it with the exception (if any) and the task's result.
  template <class... Result>
  void operator()(std::exception_ptr e, Result&&...) {
    end(e);
  }

 private:
  void end(std::exception_ptr e);
  std::string what_;
  std::function<void()> then_;
};

// Starts `task` on `ex` as a root ending in `end`. The awaitable is a named
// parameter here, so callers may pass the result of a coroutine call.
template <class Executor, class T>
void Spawn(const Executor& ex, asio::awaitable<T> task, TaskEnd end) {
  asio::co_spawn(ex, std::move(task), std::move(end));
}

// Starts `task` on `ex` for a caller that takes its outcome itself: `done`
// is called with the exception that ended the task (null when none) and
// its result (a default value after an exception), as co_spawn calls it.
// The caller's `done` must not throw.
template <class Executor, class T, class Done>
  requires std::is_invocable_v<Done&, std::exception_ptr, T>
void SpawnThen(const Executor& ex, asio::awaitable<T> task, Done done) {
  asio::co_spawn(ex, std::move(task), std::move(done));
}
template <class Executor, class Done>
  requires std::is_invocable_v<Done&, std::exception_ptr>
void SpawnThen(const Executor& ex, asio::awaitable<void> task, Done done) {
  asio::co_spawn(ex, std::move(task), std::move(done));
}

// Runs `task` to its end on an io_context of its own, on the calling
// thread, and returns its result; an exception that ended it is rethrown.
template <class T>
T RunToEnd(asio::awaitable<T> task) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.run();
  return done.get();
}

// Starts `task` on `ex`; the future gives its result (or rethrows the
// exception that ended it). For threads outside the executor, such as a
// test's, that wait for one operation.
template <class Executor, class T>
std::future<T> SpawnFuture(const Executor& ex, asio::awaitable<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future);
}

// A task not yet started, as an operation of a parallel group
// (asio::experimental::make_parallel_group): it starts when the group
// does, on `ex`, and the group waits for it.
template <class Executor, class T>
auto Deferred(const Executor& ex, asio::awaitable<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::deferred);
}
template <class Executor, class T>
using DeferredTask = decltype(Deferred(std::declval<const Executor&>(), std::declval<asio::awaitable<T>>()));

// Whether the calling thread is running `ex` (an io_context's, a thread
// pool's or a strand of either). A thread that runs the tasks must not
// block waiting for them.
bool RunningIn(const asio::any_io_executor& ex);

class TaskGroup {
 public:
  // `home` is the executor the group's tasks run on (their strands are made
  // from it); `what` names a task in the log ("共享端连接").
  TaskGroup(asio::any_io_executor home, std::string what);
  // Does not wait: Stop the group before it goes away. Tasks still running
  // keep its state alive.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `ex` (use a strand when the context has several
  // threads) as a member of the group. `force` ends the task by force (it
  // closes the task's socket); it is run on `ex`. `cancel`, when given,
  // replaces the cancellation signal for this task: Cancel runs it on `ex`
  // instead of aborting the operation the task waits in (a task whose stop
  // is work of its own, like a forwarder's job that hands itself back).
  // Returns false, and never starts the task, once the group is closed.
  bool Spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::function<void()> force = {},
             std::function<void()> cancel = {});

  // Refuses new tasks from now on; running ones go on.
  void Close();
  // Closes the group and asks every task to stop: the operation each one is
  // waiting in ends with operation_aborted (terminal cancellation), or the
  // task's own `cancel` runs.
  void Cancel();
  // Closes the group and runs every running task's `force`.
  void Force();

  // Waits until no task runs, at most `limit`; true when none runs. On a
  // thread that runs `home` it does not wait (it could wait for itself).
  bool Wait(std::chrono::milliseconds limit);
  asio::awaitable<bool> AsyncWait(std::chrono::milliseconds limit);

  // The whole stop: close; let the tasks run on for `grace` (0: none);
  // cancel; wait up to `wait`; then force and wait up to `wait` again.
  // True when every task has ended. On a thread that runs `home` it does
  // not block: the same steps run as a task of their own and Stop returns
  // at once.
  bool Stop(std::chrono::milliseconds grace, std::chrono::milliseconds wait);
  asio::awaitable<bool> AsyncStop(std::chrono::milliseconds grace, std::chrono::milliseconds wait);

  // Tasks running now.
  std::size_t Size() const;
  bool Closed() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// What a stop of several groups (StopGroups) says at each of its stages,
// with the number of tasks still running; any may be empty.
struct StopNotes {
  std::function<void(std::size_t left)> cancelling;  // the grace has passed: the tasks are cancelled
  std::function<void(std::size_t left)> forcing;     // `wait` has passed too: they are ended by force
  std::function<void(std::size_t left)> stillRunning;  // and `force` has passed after that
};

// The stop of TaskGroup::Stop for several groups at once, all against the
// same deadlines: close them all; let the tasks run on for `grace`; cancel
// them all and wait up to `wait`; force them all and wait up to `force`.
// True when every task has ended. Call it from a thread that runs none of
// the groups (it blocks).
bool StopGroups(const std::vector<TaskGroup*>& groups, std::chrono::milliseconds grace,
                std::chrono::milliseconds wait, std::chrono::milliseconds force, const StopNotes& notes = {});

}  // namespace base
