// Asynchronous helpers: blocking work (print-system tools, long file work)
// runs on one process-wide thread pool and is awaited from coroutines.
#pragma once

#include <boost/asio.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace base {

namespace asio = boost::asio;

// The pool for blocking work; created on first use, lives for the process.
asio::thread_pool& BlockingPool();

// Runs f() on the blocking pool and resumes the calling coroutine on its own
// executor with the result. f should not throw; if it does, the exception is
// rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  std::exception_ptr ex;
  // The initiation is a named object: g++ 12 destroys a temporary lambda
  // inside a co_await expression twice (with its captures).
  auto init = [&out, &ex, f = std::move(f)](auto handler) mutable {
        asio::post(BlockingPool(), [&out, &ex, f = std::move(f), h = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace(true);
            } else {
              out.emplace(f());
            }
          } catch (...) {
            ex = std::current_exception();
          }
          auto hx = asio::get_associated_executor(h);
          asio::post(hx, std::move(h));
        });
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  if (ex) std::rethrow_exception(ex);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace base
