#include "desktop/context_chain/dialog_location.hpp"

#include <filesystem>

#include <gio/gio.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "desktop/context_chain/dialog_walk.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_chain {

using context_dialog::dialog_failure;
using context_dialog::DialogError;
using context_dialog::DialogFailure;

namespace {

using namespace std::chrono_literals;
using context_dialog::Clock;
using context_dialog::Deadline;
using context_dialog::DialogNode;

constexpr std::uint32_t kRoleToggleButton = 62, kRoleWindow = 69;
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr auto kEntryPoll = 15ms, kQuietPoll = 30ms, kBarReadEvery = 250ms;
// A dialog that shows no sign of having taken the folder is asked again after this long: a save
// dialog (whose name field is the location field) only after it could have loaded a folder, an
// open dialog (whose location entry was opened for the folder) soon.
constexpr auto kReactivateSaving = 1500ms, kReactivateOpening = 250ms;
// How long GTK may take to empty the entry of the folder text once the dialog has moved.
constexpr auto kEntryReleaseLimit = 2s;
constexpr auto kListCloseLimit = 500ms;
// The entry is taken as settled after this many checks in a row show the wanted text, and given
// up on after this many corrections.
constexpr int kQuietChecks = 2, kEntryFixes = 4;
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";

std::vector<std::string> split_components(std::string_view folder) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < folder.size()) {
    const std::size_t slash = folder.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? folder.size() : slash;
    if (end > at) out.emplace_back(folder.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The operations below answer as the accessibility conventions of the dialog code want: queries
// that feed a decision answer a neutral value on failure.
class Dialog {
 public:
  Dialog(atspi::Loop& loop, atspi::Connection& bus, AccessibleRef window)
      : loop_(loop), bus_(bus), window_(std::move(window)) {}

  atspi::CallResult call(const AccessibleRef& node, const char* interface, const char* method,
                         GVariant* params = nullptr, const GVariantType* type = nullptr) {
    auto r = loop_.call(bus_.get(), node.bus_name, node.path, interface, method, params, type);
    loop_.wait();
    return *r;
  }
  std::vector<std::uint32_t> states(const AccessibleRef& node, bool* failed = nullptr) {
    auto r = call(node, atspi::kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
    if (failed) *failed = !r;
    return r ? atspi::state_words(r->get()) : std::vector<std::uint32_t>{};
  }
  bool has_state(const AccessibleRef& node, atspi::State state) {
    return atspi::has_state(states(node), state);
  }
  bool gone(const AccessibleRef& node) {
    bool failed = false;
    const auto words = states(node, &failed);
    if (failed) return true;
    return !words.empty() && atspi::has_state(words, atspi::State::defunct);
  }
  bool has_interface(const AccessibleRef& node, std::string_view interface) {
    auto r = call(node, atspi::kAccessible, "GetInterfaces", nullptr, G_VARIANT_TYPE("(as)"));
    if (!r) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(r->get(), "(as)", &iter);
    bool found = false;
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name))
      if (interface == name) found = true;
    g_variant_iter_free(iter);
    return found;
  }
  std::string text_of(const AccessibleRef& node) {
    auto r = call(node, kText, "GetText", g_variant_new("(ii)", 0, -1), G_VARIANT_TYPE("(s)"));
    return r ? atspi::string_of(r) : std::string();
  }
  // A string property of the Accessible interface; empty when it cannot be read.
  std::string string_property(const AccessibleRef& node, const char* property) {
    auto r = loop_.get_property(bus_.get(), node.bus_name, node.path, atspi::kAccessible, property);
    loop_.wait();
    if (!*r || !(*r)->get() || !g_variant_is_of_type((*r)->get(), G_VARIANT_TYPE_STRING)) return {};
    return g_variant_get_string((*r)->get(), nullptr);
  }
  std::vector<std::string> action_names(const AccessibleRef& node, std::string* error) {
    auto count = loop_.get_property(bus_.get(), node.bus_name, node.path, kAction, "NActions");
    loop_.wait();
    if (!*count) {
      if (error) *error = count->error().message;
      return {};
    }
    gint32 n = 0;
    if (g_variant_is_of_type(count->value().get(), G_VARIANT_TYPE_INT32))
      n = g_variant_get_int32(count->value().get());
    n = std::clamp(n, 0, 64);
    std::vector<std::string> names;
    for (gint32 i = 0; i < n; ++i) {
      auto name = call(node, kAction, "GetName", g_variant_new("(i)", i), G_VARIANT_TYPE("(s)"));
      names.push_back(name ? atspi::string_of(name) : std::string());
    }
    return names;
  }
  std::expected<bool, DialogError> do_named_action(const AccessibleRef& node, std::string_view wanted) {
    std::string error;
    const auto names = action_names(node, &error);
    if (!error.empty()) return context_dialog::accessibility_failure(error);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != wanted) continue;
      auto r = call(node, kAction, "DoAction", g_variant_new("(i)", static_cast<gint32>(i)),
                    G_VARIANT_TYPE("(b)"));
      if (!r) return context_dialog::accessibility_failure(r.error());
      gboolean ok = FALSE;
      g_variant_get(r->get(), "(b)", &ok);
      return ok != FALSE;
    }
    return false;
  }
  bool set_text_contents(const AccessibleRef& node, const std::string& text) {
    if (!has_interface(node, kEditableText)) return false;
    auto r = call(node, kEditableText, "SetTextContents", g_variant_new("(s)", text.c_str()),
                  G_VARIANT_TYPE("(b)"));
    if (!r) return false;
    gboolean ok = FALSE;
    g_variant_get(r->get(), "(b)", &ok);
    return ok != FALSE && text_of(node) == text;
  }
  std::expected<std::vector<DialogNode>, DialogError> snapshot(Deadline deadline) {
    auto walked = walk_accessible_tree(loop_, bus_, window_, deadline);
    if (!walked) return std::unexpected(walked.error());
    if (walked->hit_node_limit)
      return dialog_failure(DialogFailure::unsupported, context_dialog::kTreeTooLarge);
    return std::move(walked->nodes);
  }
  std::expected<std::optional<AccessibleRef>, DialogError> find_location_field(Deadline deadline) {
    auto nodes = snapshot(deadline);
    if (!nodes) return std::unexpected(nodes.error());
    return location_field_in(*nodes);
  }
  // The same among the nodes of a snapshot already taken.
  std::optional<AccessibleRef> location_field_in(const std::vector<DialogNode>& nodes) {
    std::vector<AccessibleRef> candidates, focused;
    for (const DialogNode& node : nodes) {
      if (node.role != context_dialog::kRoleText && node.role != context_dialog::kRoleEntry) continue;
      if (base::ascii_icontains(node.name, "search")) continue;
      auto ref = AccessibleRef::from_key(node.node);
      if (!ref) continue;
      const auto words = states(*ref);
      const bool is_focused = atspi::has_state(words, atspi::State::focused);
      if (!is_focused && !atspi::has_state(words, atspi::State::showing)) continue;
      if (!has_interface(*ref, kEditableText)) continue;
      candidates.push_back(*ref);
      if (is_focused) focused.push_back(*ref);
    }
    if (focused.size() == 1) return focused.front();
    if (candidates.size() == 1) return candidates.front();
    return std::nullopt;
  }
  // Removes the characters from `start` to `end` (-1: the end of the text); true when it answered so.
  bool delete_text(const AccessibleRef& node, std::size_t start, int end) {
    auto r = call(node, kEditableText, "DeleteText", g_variant_new("(ii)", static_cast<gint32>(start), end),
                  G_VARIANT_TYPE("(b)"));
    if (!r) return false;
    gboolean ok = FALSE;
    g_variant_get(r->get(), "(b)", &ok);
    return ok != FALSE;
  }
  // GTK's completion list, opened for the folder text while the entry had the focus, stays open
  // over the dialog after the entry got its name back; it closes when the focus leaves the entry.
  // No key is sent for it (Escape would cancel the dialog were the list gone by then): the focus
  // goes to the path bar's button of the folder shown, whose press would only show that folder
  // again, and back to the entry, so the user finds the name with nothing over it.
  void close_completion_list(Deadline deadline, const AccessibleRef& entry) {
    if (!completion_list_open()) return;
    auto nodes = snapshot(deadline);
    if (!nodes) return;
    for (const DialogNode& node : *nodes) {
      if (node.role != kRoleToggleButton) continue;
      auto button = AccessibleRef::from_key(node.node);
      if (!button || !has_state(*button, atspi::State::checked)) continue;
      (void)call(*button, kComponent, "GrabFocus", nullptr, G_VARIANT_TYPE("(b)"));
      // GTK hides the list once it has handled the entry's focus leaving.
      for (const auto end = Clock::now() + kListCloseLimit; completion_list_open() && Clock::now() < end;)
        loop_.pause(kEntryPoll);
      (void)call(entry, kComponent, "GrabFocus", nullptr, G_VARIANT_TYPE("(b)"));
      return;
    }
  }
  const AccessibleRef& window() const { return window_; }
  atspi::Loop& loop() { return loop_; }
  atspi::Connection& bus() { return bus_; }

 private:
  // Another window of the dialog's application on screen: GTK's completion list is one.
  bool completion_list_open() {
    auto parent =
        loop_.get_property(bus_.get(), window_.bus_name, window_.path, atspi::kAccessible, "Parent");
    loop_.wait();
    if (!*parent) return false;
    const auto application = atspi::ref_of((*parent)->get());
    if (!application || application->is_null()) return false;
    auto children = call(*application, atspi::kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
    if (!children) return false;
    for (const AccessibleRef& other : atspi::refs_of(children->get())) {
      if (other == window_) continue;
      auto role = call(other, atspi::kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
      if (atspi::u32_of(role) == kRoleWindow && has_state(other, atspi::State::showing)) return true;
    }
    return false;
  }

  atspi::Loop& loop_;
  atspi::Connection& bus_;
  AccessibleRef window_;
};

std::expected<AccessibleRef, DialogError> show_location_entry(Dialog& d, const AccessibleRef& chooser,
                                                              Deadline deadline) {
  auto shown = d.do_named_action(chooser, "show_location");
  if (!shown) return std::unexpected(shown.error());
  if (!*shown) return dialog_failure(DialogFailure::not_moved, kEntryRefused);
  for (;;) {
    auto field = d.find_location_field(deadline);
    if (!field) return std::unexpected(field.error());
    if (*field) return **field;
    if (Clock::now() >= deadline)
      return dialog_failure(DialogFailure::timed_out, context_dialog::kRequestTimedOut);
    d.loop().pause(30ms);
  }
}

// The path bar's current reading: the run of toggle buttons up to the checked one (the folder the
// dialog shows); empty when no button is checked.
std::vector<std::string> checked_path_bar(Dialog& d, const std::vector<DialogNode>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].role != kRoleToggleButton) continue;
    auto ref = AccessibleRef::from_key(nodes[i].node);
    if (!ref || !d.has_state(*ref, atspi::State::checked)) continue;
    std::size_t first = i;
    while (first > 0 && nodes[first - 1].role == kRoleToggleButton) --first;
    std::vector<std::string> buttons;
    for (std::size_t k = first; k <= i; ++k) buttons.push_back(nodes[k].name);
    return buttons;
  }
  return {};
}

