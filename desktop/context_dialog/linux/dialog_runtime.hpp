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
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

}  // namespace vandrelle::desktop::context_dialog
