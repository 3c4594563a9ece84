#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <gio/gio.h>

#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/context_dialog/linux/reactivation.hpp"
#include "desktop/context_dialog/linux/xtest_keyboard.hpp"
#include "desktop/portal/remote_keyboard.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kSelection = "org.a11y.atspi.Selection";
constexpr int kReactivateChecks = 20;
constexpr auto kReactivatePause = 25ms;
constexpr auto kSlotPoll = 10ms;

// The bridge's own explanation lives with the window capture; what the user can do is the same.
std::string bridge_unavailable_text() {
  if (!is_gnome_session())
    return "Current window coordinates unavailable; update or enable the desktop bridge";
  return "The Vandrelle window bridge is not installed in GNOME Shell, or GNOME has not loaded it yet.";
}

bool kde_desktop() {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  return is_kde_desktop(current ? std::optional<std::string_view>(current) : std::nullopt,
                        std::getenv("KDE_FULL_SESSION") != nullptr);
}

// KWin is asked to activate the one window of the dialog's process with its exact caption; every
// failure here only means that the wait for the window decides. The script file goes with `file`.
void kwin_activate(atspi::Loop& loop, GDBusConnection* session, const CapturedFileDialog& dialog) {
  auto text = kwin_activation_script(dialog.pid, dialog.title, /*window_id=*/std::nullopt);
  if (!text) return;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  auto file = KWinScriptFile::create(folder, *text);
  if (!file) return;
  const std::string path = file->path().string(), plugin = file->plugin_name();
  if (!g_utf8_validate(path.c_str(), -1, nullptr)) return;
  auto loaded = loop.call(session, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                          g_variant_new("(ss)", path.c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"), 1000ms);
  loop.wait();
  if (!*loaded) return;
  gint32 id = -1;
  g_variant_get((*loaded)->get(), "(i)", &id);
  if (id < 0) return;
  (void)loop.call(session, "org.kde.KWin", "/Scripting/Script" + std::to_string(id), "org.kde.kwin.Script",
                  "run", nullptr, nullptr, 1000ms);
  loop.wait();
  (void)loop.call(session, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                  g_variant_new("(s)", plugin.c_str()), nullptr, 1000ms);
  loop.wait();
}

// XTest reaches the windows of an X server only: on Wayland (XWayland included) the portal is the
// one way to the window in front.
bool x11_keyboard_available() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && !wayland_session_active();
}

}  // namespace

namespace {

// The latest walk of the last few windows walked in this process: the capture walks the window a
// search came from, and the pick that follows may ask its key checks of those nodes before walking
// it again. Only an acceptance is ever drawn from these nodes; a refusal always follows a fresh walk.
struct WalkMemory {
  static constexpr std::size_t kWindows = 8;
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<DialogNode>>> walks;  // newest last; guarded by mu
};
WalkMemory& walk_memory() {
  static WalkMemory memory;
  return memory;
}
std::vector<DialogNode> remembered_walk(const std::string& window) {
  WalkMemory& m = walk_memory();
  std::lock_guard hold(m.mu);
  for (const auto& [key, nodes] : m.walks)
    if (key == window) return nodes;
  return {};
}
void remember_walk(const std::string& window, const std::vector<DialogNode>& nodes) {
  WalkMemory& m = walk_memory();
  std::lock_guard hold(m.mu);
  std::erase_if(m.walks, [&](const auto& walk) { return walk.first == window; });
  if (m.walks.size() >= WalkMemory::kWindows) m.walks.erase(m.walks.begin());
  m.walks.emplace_back(window, nodes);
}

}  // namespace

AtspiDialogAccess::AtspiDialogAccess(atspi::Loop& loop, atspi::Connection& bus, std::string window)
    : loop_(loop), bus_(bus), window_(std::move(window)), last_nodes_(remembered_walk(window_)) {}

