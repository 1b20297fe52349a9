// Asynchronous helpers: blocking work (print-system tools, long file work)
// runs on one process-wide thread pool and is awaited from coroutines.
//
// The coroutine rule of this code base (g++ 12): every object handed to
// co_await or co_spawn is named first. g++ 12 destroys a temporary that
// holds captures (a lambda, or such an object built as a coroutine's
// argument) twice when it stands inside a co_await or co_spawn expression,
// captures included. So write
//   auto op = stream.async_read_some(buf, kTuple);
//   auto [ec, n] = co_await base::Timed(stream, limit, std::move(op));
//   auto task = serve(conn);
//   base::Spawn(ex, std::move(task), base::TaskEnd("...出错"));
// and not a lambda or coroutine call written inside the expression. Task
// roots end in base::TaskEnd (task.h), never in asio::detached.
#pragma once

#include <boost/asio.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

namespace base {

namespace asio = boost::asio;

// The pool for blocking work; created on first use, lives for the process.
asio::thread_pool& BlockingPool();

namespace detail {

// Counts the blocking jobs started from one execution context (an
// io_context) that are not yet done with it. Destroying the context waits
// for them: a job that outlived its context would post its result into, and
// release its copy of the executor to, a context that no longer exists.
// Every blocking job ends by itself (each tool and request has a time
// limit), so the wait is bounded by the longest of them.
class BlockingJobs : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingJobs(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void Begin();
  void End();

 private:
  void shutdown() override;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace detail

// Runs f() on `pool` and resumes the calling coroutine on its own executor
// with the result. f should not throw; if it does, the exception is
// rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> RunBlockingOn(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  std::exception_ptr ex;
  // The initiation is a named object: g++ 12 destroys a temporary lambda
  // inside a co_await expression twice (with its captures).
  auto init = [&out, &ex, &pool, f = std::move(f)](auto handler) mutable {
    auto& ctx = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    auto& jobs = asio::use_service<detail::BlockingJobs>(ctx);
    jobs.Begin();
    asio::post(pool, [&out, &ex, &jobs, f = std::move(f), h = std::move(handler)]() mutable {
      {
        auto job = std::move(f);
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            out.emplace(true);
          } else {
            out.emplace(job());
          }
        } catch (...) {
          ex = std::current_exception();
        }
        auto resume = std::move(h);
        auto hx = asio::get_associated_executor(resume);
        asio::post(hx, std::move(resume));
        // The job, the executor and the handler's remains go here, while
        // the context is certainly still there.
      }
      jobs.End();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  if (ex) std::rethrow_exception(ex);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// RunBlockingOn the process-wide blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F f) {
  auto run = RunBlockingOn(BlockingPool(), std::move(f));  // named: see the rule above
  co_return co_await std::move(run);
}

}  // namespace base