// The path bar read back: the run of toggle buttons around a checked one named like the folder.
bool arrived(const std::vector<std::string>& bar, const std::string& folder) {
  if (bar.empty()) return false;
  const auto components = split_components(folder);
  if (!components.empty() && bar.back() != components.back()) return false;
  return path_bar_shows(bar, bar.size() - 1, folder);
}

// GTK's location entry after the dialog moved: it takes the folder text out once it has handled
// it and may then put its own completion from the new folder's files there (an existing file's
// whole name, or the prefix they share), also some time after the folder was entered. The entry
// is given `wanted` (the name the user had typed, the picked file's name, or nothing) and kept so
// until it has stayed that way for a moment; a completion that GTK appends to it is cut off.
std::expected<void, DialogError> settle_entry(Dialog& d, const AccessibleRef& chooser, Deadline deadline,
                                              AccessibleRef entry, const std::string& folder_text,
                                              const std::string& wanted, bool fill_name) {
  const auto usable = [&](const AccessibleRef& node) {
    bool failed = false;
    const auto words = d.states(node, &failed);
    return !failed && !atspi::has_state(words, atspi::State::defunct) &&
           atspi::has_state(words, atspi::State::showing);
  };
  // GTK first empties the entry of the folder text; until then anything written would be replaced.
  const Clock::time_point give_up = std::min(deadline, Clock::now() + kEntryReleaseLimit);
  while (usable(entry) && d.text_of(entry) == folder_text && Clock::now() < give_up)
    d.loop().pause(kEntryPoll);
  if (!usable(entry)) {
    // The dialog hid its entry again (an open dialog may): a file's name needs it shown once more;
    // with nothing to keep there, nothing can be taken from the user.
    if (!fill_name) return {};
    auto shown = show_location_entry(d, chooser, deadline);
    if (!shown) return std::unexpected(shown.error());
    entry = *shown;
  }
  const std::string not_filled(fill_name ? kNameNotFilled : context_dialog::kNameNotKept);
  int quiet = 0;
  for (int fixes = 0; quiet < kQuietChecks;) {
    const std::string now = d.text_of(entry);
    if (now == wanted) {
      ++quiet;
    } else {
      quiet = 0;
      if (++fixes > kEntryFixes) return dialog_failure(DialogFailure::not_moved, not_filled);
      // A completion after the name is cut off rather than the name written again, which would
      // only start a new completion.
      const bool completed = !wanted.empty() && now.starts_with(wanted);
      if (!(completed &&
            d.delete_text(entry, static_cast<std::size_t>(g_utf8_strlen(wanted.c_str(), -1)), -1)) &&
          !d.set_text_contents(entry, wanted))
        return dialog_failure(DialogFailure::not_moved, not_filled);
      continue;
    }
    if (Clock::now() >= deadline)
      return dialog_failure(DialogFailure::timed_out, context_dialog::kRequestTimedOut);
    d.loop().pause(kQuietPoll);
  }
  return {};
}