std::expected<LevelWalk, DialogError> walk_levels(
    atspi::Loop& loop, atspi::Connection& bus, const AccessibleRef& root, Deadline deadline,
    std::size_t limit, const std::function<bool(const std::vector<DialogNode>&)>& enough) {
  // Breadth first, one level at a time: every call of a level is in flight at once, so a walk
  // costs two round trips per level rather than two per node. The order is that of a plain queue.
  LevelWalk out;
  std::vector<AccessibleRef> level{root};
  std::unordered_set<AccessibleRef, AccessibleRefHash> seen{root};
  while (!level.empty()) {
    if (Clock::now() >= deadline) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
    struct Pending {
      std::shared_ptr<atspi::CallResult> role, id, name;
    };
    std::vector<Pending> read;
    for (const AccessibleRef& node : level)
      read.push_back(
          {loop.call(bus.get(), node.bus_name, node.path, atspi::kAccessible, "GetRole", nullptr,
                     G_VARIANT_TYPE("(u)")),
           loop.get_property(bus.get(), node.bus_name, node.path, atspi::kAccessible, "AccessibleId"),
           loop.get_property(bus.get(), node.bus_name, node.path, atspi::kAccessible, "Name")});
    loop.wait();
    // Children are asked only of nodes that are no list: a list's rows would cost the toolkit an
    // object per row.
    std::vector<std::shared_ptr<atspi::CallResult>> kids(level.size());
    for (std::size_t i = 0; i < level.size(); ++i) {
      const auto role_number = atspi::u32_of(*read[i].role);
      if (!role_number) continue;
      out.nodes.push_back(
          {level[i].key(), atspi::string_of(*read[i].id), atspi::string_of(*read[i].name), *role_number});
    }
    if (enough && enough(out.nodes)) {
      out.stopped_early = true;
      return out;
    }
    for (std::size_t i = 0; i < level.size(); ++i) {
      const auto role_number = atspi::u32_of(*read[i].role);
      if (!role_number) continue;
      if (!walk_skips_children(*role_number))
        kids[i] = loop.call(bus.get(), level[i].bus_name, level[i].path, atspi::kAccessible, "GetChildren",
                            nullptr, G_VARIANT_TYPE("(a(so))"));
    }
    loop.wait();
    std::vector<AccessibleRef> next;
    for (const auto& children : kids) {
      if (!children || !*children) continue;
      for (AccessibleRef& child : atspi::refs_of((*children)->get())) {
        if (child.is_null() || !seen.insert(child).second) continue;
        next.push_back(std::move(child));
      }
    }
    if (seen.size() > limit) {
      out.hit_node_limit = true;
      return out;
    }
    level = std::move(next);
  }
  return out;
}

std::expected<LevelWalk, DialogError> AtspiDialogAccess::snapshot_until(
    Deadline deadline, const std::function<bool(const std::vector<DialogNode>&)>& enough) {
  const auto root = AccessibleRef::from_key(window_);
  if (!root) return dialog_failure(DialogFailure::gone, kDialogSessionExpired);
  auto walked = walk_levels(loop_, bus_, *root, deadline, kDialogSnapshotLimit, enough);
  if (!walked) return std::unexpected(walked.error());
  if (walked->hit_node_limit) return dialog_failure(DialogFailure::unsupported, kTreeTooLarge);
  if (!walked->stopped_early) {
    last_nodes_ = walked->nodes;
    remember_walk(window_, last_nodes_);
  }
  return walked;
}

std::expected<std::vector<DialogNode>, DialogError> AtspiDialogAccess::snapshot(Deadline deadline) {
  const auto root = AccessibleRef::from_key(window_);
  if (!root) return dialog_failure(DialogFailure::gone, kDialogSessionExpired);
  auto walked = walk_levels(loop_, bus_, *root, deadline, kDialogSnapshotLimit);
  if (!walked) return std::unexpected(walked.error());
  if (walked->hit_node_limit) return dialog_failure(DialogFailure::unsupported, kTreeTooLarge);
  last_nodes_ = walked->nodes;
  remember_walk(window_, last_nodes_);
  return std::move(walked->nodes);
}

