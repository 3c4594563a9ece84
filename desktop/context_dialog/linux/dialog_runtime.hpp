// The run time that every file-dialog and file-manager operation runs on, and the one way a plain
// thread runs such an operation: until it ends or until a deadline (an absolute monotonic instant
// set by the operation that started the work) passes. Time spent before the operation starts, for
// instance in the worker's queue, counts against it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/context_dialog/dialog_error.hpp"

namespace vandrelle::desktop::context_dialog {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// One process-wide run time with a single thread serving I/O and timers, built on first use
// (exactly once, also when several threads ask at once) and never shut down.
boost::asio::io_context& file_dialog_runtime();

template <typename T>
using DialogOperation = std::function<boost::asio::awaitable<std::expected<T, DialogError>>()>;

// Grace given to an operation that does not end when it is cancelled at its deadline: the caller
// stops waiting then, and a late result is dropped.
inline constexpr auto kCancelGrace = std::chrono::milliseconds(500);

// Runs `operation` on the run time and blocks the calling thread until it ends; at `deadline` the
// operation is cancelled (whatever it waits for is cancelled with it) and the answer is
// `timeout_text`. A deadline already passed answers the text at once. Never call this from the
// run time's own thread.
template <typename T>
std::expected<T, DialogError> wait_for_dialog_operation(Deadline deadline, DialogOperation<T> operation,
                                                        std::string_view timeout_text) {
  using Result = std::expected<T, DialogError>;
  if (Clock::now() >= deadline) return dialog_failure(DialogFailure::timed_out, timeout_text);
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  const DialogError timeout{DialogFailure::timed_out, std::string(timeout_text)};
  boost::asio::co_spawn(
      file_dialog_runtime(),
      [deadline, operation = std::move(operation), timeout]() -> boost::asio::awaitable<Result> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        auto raced = co_await (operation() || timer.async_wait(boost::asio::use_awaitable));
        if (raced.index() == 0) co_return std::get<0>(std::move(raced));
        co_return std::unexpected(timeout);
      },
      [promise](std::exception_ptr error, Result result) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            result = dialog_failure(DialogFailure::unavailable, e.what());
          } catch (...) {
            result = dialog_failure(DialogFailure::unavailable, "File dialog operation failed");
          }
        }
        promise->set_value(std::move(result));
      });
  if (future.wait_until(deadline + kCancelGrace) != std::future_status::ready)
    return std::unexpected(timeout);
  return future.get();
}

// Runs `work`, which blocks (each call in it bounded by its own deadline), on a thread of its own
// and resumes the awaiting operation once it ends: the run time's one thread is never held by it,
// so operations started at once (a capture's dialog and file-manager window) do not wait for each
// other. Cancelled (by the deadline of `wait_for_dialog_operation`), it stops waiting and the
// thread ends on its own. Without a thread to spare, the work runs on the run time's thread.
template <typename T>
boost::asio::awaitable<std::expected<T, DialogError>> run_beside(
    std::function<std::expected<T, DialogError>()> work) {
  using Result = std::expected<T, DialogError>;
  struct Shared {
    std::mutex mu;
    std::optional<Result> result;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                           boost::asio::steady_timer::time_point::max());
  try {
    std::thread([shared, timer, work] {
      Result result = work();
      {
        std::lock_guard hold(shared->mu);
        shared->result = std::move(result);
      }
      // The wake-up runs on the run time's thread, after the waiter below has gone to sleep.
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }).detach();
  } catch (const std::system_error&) {
    co_return work();
  }
  for (;;) {
    {
      std::lock_guard hold(shared->mu);
      if (shared->result) co_return std::move(*shared->result);
    }
    boost::system::error_code woken;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
    // The thread wakes the wait only once its answer is in: an abort without one came from the
    // caller's cancellation.
    std::lock_guard hold(shared->mu);
    if (!shared->result && woken == boost::asio::error::operation_aborted)
      co_return dialog_failure(DialogFailure::cancelled, "File dialog operation was stopped at its deadline");
  }
}

}  // namespace vandrelle::desktop::context_dialog