enum class Route { handled, not_applicable };

// The file chooser that GNOME Files builds for the desktop portal is a GNOME Files window: it is
// moved like one, and a picked file's name goes into its own name field when it has one (a save
// chooser), else the file is selected in its file view. Its other fields are never touched, so a
// name the user typed stays when a folder was picked.
std::expected<void, DialogError> set_nautilus_chooser_location(
    Dialog& d, Deadline deadline, const context_dialog::CapturedFileDialog& dialog, const std::string& path) {
  if (d.gone(d.window())) return dialog_failure(DialogFailure::gone, kChooserClosed);
  std::error_code ec;
  const bool is_file = std::filesystem::is_regular_file(path, ec);
  const std::filesystem::path target(path);
  if (is_file && target.parent_path().empty())
    return dialog_failure(DialogFailure::invalid_target, kNoParent);
  const std::string folder = is_file ? target.parent_path().string() : path;
  if (!std::filesystem::is_directory(folder, ec))
    return dialog_failure(DialogFailure::invalid_target, kFolderGone);
  const context_dialog::FilesWindow window{dialog.window, std::nullopt, dialog.pid};
  if (auto shown =
          context_dialog::navigate_nautilus(d.loop(), d.bus(), deadline, window, folder, std::nullopt);
      !shown)
    return shown;
  const std::string name = target.filename().string();
  if (!is_file || name.empty()) return {};
  auto nodes = d.snapshot(deadline);
  if (!nodes) return std::unexpected(nodes.error());
  for (const DialogNode& node : *nodes) {
    if (node.accessible_id != kChooserNameField ||
        (node.role != context_dialog::kRoleText && node.role != context_dialog::kRoleEntry))
      continue;
    if (!base::is_valid_utf8(name)) return dialog_failure(DialogFailure::invalid_target, kInvalidFileName);
    auto ref = AccessibleRef::from_key(node.node);
    if (!ref || !d.set_text_contents(*ref, name))
      return dialog_failure(DialogFailure::not_moved, kChooserNameNotFilled);
    return {};
  }
  return context_dialog::navigate_nautilus(d.loop(), d.bus(), deadline, window, folder, name);
}