bool AtspiDialogAccess::has_state(const std::string& node, std::uint32_t state) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return false;
  auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "GetState", nullptr,
                      G_VARIANT_TYPE("(au)"));
  loop_.wait();
  return *r && atspi::has_state(atspi::state_words(r->value().get()), static_cast<atspi::State>(state));
}

bool AtspiDialogAccess::is_gone(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return true;
  auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "GetState", nullptr,
                      G_VARIANT_TYPE("(au)"));
  loop_.wait();
  return !*r || atspi::has_state(atspi::state_words(r->value().get()), atspi::State::defunct);
}

std::optional<std::vector<std::string>> AtspiDialogAccess::interfaces(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return std::nullopt;
  auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "GetInterfaces", nullptr,
                      G_VARIANT_TYPE("(as)"));
  loop_.wait();
  if (!*r) return std::nullopt;
  std::vector<std::string> names;
  GVariantIter* iter = nullptr;
  g_variant_get(r->value().get(), "(as)", &iter);
  for (const gchar* name = nullptr; g_variant_iter_next(iter, "&s", &name);) names.emplace_back(name);
  g_variant_iter_free(iter);
  return names;
}

std::vector<std::string> AtspiDialogAccess::children(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return {};
  auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "GetChildren", nullptr,
                      G_VARIANT_TYPE("(a(so))"));
  loop_.wait();
  if (!*r) return {};
  std::vector<std::string> keys;
  for (const AccessibleRef& child : atspi::refs_of(r->value().get()))
    if (!child.is_null()) keys.push_back(child.key());
  return keys;
}

std::string AtspiDialogAccess::name(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return {};
  auto r = loop_.get_property(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "Name");
  loop_.wait();
  return atspi::string_of(*r);
}

void AtspiDialogAccess::grab_focus(const std::string& node) {
  if (const auto ref = AccessibleRef::from_key(node)) {
    (void)loop_.call(bus_.get(), ref->bus_name, ref->path, atspi::kComponent, "GrabFocus", nullptr,
                     G_VARIANT_TYPE("(b)"));
    loop_.wait();
  }
}

void AtspiDialogAccess::do_first_action(const std::string& node) {
  // A node without actions would only log the toolkit's complaint.
  const auto offered = interfaces(node);
  if (!offered || std::find(offered->begin(), offered->end(), kAction) == offered->end()) return;
  if (const auto ref = AccessibleRef::from_key(node)) {
    (void)loop_.call(bus_.get(), ref->bus_name, ref->path, kAction, "DoAction", g_variant_new("(i)", 0),
                     G_VARIANT_TYPE("(b)"));
    loop_.wait();
  }
}

std::vector<std::string> AtspiDialogAccess::action_names(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return {};
  // All names in one call: a GTK 4 window offers some forty actions.
  auto listed = loop_.call(bus_.get(), ref->bus_name, ref->path, kAction, "GetActions", nullptr,
                           G_VARIANT_TYPE("(a(sss))"));
  loop_.wait();
  if (!*listed) return {};
  GVariantIter* it = nullptr;
  g_variant_get((*listed)->get(), "(a(sss))", &it);
  const gchar *name = nullptr, *description = nullptr, *keys = nullptr;
  std::vector<std::string> names;
  while (g_variant_iter_next(it, "(&s&s&s)", &name, &description, &keys)) names.emplace_back(name);
  g_variant_iter_free(it);
  return names;
}

bool AtspiDialogAccess::do_named_action(const std::string& node, std::string_view action) {
  const std::vector<std::string> names = action_names(node);
  const auto at = std::find(names.begin(), names.end(), action);
  if (at == names.end()) return false;
  const int index = static_cast<int>(at - names.begin());
  auto done = ask_bool(node, kAction, "DoAction", g_variant_new("(i)", index));
  return done && *done;
}

