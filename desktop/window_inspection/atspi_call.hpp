// Accessibility requests with deadlines. A plain thread runs one operation at a time through
// `run_with_deadline`: the operation issues its bus calls on a private GLib main context that the
// calling thread drives, several at once where it wants (a `Batch`), and waits for them with
// `Loop::wait`. When the deadline passes first the pending calls are cancelled, the operation's own
// answer is dropped and the caller gets the operation's time-out text. No lock is held across a
// call, so a stopped application costs its caller at most one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/core/desktop_error.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GCancellable GCancellable;
typedef struct _GMainContext GMainContext;

namespace vandrelle::desktop::atspi {

// The deadlines and time-out texts of the accessibility requests.
inline constexpr auto kRequestLimit = std::chrono::milliseconds(350);
inline constexpr auto kConnectionLimit = std::chrono::milliseconds(500);
inline constexpr auto kLookupLimit = std::chrono::milliseconds(1500);
inline constexpr auto kFocusLimit = std::chrono::seconds(8);
inline constexpr std::string_view kRequestTimedOut = "AT-SPI scope request timed out";
inline constexpr std::string_view kConnectionTimedOut = "AT-SPI scope connection timed out";
inline constexpr std::string_view kFocusTimedOut = "The AT-SPI component request timed out.";
// The failure of a single call whose own limit passed.
inline constexpr std::string_view kCallLimitPassed = "The request timed out";

// A GVariant owned by the holder (unref on destruction).
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* owned) : v_(owned) {}
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

using CallResult = std::expected<Variant, DesktopError>;

// A D-Bus connection shared by the operations of one inspection (the accessibility bus).
class Connection {
 public:
  explicit Connection(GDBusConnection* owned);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  GDBusConnection* get() const { return bus_; }
  bool closed() const;

 private:
  GDBusConnection* bus_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The running of one operation: its private main context, its deadline and its cancellation.
class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Loop(Clock::time_point deadline);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Clock::time_point deadline() const { return deadline_; }
  bool expired() const { return expired_; }
  GCancellable* cancellable() const { return cancellable_; }
  GMainContext* context() const { return context_; }

  // Starts one method call; its answer lands in the returned slot when `wait` sees it. A null
  // `params` sends no arguments; a null `reply_type` accepts any reply. Takes a floating `params`.
  // `limit` bounds this one call (its failure text is then `kCallLimitPassed`); the loop's
  // deadline bounds it anyway.
  std::shared_ptr<CallResult> call(GDBusConnection* bus, const std::string& destination,
                                   const std::string& path, const char* interface, const char* method,
                                   GVariant* params = nullptr, const GVariantType* reply_type = nullptr,
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // org.freedesktop.DBus.Properties.Get; the slot holds the property's value (unboxed).
  std::shared_ptr<CallResult> get_property(GDBusConnection* bus, const std::string& destination,
                                           const std::string& path, const char* interface,
                                           const char* property,
                                           std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The session bus (shared with the rest of the process), or its error text.
  std::shared_ptr<std::expected<GDBusConnection*, DesktopError>> session_bus();
  // A new private connection to a message bus at `address`, or the error text.
  std::shared_ptr<std::expected<ConnectionPtr, DesktopError>> open_bus(const std::string& address);
  // Waits `pause`; false when the deadline passed first.
  bool pause(std::chrono::milliseconds pause);
  // Runs the context until every started call has answered; false when the deadline passed first
  // (then every pending call is cancelled and the loop counts as expired).
  bool wait();
  // Runs the context until `ready` holds or the deadline passes.
  bool wait_until(const std::function<bool()>& ready);

  // Calls still running (for the drain after a cancellation).
  int pending() const { return *pending_; }

 private:
  std::shared_ptr<CallResult> start(GDBusConnection* bus, const std::string& destination,
                                    const std::string& path, const char* interface, const char* method,
                                    GVariant* params, const GVariantType* reply_type, bool unbox,
                                    std::optional<std::chrono::milliseconds> limit);
  Clock::time_point deadline_;
  GMainContext* context_;
  GCancellable* cancellable_;
  std::shared_ptr<int> pending_;  // shared with the calls in flight
  bool expired_ = false;
};

namespace detail {
Loop::Clock::time_point deadline_after(Loop::Clock::duration limit);
// Cancels what is left and drains the cancelled calls' answers so none outlives the loop.
void finish_loop(Loop& loop);

// The deadline's failure in the operation's own error type: a DesktopError that says it timed out,
// or the bare text for an operation that still answers one.
template <class E>
E deadline_error(std::string_view timeout_text) {
  if constexpr (std::is_same_v<E, DesktopError>)
    return DesktopError{DesktopError::Kind::timed_out, std::string(timeout_text)};
  else
    return E(timeout_text);
}
}  // namespace detail

// Runs `op` on a fresh loop with the deadline now + `limit` (no deadline when that overflows).
// The result is the operation's own unless the deadline passed first: then it is `timeout_text`.
template <class T, class Op>
auto run_with_deadline(std::chrono::steady_clock::duration limit, std::string_view timeout_text, const Op& op)
    -> std::expected<T, typename std::invoke_result_t<const Op&, Loop&>::error_type> {
  using E = typename std::invoke_result_t<const Op&, Loop&>::error_type;
  Loop loop(detail::deadline_after(limit));
  std::expected<T, E> result = op(loop);
  // A call's own time-out is set a little past the deadline. On a busy machine this thread can
  // wake late and see that failure before the deadline itself; it is the deadline's all the same.
  bool expired = loop.expired() || (!result && Loop::Clock::now() >= loop.deadline());
  detail::finish_loop(loop);
  if (expired) return std::unexpected(detail::deadline_error<E>(timeout_text));
  return result;
}

// The text of a GError, and of a D-Bus error with its remote name stripped.
std::string error_text(const void* gerror);

}  // namespace vandrelle::desktop::atspi