std::expected<Route, DialogError> try_gtk_show_location(Dialog& d, Deadline deadline,
                                                        const context_dialog::CapturedFileDialog& dialog,
                                                        const std::string& path) {
  auto nodes = d.snapshot(deadline);
  if (!nodes) return std::unexpected(nodes.error());
  std::optional<AccessibleRef> chooser;
  for (const DialogNode& node : *nodes) {
    if (node.role != context_dialog::kRoleFileChooser) continue;
    auto ref = AccessibleRef::from_key(node.node);
    if (!ref) continue;
    const auto names = d.action_names(*ref, nullptr);
    if (std::find(names.begin(), names.end(), "show_location") != names.end()) {
      chooser = *ref;
      break;
    }
  }
  if (!chooser) return Route::not_applicable;
  context_dialog::ensure_dialog_active(d.loop(), d.bus(), dialog);

  std::error_code ec;
  const bool is_file = std::filesystem::is_regular_file(path, ec);
  const auto texts = context_dialog::keyboard_location_texts(path, is_file);
  if (is_file && std::filesystem::path(path).parent_path().empty())
    return dialog_failure(DialogFailure::invalid_target, kNoParent);
  std::string name;
  if (is_file) {
    name = std::filesystem::path(path).filename().string();
    if (!name.empty() && !base::is_valid_utf8(name))
      return dialog_failure(DialogFailure::invalid_target, kInvalidFileName);
  }

  // What the location field holds before it is used for the folder: in a save dialog it is the
  // name field, and the name the user typed there must come back unchanged. Read from the first
  // snapshot, as is the path bar the dialog shows before it moves.
  std::string typed;
  const auto before = d.location_field_in(*nodes);
  if (before) typed = d.text_of(*before);
  const std::vector<std::string> start_bar = checked_path_bar(d, *nodes);

  auto entry = show_location_entry(d, *chooser, deadline);
  if (!entry) return std::unexpected(entry.error());
  // Activating the entry of a folder picker chooses the folder and closes the dialog behind the
  // user's back; the folder is written into the field and read back, and the user confirms.
  if (context_dialog::is_folder_picker(*nodes)) {
    if (!d.set_text_contents(*entry, texts.picker_text))
      return dialog_failure(DialogFailure::not_moved, kFolderNotEntered);
    return Route::handled;
  }
  if (!d.set_text_contents(*entry, texts.entry_text))
    return dialog_failure(DialogFailure::not_moved, kFolderNotEntered);

  // The entry is watched on its own (one call) and the path bar read (a walk of the dialog) only
  // once the entry shows that the dialog has taken the folder, or every so often meanwhile.
  std::optional<Clock::time_point> last_activation, last_bar_read;
  bool moving = false;
  for (;;) {
    if (d.gone(d.window())) return dialog_failure(DialogFailure::gone, kClosedDuringNavigation);
    const bool present = d.has_state(*entry, atspi::State::showing) && d.text_of(*entry) == texts.entry_text;
    if (last_activation && (!present || !last_bar_read || Clock::now() - *last_bar_read >= kBarReadEvery)) {
      auto now_nodes = d.snapshot(deadline);
      if (!now_nodes) return std::unexpected(now_nodes.error());
      last_bar_read = Clock::now();
      const std::vector<std::string> bar = checked_path_bar(d, *now_nodes);
      if (arrived(bar, texts.picker_text) || (texts.picker_text == "/" && !present)) break;
      // The dialog has begun to move (its path bar changed, or it took the folder out of the
      // entry): another activation now would reach it as a press of its default button. An open
      // dialog hides its path bar while its location entry is shown: no bar says nothing.
      if ((!bar.empty() && bar != start_bar) || !present) moving = true;
    }
    if (!present && !last_activation) return dialog_failure(DialogFailure::gone, kEntryChanged);
    // Activated again only while the dialog shows no sign of having taken the first one. An open
    // dialog ignores the activations that come while it still reads the typed folder for its
    // completion, and is asked again soon; a save dialog takes the first one at once but shows it
    // only once the folder has loaded, and a second one meanwhile would press its Save button.
    const auto again_after = before ? kReactivateSaving : kReactivateOpening;
    if (present && !moving && (!last_activation || Clock::now() - *last_activation >= again_after)) {
      (void)d.do_named_action(*entry, "activate");
      last_activation = Clock::now();
    }
    if (Clock::now() >= deadline)
      return dialog_failure(DialogFailure::timed_out, context_dialog::kRequestTimedOut);
    d.loop().pause(kEntryPoll);
  }
  auto settled = settle_entry(d, *chooser, deadline, *entry, texts.entry_text, is_file ? name : typed,
                              is_file && !name.empty());
  if (!settled) return std::unexpected(settled.error());
  d.close_completion_list(deadline, *entry);
  return Route::handled;
}

}  // namespace