std::expected<bool, DialogError> AtspiDialogAccess::select_child(const std::string& list, int index) {
  return ask_bool(list, kSelection, "SelectChild", g_variant_new("(i)", index));
}

std::expected<bool, DialogError> AtspiDialogAccess::is_child_selected(const std::string& list, int index) {
  return ask_bool(list, kSelection, "IsChildSelected", g_variant_new("(i)", index));
}

std::expected<std::optional<std::string>, DialogError> AtspiDialogAccess::parent(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return dialog_failure(DialogFailure::gone, kDialogSessionExpired);
  auto r = loop_.get_property(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "Parent");
  loop_.wait();
  if (!*r) return accessibility_failure(r->error());
  const auto up = atspi::ref_of((*r)->get());
  if (!up || up->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(up->key());
}

std::expected<int, DialogError> AtspiDialogAccess::index_in_parent(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return dialog_failure(DialogFailure::gone, kDialogSessionExpired);
  auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "GetIndexInParent", nullptr,
                      G_VARIANT_TYPE("(i)"));
  loop_.wait();
  if (!*r) return accessibility_failure(r->error());
  gint32 index = -1;
  g_variant_get((*r)->get(), "(i)", &index);
  return index;
}

std::expected<std::string, DialogError> AtspiDialogAccess::text(const std::string& node) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) return dialog_failure(DialogFailure::gone, kDialogSessionExpired);
  auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, kText, "GetText", g_variant_new("(ii)", 0, -1),
                      G_VARIANT_TYPE("(s)"));
  loop_.wait();
  if (!*r) return accessibility_failure(r->error());
  std::string whole = atspi::string_of(*r);
  if (!whole.empty()) return whole;
  // GTK 4 answers an empty text for the end offset -1 of an entry that holds text; its length is
  // asked for then.
  auto count = loop_.get_property(bus_.get(), ref->bus_name, ref->path, kText, "CharacterCount");
  loop_.wait();
  if (!*count || !(*count)->get() || !g_variant_is_of_type((*count)->get(), G_VARIANT_TYPE_INT32))
    return whole;
  const gint32 length = g_variant_get_int32((*count)->get());
  if (length <= 0) return whole;
  r = loop_.call(bus_.get(), ref->bus_name, ref->path, kText, "GetText", g_variant_new("(ii)", 0, length),
                 G_VARIANT_TYPE("(s)"));
  loop_.wait();
  if (!*r) return accessibility_failure(r->error());
  return atspi::string_of(*r);
}

std::expected<bool, DialogError> AtspiDialogAccess::ask_bool(const std::string& node, const char* interface,
                                                             const char* method, GVariant* params) {
  const auto ref = AccessibleRef::from_key(node);
  if (!ref) {
    g_variant_unref(g_variant_ref_sink(params));
    return dialog_failure(DialogFailure::gone, kDialogSessionExpired);
  }
  auto r = loop_.call(bus_.get(), ref->bus_name, ref->path, interface, method, params, G_VARIANT_TYPE("(b)"));
  loop_.wait();
  if (!*r) return accessibility_failure(r->error());
  gboolean answer = FALSE;
  g_variant_get((*r)->get(), "(b)", &answer);
  return answer != FALSE;
}

bool AtspiDialogAccess::set_text_contents(const std::string& node, const std::string& text) {
  const auto ref = AccessibleRef::from_key(node);
  const auto offered = interfaces(node);
  if (!ref || !offered || std::find(offered->begin(), offered->end(), kEditableText) == offered->end())
    return false;
  auto set = loop_.call(bus_.get(), ref->bus_name, ref->path, kEditableText, "SetTextContents",
                        g_variant_new("(s)", text.c_str()), G_VARIANT_TYPE("(b)"));
  loop_.wait();
  if (!atspi::bool_of(*set).value_or(false)) return false;
  // A field that ignores the text (read-only, or rewriting it) still answers true.
  auto read = this->text(node);
  return read && *read == text;
}

