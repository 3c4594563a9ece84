#include "desktop/context_dialog/linux/keyboard_navigation.hpp"

#include <algorithm>

#include "base/text_case.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"

namespace vandrelle::desktop::context_dialog {

namespace {

using namespace std::chrono_literals;

// How long the location field may take to appear after Ctrl+L, and the polling step.
// Qt's dialog builds the location field's accessible node only after the key; on a busy machine
// that took over half a second.
constexpr auto kFieldWindow = 3000ms;
constexpr auto kFieldPoll = 30ms;
constexpr auto kAfterChord = 30ms;
constexpr auto kAfterTyping = 50ms;
constexpr auto kAfterReturn = 150ms;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }
bool is_field(const DialogNode& n) { return n.role == kRoleText || n.role == kRoleEntry; }
bool is_list(const DialogNode& n) { return holds_rows(n.role); }

// Typed text passes the same safety check as a chord, on the field it is meant for.
std::expected<void, KeyFailure> type(DialogAccess& access, KeyInput& keys, std::string_view text,
                                     const std::string& field) {
  if (auto may = access.keys_may_go(field); !may) return std::unexpected(KeyFailure{may.error(), true});
  if (auto sent = keys.type(text); !sent) return std::unexpected(KeyFailure{sent.error(), false});
  return {};
}

// The folder picker's path field: a combo box's inner field, else a text field; set through
// the accessibility tree only. A picker that refuses gets nothing typed: which of its widgets would
// take typed text cannot be known, and a picker must not be answered behind the user's back.
std::expected<void, DialogError> fill_folder_picker(DialogAccess& access,
                                                    const std::vector<DialogNode>& nodes,
                                                    const std::string& picker_text) {
  const auto try_field = [&](const std::string& node) {
    access.do_first_action(node);
    access.grab_focus(node);
    return access.set_text_contents(node, picker_text);
  };
  for (const DialogNode& n : nodes) {
    if (n.role != kRoleComboBox) continue;
    access.grab_focus(n.node);
    for (const std::string& child : access.children(n.node))
      if (try_field(child)) return {};
  }
  for (const DialogNode& n : nodes)
    if ((is_field(n) || contains(n.accessible_id, "LineEdit")) && try_field(n.node)) return {};
  return dialog_failure(DialogFailure::not_moved, kPickerRefusedFolder);
}

std::optional<std::string> find_name_field(DialogAccess& access, const std::vector<DialogNode>& nodes);

// A folder was entered through a field the toolkit may share with the file name (Qt's dialog has
// one line edit for both): the name the user had typed there is put back, and a dialog that will
// not keep it is reported, since its Save would then take another name.
std::expected<void, DialogError> keep_typed_name(Deadline deadline, DialogAccess& access,
                                                 const std::optional<std::string>& typed) {
  if (!typed) return {};
  auto nodes = access.snapshot(deadline);
  if (!nodes) return {};
  const auto field = find_name_field(access, *nodes);
  if (!field) return {};
  if (auto now = access.text(*field); now && *now == *typed) return {};
  if (!access.set_text_contents(*field, *typed))
    return dialog_failure(DialogFailure::not_moved, kNameNotKept);
  return {};
}

std::expected<void, DialogError> location_entry_route(Deadline deadline, DialogAccess& access, KeyInput& keys,
                                                      const CapturedFileDialog& dialog,
                                                      const KeyboardLocationTexts& texts, bool target_is_file,
                                                      const std::optional<std::string>& typed_name) {
  if (auto opened = press_when_safe(access, keys, kCtrlL); !opened) {
    // Only a failure of the keyboard itself means the session is stale.
    if (!opened.error().refused) keys.drop_session();
    return std::unexpected(opened.error().error);
  }
  const Deadline window_end = std::min(deadline, Clock::now() + kFieldWindow);
  std::optional<std::string> field;
  while (Clock::now() < window_end) {
    field = find_keyboard_location_entry(window_end, access);
    if (field) break;
    access.pause(kFieldPoll);
  }
  if (access.is_gone(access.window())) return dialog_failure(DialogFailure::gone, kDialogClosedUnexpectedly);
  if (!access.has_state(access.window(), kStateActive))
    if (auto back = access.reactivate(dialog); !back) return std::unexpected(back.error());
  if (!field) return dialog_failure(DialogFailure::not_moved, kNoLocationField);
  if (!access.set_text_contents(*field, texts.entry_text)) {
    // The field refused the text: it is typed into that field, still focused, and left for the
    // user to confirm, since Return after typed text could confirm something else.
    if (auto all = press_when_safe(access, keys, kCtrlA, field); !all)
      return std::unexpected(all.error().error);
    access.pause(kAfterChord);
    if (auto back = press_when_safe(access, keys, kBackSpace, field); !back && back.error().refused)
      return std::unexpected(back.error().error);
    access.pause(kAfterChord);
    if (auto typed = type(access, keys, texts.entry_text, *field); !typed)
      return std::unexpected(typed.error().error);
    access.pause(kAfterTyping);
    return dialog_failure(DialogFailure::not_moved, kLocationTypedNotConfirmed);
  }
  if (Clock::now() >= deadline) return dialog_failure(DialogFailure::timed_out, kRequestTimedOut);
  if (!return_after_location_text(true)) return {};
  if (auto confirmed = press_when_safe(access, keys, kReturn, field); !confirmed)
    return std::unexpected(confirmed.error().error);
  access.pause(kAfterReturn);
  if (target_is_file) {
    if (!access.is_gone(access.window()))
      fill_file_name_after_navigation(deadline, access, keys, texts.file_name);
    return {};
  }
  if (access.is_gone(access.window()))
    return dialog_failure(DialogFailure::gone, kClosedDuringDirectoryNavigation);
  auto after = access.snapshot(deadline);
  if (!recognize_file_dialog(after ? std::span<const DialogNode>(*after) : std::span<const DialogNode>()))
    return dialog_failure(DialogFailure::gone, kClosedDuringDirectoryNavigation);
  return keep_typed_name(deadline, access, typed_name);
}

std::optional<std::string> find_name_field(DialogAccess& access, const std::vector<DialogNode>& nodes) {
  const auto no_search = [](const DialogNode& n) {
    return !contains(base::ascii_lower(n.accessible_id), "search") &&
           !contains(base::ascii_lower(n.name), "search");
  };
  // The identifiers the toolkits give their name fields, most specific first.
  const auto named = [](const DialogNode& n) {
    return (contains(n.accessible_id, "KUrlComboBox") && !contains(n.accessible_id, "KUrlNavigator")) ||
           contains(n.accessible_id, "fileNameEdit") ||
           contains(base::ascii_lower(n.accessible_id), "filename") ||
           contains(base::ascii_lower(n.name), "filename");
  };
  for (const DialogNode& n : nodes)
    if (is_field(n) && no_search(n) && named(n)) return n.node;
  for (const DialogNode& n : nodes) {
    if (!is_field(n) || !no_search(n) || contains(n.accessible_id, "KUrlNavigator") ||
        contains(n.accessible_id, "KHistoryComboBox"))
      continue;
    if (offers_interface(access, n.node, kEditableTextInterface)) return n.node;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, KeyFailure> press_when_safe(DialogAccess& access, KeyInput& keys,
                                                std::span<const std::uint32_t> chord,
                                                const std::optional<std::string>& field) {
  if (auto may = access.keys_may_go(field); !may) return std::unexpected(KeyFailure{may.error(), true});
  if (auto sent = keys.press(chord); !sent) return std::unexpected(KeyFailure{sent.error(), false});
  return {};
}

bool offers_interface(DialogAccess& access, const std::string& node, std::string_view interface) {
  const auto names = access.interfaces(node);
  return names && std::find(names->begin(), names->end(), interface) != names->end();
}

std::optional<std::vector<std::string>> focused_location_fields(DialogAccess& access,
                                                                std::span<const DialogNode> nodes) {
  std::vector<std::string> fields;
  for (const DialogNode& n : nodes) {
    if (!is_field(n) || contains(base::ascii_lower(n.accessible_id), "search")) continue;
    if (!access.has_state(n.node, kStateFocused)) continue;
    const auto names = access.interfaces(n.node);
    if (!names) return std::nullopt;
    if (std::find(names->begin(), names->end(), kEditableTextInterface) != names->end())
      fields.push_back(n.node);
  }
  return fields;
}

std::optional<std::string> find_keyboard_location_entry(Deadline window_end, DialogAccess& access) {
  auto nodes = access.snapshot(window_end);
  if (!nodes || !recognize_file_dialog(*nodes)) return std::nullopt;
  if (const auto candidates = focused_location_fields(access, *nodes); candidates && candidates->size() == 1)
    return candidates->front();
  for (const DialogNode& n : *nodes) {
    if (!is_field(n)) continue;
    const std::string id = base::ascii_lower(n.accessible_id);
    if (!contains(n.accessible_id, "KHistoryComboBox") && !contains(n.accessible_id, "KUrlNavigator") &&
        !contains(id, "location") && !contains(id, "path"))
      continue;
    if (!offers_interface(access, n.node, kEditableTextInterface)) continue;
    access.grab_focus(n.node);
    return n.node;
  }
  return std::nullopt;
}

void fill_file_name_after_navigation(Deadline deadline, DialogAccess& access, KeyInput& keys,
                                     const std::string& file_name) {
  auto nodes = access.snapshot(deadline);
  if (!nodes) return;
  if (auto field = find_name_field(access, *nodes)) {
    access.grab_focus(*field);
    access.do_first_action(*field);
    if (!file_name.empty() && !access.set_text_contents(*field, file_name)) {
      // Typed only while the name field itself has the focus; each step's failure just ends it.
      if (auto all = press_when_safe(access, keys, kCtrlA, field); all || !all.error().refused) {
        access.pause(kAfterChord);
        if (auto back = press_when_safe(access, keys, kBackSpace, field); back || !back.error().refused) {
          access.pause(kAfterChord);
          (void)type(access, keys, file_name, *field);
        }
      }
    }
  }
  if (file_name.empty()) return;
  for (const DialogNode& n : *nodes) {
    if (!is_list(n) || !offers_interface(access, n.node, kSelectionInterface)) continue;
    const auto rows = access.children(n.node);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (access.name(rows[i]) != file_name) continue;
      (void)access.select_child(n.node, static_cast<int>(i));
      access.grab_focus(rows[i]);
      return;
    }
  }
}

std::expected<void, DialogError> navigate_by_keyboard(Deadline deadline, DialogAccess& access, KeyInput& keys,
                                                      const CapturedFileDialog& dialog, std::string_view path,
                                                      bool target_is_file) {
  const KeyboardLocationTexts texts = keyboard_location_texts(path, target_is_file);
  if (auto back = access.reactivate(dialog); !back) return std::unexpected(back.error());
  auto nodes = access.snapshot(deadline);
  if (!nodes) return std::unexpected(nodes.error());
  if (is_folder_picker(*nodes)) return fill_folder_picker(access, *nodes, texts.picker_text);
  std::optional<std::string> typed_name;
  if (const auto field = find_name_field(access, *nodes))
    if (auto text = access.text(*field)) typed_name = std::move(*text);
  return location_entry_route(deadline, access, keys, dialog, texts, target_is_file, typed_name);
}

}  // namespace vandrelle::desktop::context_dialog