bool is_root_button(std::string_view name) { return name.empty() || name == "/"; }

bool path_bar_shows(const std::vector<std::string>& buttons, std::size_t checked_index,
                    std::string_view folder) {
  if (buttons.empty() || checked_index >= buttons.size()) return false;
  const auto components = split_components(folder);
  std::size_t b = checked_index + 1;
  std::size_t c = components.size();
  while (b > 0 && c > 0) {
    if (buttons[b - 1] != components[c - 1]) return false;
    --b;
    --c;
  }
  // Components left over: the bar begins lower (at the home folder). Buttons left over: only the
  // root's own button may remain.
  if (c > 0) return true;
  return b == 0 || (b == 1 && is_root_button(buttons[0]));
}

std::expected<void, DialogError> set_dialog_location(Deadline deadline,
                                                     const context_dialog::CapturedFileDialog& dialog,
                                                     const std::string& path) {
  auto window = AccessibleRef::from_key(dialog.window);
  if (!window) return dialog_failure(DialogFailure::gone, context_dialog::kDialogSessionExpired);
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero())
    return dialog_failure(DialogFailure::timed_out, context_dialog::kRequestTimedOut);
  auto done = context_dialog::run_on_fresh_loop<std::monostate>(
      left, context_dialog::kRequestTimedOut,
      [&](atspi::Loop& loop) -> std::expected<std::monostate, DialogError> {
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return context_dialog::accessibility_failure(bus.error());
        Dialog d(loop, **bus, *window);
        // Recognised by its identifier alone, and then driven by no other route: keys or a GTK
        // entry would reach a window that is not what they expect.
        if (d.string_property(*window, "AccessibleId") == kNautilusChooserId) {
          auto moved = set_nautilus_chooser_location(d, deadline, dialog, path);
          if (!moved) return std::unexpected(moved.error());
          return std::monostate{};
        }
        auto route = try_gtk_show_location(d, deadline, dialog, path);
        if (!route) return std::unexpected(route.error());
        if (*route == Route::handled) return std::monostate{};
        // No chooser to call: the dialog is driven by its keyboard and fields instead.
        auto keyed = context_dialog::set_location_by_keyboard(loop, **bus, deadline, dialog, path);
        if (!keyed) return std::unexpected(keyed.error());
        return std::monostate{};
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

void install_dialog_location() {
  context_dialog::DialogOperations ops = context_dialog::dialog_operations();
  ops.set_dialog_location = [](Deadline deadline, context_dialog::CapturedFileDialog dialog,
                               std::string path) -> context_dialog::Awaited<std::monostate> {
    auto done = set_dialog_location(deadline, dialog, path);
    if (!done) co_return std::unexpected(done.error());
    co_return std::monostate{};
  };
  context_dialog::set_dialog_operations(std::move(ops));
}

}  // namespace vandrelle::desktop::context_chain