std::expected<void, DialogError> AtspiDialogAccess::reactivate(const CapturedFileDialog& dialog) {
  if (is_gone(window_)) return dialog_failure(DialogFailure::gone, kDialogClosedOrChanged);
  if (auto same = check_same_dialog(/*same_node=*/dialog.window == window_, dialog.title, name(window_));
      !same)
    return same;
  grab_focus(window_);
  const auto active = [&] { return has_state(window_, kStateActive) || has_state(window_, kStateFocused); };
  if (active()) return {};
  // Bounded by the loop's deadline; an absent bridge only means the wait below decides.
  auto session = loop_.session_bus();
  loop_.wait();
  if (!*session) return dialog_failure(DialogFailure::bus, session->error().message);
  {
    (void)loop_.call(**session, "org.vandrelle.WindowBridge", "/org/vandrelle/WindowBridge",
                     "org.vandrelle.WindowBridge", "Activate",
                     g_variant_new("(us)", dialog.pid, dialog.title.c_str()), nullptr, 500ms);
    loop_.wait();
    if (kde_desktop()) kwin_activate(loop_, **session, dialog);
  }
  for (int i = 0; i < kReactivateChecks; ++i) {
    if (active()) return {};
    if (!loop_.pause(kReactivatePause)) break;
  }
  return dialog_failure(DialogFailure::not_reactivated,
                        std::string(kNotReactivated) + bridge_unavailable_text());
}

std::string keyboard_unavailable_text(const portal::KeyboardError& error) {
  // No portal on the session bus at all: a desktop without one, not a failure of this try.
  if (error.portal_missing()) return std::string(kNoKeyboardPortal);
  return error.message();
}

void ensure_dialog_active(atspi::Loop& loop, atspi::Connection& bus, const CapturedFileDialog& dialog) {
  AtspiDialogAccess access(loop, bus, dialog.window);
  if (access.has_state(dialog.window, kStateActive)) return;
  CapturedFileDialog now = dialog;
  now.title = access.name(dialog.window);
  (void)access.reactivate(now);
}

std::expected<void, DialogError> AtspiDialogAccess::keys_may_go(const std::optional<std::string>& field) {
  // A key meant for a field: the field was found in this window, so the window ACTIVE with that
  // very field focused is the whole check, two calls.
  if (field) {
    if (!has_state(window_, kStateActive))
      return dialog_failure(DialogFailure::keys_refused, kDialogNotActive);
    if (!has_state(*field, kStateFocused))
      return dialog_failure(DialogFailure::keys_refused, kFocusNotOnField);
    return {};
  }
  // Otherwise the focused node must be one of the window's. The nodes of the latest walk are asked
  // first; only a focus found in none of them costs a fresh walk (a field the toolkit has just
  // built), and only that walk may refuse.
  if (!last_nodes_.empty())
    if (auto may = focus_among(last_nodes_); may) return may;
  auto nodes = snapshot(loop_.deadline());
  if (!nodes) return dialog_failure(DialogFailure::keys_refused, kFocusOutsideDialog);
  return focus_among(*nodes);
}

std::expected<void, DialogError> AtspiDialogAccess::focus_among(const std::vector<DialogNode>& nodes) {
  // All states at once: one round trip for the whole snapshot.
  std::vector<std::shared_ptr<atspi::CallResult>> states;
  for (const DialogNode& n : nodes) {
    const auto ref = AccessibleRef::from_key(n.node);
    states.push_back(
        ref ? loop_.call(bus_.get(), ref->bus_name, ref->path, atspi::kAccessible, "GetState", nullptr,
                         G_VARIANT_TYPE("(au)"))
            : std::make_shared<atspi::CallResult>(desktop_failure(DesktopError::Kind::not_found, "no node")));
  }
  loop_.wait();
  std::optional<std::string> focused;
  bool window_active = false;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    keys.push_back(nodes[i].node);
    if (!*states[i]) continue;
    const auto words = atspi::state_words(states[i]->value().get());
    if (nodes[i].node == window_) window_active = atspi::has_state(words, atspi::State::active);
    if (!atspi::has_state(words, atspi::State::focused)) continue;
    // A toolkit may mark the window itself focused too; the widget inside it is what takes keys.
    // Qt 5 also marks the current tab of a tab bar focused, so any focused node inside will do.
    if (!focused || *focused == window_) focused = nodes[i].node;
  }
  return check_keys_may_go({window_active, focused, keys});
}

