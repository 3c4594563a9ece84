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

// The results (a{sv}) of a `Response` with code 0, or one line of error text.
std::expected<Variant, std::string> portal_request(GDBusConnection* connection, const PortalCall& call,
                                                   std::chrono::steady_clock::time_point deadline);

// The options as the call sends them: the caller's entries plus "handle_token", and for
// "CreateSession" "session_handle_token" ("{token}_session").
Variant complete_options(const Variant& options, std::string_view method, std::string_view token);

// The "session_handle" of a session-creating request's results.
std::expected<std::string, std::string> session_handle_from_results(const Variant& results);

// Whether a failure means the user or the desktop refused (not a missing or broken portal).
bool is_portal_denial(std::string_view error_text);

// The current owner of a well-known name (GetNameOwner), for subscriptions that must come only
// from that owner.
std::expected<std::string, std::string> name_owner(GDBusConnection* connection, std::string_view name);

}  // namespace vandrelle::desktop::portal
