#include "desktop/context_chain/dialog_location.hpp"

#include <filesystem>

#include <gio/gio.h>

#include "base/utf8.hpp"
#include "desktop/context_chain/dialog_walk.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_chain {

namespace {

using namespace std::chrono_literals;
using context_dialog::Clock;
using context_dialog::Deadline;
using context_dialog::DialogNode;

constexpr std::uint32_t kRoleToggleButton = 62;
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
  std::vector<std::string> action_names(const AccessibleRef& node, std::string* error) {
    auto count = loop_.get_property(bus_.get(), node.bus_name, node.path, kAction, "NActions");
    loop_.wait();
    if (!*count) {
      if (error) *error = count->error();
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
  std::expected<bool, std::string> do_named_action(const AccessibleRef& node, std::string_view wanted) {
    std::string error;
    const auto names = action_names(node, &error);
    if (!error.empty()) return std::unexpected(error);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != wanted) continue;
      auto r = call(node, kAction, "DoAction", g_variant_new("(i)", static_cast<gint32>(i)),
                    G_VARIANT_TYPE("(b)"));
      if (!r) return std::unexpected(r.error());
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
  std::expected<std::vector<DialogNode>, std::string> snapshot(Deadline deadline) {
    auto walked = walk_accessible_tree(loop_, bus_, window_, deadline);
    if (!walked) return std::unexpected(walked.error());
    if (walked->hit_node_limit) return std::unexpected(std::string(context_dialog::kTreeTooLarge));
    return std::move(walked->nodes);
  }
  std::expected<std::optional<AccessibleRef>, std::string> find_location_field(Deadline deadline) {
    auto nodes = snapshot(deadline);
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<AccessibleRef> candidates, focused;
    for (const DialogNode& node : *nodes) {
      if (node.role != context_dialog::kRoleText && node.role != context_dialog::kRoleEntry) continue;
      std::string lower = node.name;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower.find("search") != std::string::npos) continue;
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
    return std::optional<AccessibleRef>();
  }
  const AccessibleRef& window() const { return window_; }
  atspi::Loop& loop() { return loop_; }

 private:
  atspi::Loop& loop_;
  atspi::Connection& bus_;
  AccessibleRef window_;
};

std::expected<AccessibleRef, std::string> show_location_entry(Dialog& d, const AccessibleRef& chooser,
                                                              Deadline deadline) {
  auto shown = d.do_named_action(chooser, "show_location");
  if (!shown) return std::unexpected(shown.error());
  if (!*shown) return std::unexpected(std::string(kEntryRefused));
  for (;;) {
    auto field = d.find_location_field(deadline);
    if (!field) return std::unexpected(field.error());
    if (*field) return **field;
    if (Clock::now() >= deadline) return std::unexpected(std::string(context_dialog::kRequestTimedOut));
    d.loop().pause(30ms);
  }
}

// The path bar read back: the run of toggle buttons around a checked one named like the folder.
std::expected<bool, std::string> arrived(Dialog& d, Deadline deadline, const std::string& folder) {
  auto nodes = d.snapshot(deadline);
  if (!nodes) return std::unexpected(nodes.error());
  const auto components = split_components(folder);
  const std::string last = components.empty() ? std::string() : components.back();
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const DialogNode& node = (*nodes)[i];
    if (node.role != kRoleToggleButton) continue;
    if (!components.empty() && node.name != last) continue;
    auto ref = AccessibleRef::from_key(node.node);
    if (!ref || !d.has_state(*ref, atspi::State::checked)) continue;
    std::size_t first = i;
    while (first > 0 && (*nodes)[first - 1].role == kRoleToggleButton) --first;
    std::vector<std::string> buttons;
    for (std::size_t k = first; k <= i; ++k) buttons.push_back((*nodes)[k].name);
    if (path_bar_shows(buttons, buttons.size() - 1, folder)) return true;
  }
  return false;
}

enum class Route { handled, not_applicable };

std::expected<Route, std::string> try_gtk_show_location(Dialog& d, Deadline deadline,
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

  std::error_code ec;
  const bool is_file = std::filesystem::is_regular_file(path, ec);
  const auto texts = context_dialog::keyboard_location_texts(path, is_file);
  if (is_file && std::filesystem::path(path).parent_path().empty())
    return std::unexpected(std::string(kNoParent));

  auto entry = show_location_entry(d, *chooser, deadline);
  if (!entry) return std::unexpected(entry.error());
  // Activating the entry of a folder picker chooses the folder and closes the dialog behind the
  // user's back; the folder is written into the field and read back, and the user confirms.
  if (context_dialog::is_folder_picker(*nodes)) {
    if (!d.set_text_contents(*entry, texts.picker_text))
      return std::unexpected(std::string(kFolderNotEntered));
    return Route::handled;
  }
  if (!d.set_text_contents(*entry, texts.entry_text)) return std::unexpected(std::string(kFolderNotEntered));

  std::optional<Clock::time_point> last_activation;
  for (;;) {
    if (d.gone(d.window())) return std::unexpected(std::string(kClosedDuringNavigation));
    auto field = d.find_location_field(deadline);
    if (!field) return std::unexpected(field.error());
    const bool present = *field && d.text_of(**field) == texts.entry_text;
    if (last_activation) {
      auto there = arrived(d, deadline, texts.picker_text);
      if (!there) return std::unexpected(there.error());
      if (*there) break;
    }
    if (!present && !last_activation) return std::unexpected(std::string(kEntryChanged));
    if (present && (!last_activation || Clock::now() - *last_activation >= 250ms)) {
      (void)d.do_named_action(**field, "activate");
      last_activation = Clock::now();
    }
    if (Clock::now() >= deadline) return std::unexpected(std::string(context_dialog::kRequestTimedOut));
    d.loop().pause(50ms);
  }
  if (!is_file) return Route::handled;
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) return Route::handled;
  if (!base::is_valid_utf8(name)) return std::unexpected(std::string(kInvalidFileName));
  auto again = show_location_entry(d, *chooser, deadline);
  if (!again) return std::unexpected(again.error());
  if (!d.set_text_contents(*again, name)) return std::unexpected(std::string(kNameNotFilled));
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

std::expected<void, std::string> set_dialog_location(Deadline deadline,
                                                     const context_dialog::CapturedFileDialog& dialog,
                                                     const std::string& path) {
  auto window = AccessibleRef::from_key(dialog.window);
  if (!window) return std::unexpected(std::string(context_dialog::kDialogSessionExpired));
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(std::string(context_dialog::kRequestTimedOut));
  auto done = atspi::run_with_deadline<std::monostate>(
      left, context_dialog::kRequestTimedOut,
      [&](atspi::Loop& loop) -> std::expected<std::monostate, std::string> {
        auto bus = atspi::open_accessibility_bus(loop);
        if (!bus) return std::unexpected(bus.error());
        Dialog d(loop, **bus, *window);
        auto route = try_gtk_show_location(d, deadline, path);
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