void AtspiDialogAccess::pause(std::chrono::milliseconds pause) { (void)loop_.pause(pause); }

std::expected<void, DialogError> PortalKeyInput::press(std::span<const std::uint32_t> chord) {
  auto pressed =
      portal::press_navigation_key(session_, std::vector<std::int32_t>(chord.begin(), chord.end()));
  if (!pressed) return dialog_failure(DialogFailure::keyboard, pressed.error().message());
  return {};
}

std::expected<void, DialogError> PortalKeyInput::type(std::string_view text) {
  auto typed = portal::send_portal_keysyms(session_, text);
  if (!typed) return dialog_failure(DialogFailure::keyboard, typed.error().message());
  return {};
}

void PortalKeyInput::drop_session() {
  // Called with the slot's lock held by with_keyboard_session.
  portal::remote_desktop_session_slot().session.reset();
}

std::expected<void, DialogError> with_keyboard_session(
    Deadline deadline, std::uint32_t target_pid,
    const std::function<std::expected<void, DialogError>(KeyInput&)>& drive) {
  portal::RemoteDesktopSlot& slot = portal::remote_desktop_session_slot();
  // Waited for in steps so that this operation's own deadline keeps running meanwhile.
  std::unique_lock lock(slot.mu, std::defer_lock);
  while (!lock.try_lock()) {
    if (Clock::now() >= deadline) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
    std::this_thread::sleep_for(kSlotPoll);
  }
  if (!slot.session) {
    auto made = portal::remote_desktop_keyboard(deadline);
    // An X11 desktop without a portal takes keys from the X server's XTest extension. The portal is
    // asked first each time, so one started later is used; asking costs one bus round trip.
    if (!made && made.error().portal_missing() && x11_keyboard_available()) {
      auto keys = XTestKeyInput::open(target_pid);
      if (!keys) return std::unexpected(keys.error());
      return drive(**keys);
    }
    if (!made) return dialog_failure(DialogFailure::keyboard, keyboard_unavailable_text(made.error()));
    slot.session = std::move(*made);
  }
  // Held by value: dropping the slot's session on a failed key must not pull it from under us.
  const portal::RemoteDesktopSession session = *slot.session;
  PortalKeyInput keys(session);
  return drive(keys);
}

std::expected<void, DialogError> set_location_by_keyboard(atspi::Loop& loop, atspi::Connection& bus,
                                                          Deadline deadline, const CapturedFileDialog& dialog,
                                                          const std::string& path) {
  return with_keyboard_session(deadline, dialog.pid, [&](KeyInput& keys) {
    std::error_code ec;
    const bool target_is_file = std::filesystem::is_regular_file(path, ec);
    AtspiDialogAccess access(loop, bus, dialog.window);
    return navigate_by_keyboard(deadline, access, keys, dialog, path, target_is_file);
  });
}

std::expected<void, DialogError> set_location_by_keyboard(Deadline deadline, const CapturedFileDialog& dialog,
                                                          const std::string& path) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
  auto done = run_on_fresh_loop<std::monostate>(
      left, kRequestTimedOut, [&](atspi::Loop& loop) -> std::expected<std::monostate, DialogError> {
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return accessibility_failure(bus.error());
        auto moved = set_location_by_keyboard(loop, **bus, deadline, dialog, path);
        if (!moved) return std::unexpected(moved.error());
        return std::monostate{};
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace vandrelle::desktop::context_dialog
