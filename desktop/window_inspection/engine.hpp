// The accessibility engine of window inspection: switching the desktop's accessibility on, finding
// a captured window's application and accessible window, focusing a saved control, finding the
// active window, reading node details, component rectangles and the component under a point.
//
// Functions taking a `Loop&` are bodies: they issue their calls on that loop and are bounded by
// its deadline. The `*_blocking` forms run a body under its fixed limit for a plain thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/desktop_error.hpp"
#include "desktop/window_inspection/atspi_call.hpp"
#include "desktop/window_inspection/records.hpp"
#include "desktop/window_inspection/scope_context.hpp"

namespace vandrelle::desktop::atspi {

inline constexpr std::string_view kServicePrefix =
    "KDE/GNOME accessibility service could not be enabled or contacted. Details: ";
inline constexpr std::string_view kRegistryName = "org.a11y.atspi.Registry";
inline constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kApplication = "org.a11y.atspi.Application";

// State bits (state n is bit n % 32 of word n / 32).
enum class State : unsigned {
  active = 1,
  checked = 4,
  defunct = 6,
  focusable = 11,
  focused = 12,
  selected = 23,
  showing = 25,
  visible = 30
};
bool has_state(const std::vector<std::uint32_t>& words, State state);

// --- Enablement --------------------------------------------------------------------------------

// Reads org.a11y.Status IsEnabled on the session bus and writes true when it is false. When this
// process switched it on, that is remembered (and said once in the desktop log) so that
// `restore_accessibility_setting` can switch it off again when the program ends; a setting found
// on is never touched.
std::expected<void, DesktopError> ensure_accessibility_enabled(Loop& loop);
// Sets IsEnabled back to false when this process switched it on (once; blocking, bounded).
// `for_good`: the program is ending, so no later `ensure_accessibility_enabled` switches it on
// again (they fail as cancelled); otherwise the next inspection may.
void restore_accessibility_setting(bool for_good);
// At start: when an earlier run of the program switched accessibility on and ended without
// switching it off (killed, crashed; accessibility_mark.hpp), switches it off (blocking, bounded).
void restore_accessibility_left_on_by_earlier_run();
// Whether this process switched accessibility on (and has not restored it yet).
bool accessibility_enabled_by_us();

// GetAddress of org.a11y.Bus; the error's own text.
std::expected<std::string, DesktopError> accessibility_bus_address(Loop& loop);

// A private connection to the accessibility bus, shared by the process's callers while the bus
// keeps it open (whatever one caller registers there stays for all); the error's own text.
std::expected<ConnectionPtr, DesktopError> open_accessibility_bus(Loop& loop);

// --- Lookup -------------------------------------------------------------------------------------

// Equal, or one a prefix of the other followed by " — ", " – " or " - ".
bool titles_match(std::string_view a, std::string_view b);
// Intersection over union of two rectangles (0 for an empty union).
double overlap_ratio(const ScreenRect& candidate, const ScreenRect& captured);

// Of the non-matching windows: the only one, else the largest overlap with the captured bounds
// (the later of equal ones) when it is at least 0.35; windows without extents take no part.
std::optional<std::size_t> pick_by_overlap(const std::vector<std::optional<ScreenRect>>& candidates,
                                           const ScreenRect& captured);
// The window among an application's children that the capture showed.
std::expected<AccessibleRef, DesktopError> find_original_window(Loop& loop, Connection& bus,
                                                                const std::vector<AccessibleRef>& children,
                                                                const CapturedWindow& window);

std::expected<WindowScopeConnection, DesktopError> connect_window_scope(Loop& loop,
                                                                        const CapturedWindow& window);
// Under the 1.5 s limit: "AT-SPI scope connection timed out".
std::expected<WindowScopeConnection, DesktopError> connect_window_scope_blocking(
    const CapturedWindow& window);

// --- Focus --------------------------------------------------------------------------------------

std::expected<void, DesktopError> focus_component(Loop& loop, const CapturedWindow& window,
                                                  const std::string& bus_name, const std::string& path,
                                                  bool focusable);
// Under the 8 s limit: "The AT-SPI component request timed out."
std::expected<void, DesktopError> focus_component_blocking(const CapturedWindow& window,
                                                           const std::string& bus_name,
                                                           const std::string& path, bool focusable);
// Splits the control's accessible key and focuses it (blocking).
std::expected<void, DesktopError> focus_saved_control(const CapturedWindow& window,
                                                      const ContextElement& control);

// --- Active window ------------------------------------------------------------------------------

// The first ACTIVE window (else the first FOCUSED one of a pass) of any application but the one
// with `own_pid` and the shell, within 2 s of passes.
std::expected<CapturedWindow, DesktopError> find_active_window(Loop& loop, std::uint64_t own_pid);
// Under `limit`: "Timed out while resolving the active Wayland window through AT-SPI."
std::expected<CapturedWindow, DesktopError> resolve_active_window_atspi(std::chrono::milliseconds limit);

// --- Nodes --------------------------------------------------------------------------------------

struct NodeDetails {
  std::string name;
  std::string role_name;
  std::string description;
  std::optional<ScreenRect> extents;
  bool focusable = false;
  bool showing = false;
  std::vector<AccessibleRef> children;
};
// Calls in a fixed order on one node; none when the node cannot be reached.
std::optional<NodeDetails> read_node_details(Loop& loop, Connection& bus, const AccessibleRef& node,
                                             WindowOrigin origin);

// The component's extents: window coordinates on Wayland, screen coordinates elsewhere; none for
// the null reference, any failure, or a width or height below 2.
std::optional<ScreenRect> component_extents(Loop& loop, Connection& bus, const AccessibleRef& ref);
// "Window coordinates unavailable" for absent extents.
std::expected<ScreenRect, DesktopError> read_window_extents(Loop& loop, Connection& bus,
                                                            const AccessibleRef& window);

// The child of `component` under the screen point; in window mode the point is made relative to
// the window's position. "Missing AT-SPI bus" for the null reference.
std::expected<AccessibleRef, DesktopError> accessible_at_point(Loop& loop, Connection& bus,
                                                               const AccessibleRef& component, std::int32_t x,
                                                               std::int32_t y, bool window_mode,
                                                               std::int32_t window_x, std::int32_t window_y);

// --- Small readers shared by the walkers ---------------------------------------------------------

std::vector<AccessibleRef> refs_of(GVariant* array_of_refs);    // a(so), or (a(so))
std::optional<AccessibleRef> ref_of(GVariant* ref);             // (so) or ((so))
std::vector<std::uint32_t> state_words(GVariant* reply);        // (au)
std::string trim_text(std::string_view text);                   // Unicode white space at both ends
std::string string_of(const CallResult& result);                // a string reply or property; "" otherwise
std::optional<std::uint32_t> u32_of(const CallResult& result);  // a (u) reply
std::optional<bool> bool_of(const CallResult& result);          // a (b) reply or boolean property

}  // namespace vandrelle::desktop::atspi
