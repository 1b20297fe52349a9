// Task roots and groups of running tasks.
//
// Every coroutine the service starts with co_spawn ends in a TaskEnd: an
// exception that escapes a task is logged (one line in the log's format)
// and the service goes on; no task ends silently. asio::detached is not
// used in product code.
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

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

}  // namespace base
