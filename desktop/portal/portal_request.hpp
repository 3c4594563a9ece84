// Requests to the desktop portal that answer later through a `Response` signal on a request object.
// One place for the rules of such a call: the handle token and the predicted request path, the
// options every call carries, the wait against a caller's deadline, the Close of an unanswered
// request, the response code and results, and the test that tells a refusal from a missing portal.
//
// Blocking: `portal_request` runs on the calling thread (never the GTK main thread) with a main
// context of its own for the wait. Thread-safe; nothing here logs or retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vandrelle::desktop::portal {

inline constexpr std::string_view kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";

// "vandrelle_{pid}_{counter}".
std::string handle_token(long pid, std::uint64_t counter);
// The unique name without its leading ":"s and with "." read as "_" (":1.42" gives "1_42").
std::string sender_part(std::string_view unique_name);
// "{portal path}/request/{sender part}/{token}".
std::string request_path(std::string_view unique_name, std::string_view token);
// The process-wide request counter: 1 first, shared by every portal feature.
std::uint64_t next_request_counter();

// An owned GVariant reference (sunk on adoption).
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v);  // takes floating or full references
  Variant(const Variant& o);
  Variant& operator=(Variant o) noexcept;
  ~Variant();
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

struct PortalCall {
  std::string_view interface;  // e.g. "org.freedesktop.portal.GlobalShortcuts"
  std::string_view method;
  // The method's arguments other than the options, in order; the options go in at `options_index`.
  std::vector<Variant> arguments;
  std::size_t options_index = 0;
  Variant options;  // a{sv}, or empty for none
};

// Why a request failed. The parts are kept apart so that a caller can tell a refusal from a broken
// portal, or say it in its own words, without reading the text; `message()` is the one line shown.
struct PortalError {
  enum class Kind : std::uint8_t {
    no_bus_name,             // "Portal connection has no bus name"
    bus_call,                // "{method}: {detail}", or the bus's text alone when no portal method was called
    reply_type,              // "{method}: Method returned type '{detail}', expected '(o)'"
    unexpected_request,      // "The desktop returned an unexpected portal request."
    timed_out,               // "{method} authorization timed out."
    response_type,           // "Response signal had type '{detail}', expected '(ua{sv})'"
    refused,                 // "The desktop did not authorize {method} (response {code})."
    session_handle_missing,  // "Portal response omitted session_handle"
    session_handle_invalid,  // "Invalid object path: {detail}"
    session_handle_type,     // "Expected an object path for session_handle, found type '{detail}'"
  };
  Kind kind;
  std::string method;      // the portal method, where one was called
  std::string detail;      // the bus's text, a type string or the refused path
  std::uint32_t code = 0;  // the response code of `refused`
  std::string bus_error;   // the D-Bus error name of `bus_call`, when the bus gave one

  static PortalError of(Kind kind, std::string method = {}, std::string detail = {}, std::uint32_t code = 0) {
    return {kind, std::move(method), std::move(detail), code, {}};
  }
  std::string message() const;
  // The message without its leading "{method}: ", for a caller that names the method itself.
  std::string reason() const;
  // The user or the desktop refused (an answer other than 0, no answer before the deadline, or
  // the portal's NotAllowed), as opposed to a missing or broken portal.
  bool denied() const;
};

// The results (a{sv}) of a `Response` with code 0.
std::expected<Variant, PortalError> portal_request(GDBusConnection* connection, const PortalCall& call,
                                                   std::chrono::steady_clock::time_point deadline);

// The options as the call sends them: the caller's entries plus "handle_token", and for
// "CreateSession" "session_handle_token" ("{token}_session").
Variant complete_options(const Variant& options, std::string_view method, std::string_view token);

// The "session_handle" of a session-creating request's results.
std::expected<std::string, PortalError> session_handle_from_results(const Variant& results);

// The current owner of a well-known name (GetNameOwner), for subscriptions that must come only
// from that owner.
std::expected<std::string, PortalError> name_owner(GDBusConnection* connection, std::string_view name);

}  // namespace vandrelle::desktop::portal
