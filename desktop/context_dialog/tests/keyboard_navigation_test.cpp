// The keyboard route's decisions over small dialogs held in memory: which field takes the location
// and which the file name, which row is selected, and which keys go out (and which never do).
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"

#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/context_dialog/linux/keyboard_route.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

using namespace std::chrono_literals;

// A dialog as the route sees it: nodes in walk order ("w" is the window), their states, the
// fields that take text, list rows. Records what the route did to it.
struct MemoryDialog final : DialogAccess {
  std::string window_ = "w";
  std::vector<DialogNode> nodes;
  // Only the window starts out active. Focus is whatever a test puts here, since no key or
  // `grab_focus` call changes it.
  std::set<std::string> focused, not_editable, refuses_text, selectable, active{"w"};
  std::map<std::string, std::vector<std::string>> kids;
  std::map<std::string, std::string> names, texts;
  // `gone` makes `snapshot` fail and `is_gone` true for every node. With `closes_on_return`,
  // `RecordedKeys` sets it once a Return has been recorded.
  bool gone = false, closes_on_return = false;
  // When set, `keys_may_go` fails with this text as the error message; unset lets keys through.
  std::optional<std::string> refuse_keys;  // the safety check's answer
  // Runs at the start of `set_text_contents`, before the text is refused or stored, so a test can
  // use up time there.
  std::function<void()> on_set_text;
  std::vector<std::pair<std::string, int>> selected;
  std::vector<std::string> log;

  void add(std::string node, std::uint32_t role, std::string id = "", std::string name = "") {
    nodes.push_back({std::move(node), std::move(id), std::move(name), role});
  }
  const std::string& window() const override { return window_; }
  std::expected<std::vector<DialogNode>, DialogError> snapshot(Deadline) override {
    if (gone) return dialog_failure(DialogFailure::gone, "gone");
    return nodes;
  }
  // Answers for the focused and active states only; any other state reads as not set.
  bool has_state(const std::string& node, std::uint32_t state) override {
    return state == kStateFocused ? focused.contains(node) : state == kStateActive && active.contains(node);
  }
  bool is_gone(const std::string&) override { return gone; }
  // Every node offers editable text unless listed in `not_editable`, even buttons, lists and nodes
  // missing from `nodes`. Selection is the reverse: only nodes in `selectable` offer it.
  std::optional<std::vector<std::string>> interfaces(const std::string& node) override {
    std::vector<std::string> out{"org.a11y.atspi.Accessible"};
    if (!not_editable.contains(node)) out.emplace_back(kEditableTextInterface);
    if (selectable.contains(node)) out.emplace_back(kSelectionInterface);
    return out;
  }
  std::vector<std::string> children(const std::string& node) override { return kids[node]; }
  std::string name(const std::string& node) override { return names[node]; }
  void grab_focus(const std::string& node) override { log.push_back("focus " + node); }
  void do_first_action(const std::string&) override {}
  std::expected<bool, DialogError> select_child(const std::string& list, int index) override {
    selected.emplace_back(list, index);
    return true;
  }
  std::expected<bool, DialogError> is_child_selected(const std::string&, int) override { return true; }
  // Succeeds with an empty value: the question was answered, and the node has no parent.
  std::expected<std::optional<std::string>, DialogError> parent(const std::string&) override {
    return std::optional<std::string>();
  }
  std::expected<int, DialogError> index_in_parent(const std::string&) override { return 0; }
  // Reading through `[]` leaves an empty entry for an unknown node, so `texts.empty()` in a test
  // means that no field was written and none was read.
  std::expected<std::string, DialogError> text(const std::string& node) override { return texts[node]; }
  // A refused text leaves `texts` as it was, so whatever is found there was accepted.
  bool set_text_contents(const std::string& node, const std::string& text) override {
    if (on_set_text) on_set_text();
    if (refuses_text.contains(node)) return false;
    texts[node] = text;
    return true;
  }
  std::expected<void, DialogError> reactivate(const CapturedFileDialog&) override { return {}; }
  // The field argument is ignored: the answer is the same whether the route asks about the window
  // alone or about a field in it.
  std::expected<void, DialogError> keys_may_go(const std::optional<std::string>&) override {
    if (refuse_keys) return dialog_failure(DialogFailure::keys_refused, *refuse_keys);
    return {};
  }
  // Sleeps one millisecond whatever was asked, so waiting loops finish quickly while real time
  // still passes and deadlines can expire.
  void pause(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
};

// A keyboard that writes down what it is given. `sent` holds successful presses and typed text in
// order, so comparing it whole also catches extra or misplaced keys.
struct RecordedKeys final : KeyInput {
  // Not owned, and may stay null; Return is then recorded but closes nothing.
  MemoryDialog* dialog = nullptr;
  std::vector<std::string> sent;
  bool fail_ctrl_l = false, dropped = false;
  std::expected<void, DialogError> press(std::span<const std::uint32_t> chord) override {
    // Two-key chords are told apart by their second key alone, the modifier is not compared.
    // Anything else that is not Backspace counts as "return". The chord must hold at least one
    // key, as `chord[0]` is read.
    const std::string name = chord.size() == 2 && chord[1] == 0x6c   ? "ctrl+l"
                             : chord.size() == 2 && chord[1] == 0x61 ? "ctrl+a"
                             : chord[0] == 0xff08                    ? "backspace"
                                                                     : "return";
    // Fails before anything is recorded, so a failed Ctrl+L leaves `sent` empty.
    if (name == "ctrl+l" && fail_ctrl_l)
      return dialog_failure(DialogFailure::keyboard, "Keyboard permission is unavailable: x");
    sent.push_back(name);
    // The press itself still succeeds; the route learns that the dialog closed only from its next
    // call on it.
    if (name == "return" && dialog && dialog->closes_on_return) dialog->gone = true;
    return {};
  }
  std::expected<void, DialogError> type(std::string_view text) override {
    sent.push_back("type " + std::string(text));
    return {};
  }
  void drop_session() override { dropped = true; }
};

// A Qt-like open dialog: location field "loc" (focused after Ctrl+L), name field, one list.
MemoryDialog qt_dialog() {
  MemoryDialog d;
  d.add("w", kRoleDialog, "", "Open File");
  d.add("look", kRoleComboBox, "lookInCombo");
  // Keep this node third: tests take it out with `nodes.begin() + 2`.
  d.add("loc", kRoleEntry, "KUrlNavigator");
  d.add("list", kRoleList);
  d.add("name", kRoleText, "fileNameEdit");
  d.add("cancel", kRolePushButton, "", "Cancel");
  d.focused = {"loc"};
  d.selectable = {"list"};
  d.kids["list"] = {"r0", "r1"};
  // Row names are served by `name()`; the rows are not in `nodes`. "report.pdf" is child 1 of the
  // list, counting from zero.
  d.names = {{"r0", "notes.txt"}, {"r1", "report.pdf"}};
  return d;
}

TEST(KeyboardNavigationTest, LocationFieldAfterCtrlL) {
  struct Case {
    const char* what;
    std::vector<DialogNode> fields;
    std::set<std::string> focused;
    std::optional<std::string> expect;
  };
  // In the third case "a" comes first in walk order, yet "b" wins through its identifier. In the
  // last one "a" is editable but neither focused nor named like a location, so nothing is chosen.
  const Case cases[] = {
      {"the one focused field", {{"a", "edit", "", kRoleEntry}}, {"a"}, "a"},
      {"a focused search field is never taken",
       {{"s", "SearchEdit", "", kRoleEntry}, {"p", "pathEdit", "", kRoleText}},
       {"s"},
       "p"},
      {"two focused fields: chosen by identifier",
       {{"a", "edit", "", kRoleEntry}, {"b", "locationBar", "", kRoleEntry}},
       {"a", "b"},
       "b"},
      {"nothing focused, no location identifier", {{"a", "edit", "", kRoleEntry}}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryDialog d = qt_dialog();
    d.nodes.erase(d.nodes.begin() + 2);  // no KUrlNavigator of its own
    d.nodes.insert(d.nodes.end(), c.fields.begin(), c.fields.end());
    // Replaces the fixture's focus on "loc", whose node was just removed.
    d.focused = c.focused;
    EXPECT_EQ(find_keyboard_location_entry(Clock::now() + 1s, d), c.expect) << c.what;
  }
  // The field is focused and has a fitting identifier, but the dialog role alone is not enough:
  // this window has no list, file name field or Cancel button, and its title is "Editor".
  MemoryDialog not_a_dialog;
  not_a_dialog.add("w", kRoleDialog, "", "Editor");
  not_a_dialog.add("a", kRoleEntry, "location");
  not_a_dialog.focused = {"a"};
  EXPECT_EQ(find_keyboard_location_entry(Clock::now() + 1s, not_a_dialog), std::nullopt);
}

TEST(KeyboardNavigationTest, FileNameFieldAndRow) {
  struct Case {
    const char* what;
    std::vector<DialogNode> fields;
    std::optional<std::string> filled;
  };
  // The row must be selected in all of these cases, including those where no field can take the
  // name.
  const Case cases[] = {
      {"fileNameEdit", {{"f", "fileNameEdit", "", kRoleText}}, "f"},
      {"the combo box inside the location bar is not the name field",
       {{"nav", "KUrlNavigator.KUrlComboBox", "", kRoleEntry}, {"url", "KUrlComboBox", "", kRoleEntry}},
       "url"},
      {"a search field named so is never taken",
       {{"s", "filenameSearch", "Search", kRoleText}},
       std::nullopt},
      {"else the first editable field outside the location bar",
       {{"h", "KHistoryComboBox", "", kRoleEntry}, {"e", "", "", kRoleEntry}},
       "e"},
      {"no field at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryDialog d;
    d.add("w", kRoleDialog);
    d.nodes.insert(d.nodes.end(), c.fields.begin(), c.fields.end());
    d.add("list1", kRoleList);
    d.add("list2", kRoleTable);
    d.selectable = {"list1", "list2"};
    d.kids = {{"list1", {"a", "b", "c"}}, {"list2", {"d"}}};
    // Each wrong choice would show: ignoring case gives row 0, taking the last match gives row 2,
    // and going on to "list2" adds a second selection.
    d.names = {{"a", "Report.pdf"}, {"b", "report.pdf"}, {"c", "report.pdf"}, {"d", "report.pdf"}};
    RecordedKeys keys;
    fill_file_name_after_navigation(Clock::now() + 1s, d, keys, "report.pdf");
    if (c.filled)
      EXPECT_EQ(d.texts[*c.filled], "report.pdf") << c.what;
    else
      EXPECT_TRUE(d.texts.empty()) << c.what;
    EXPECT_TRUE(keys.sent.empty()) << c.what;
    // The first row named exactly so (not the one differing in case), in the first list only.
    ASSERT_EQ(d.selected.size(), 1u) << c.what;
    EXPECT_EQ(d.selected[0], std::make_pair(std::string("list1"), 1)) << c.what;
  }
}

TEST(KeyboardNavigationTest, RoutesAndTheKeysTheySend) {
  const std::string file = "/tmp/x/report.pdf";
  struct Case {
    const char* what;
    std::function<void(MemoryDialog&, RecordedKeys&)> setup;
    std::string path;
    bool is_file;
    // Empty means the route must succeed; otherwise the error message must equal this exactly.
    std::optional<std::string_view> error;
    std::vector<std::string> keys;
  };
  // When the field refuses its text, Ctrl+A and Backspace clear it before "/tmp/x/" is typed, and
  // no Return follows. A dialog that closes on Return is a success for a file but an error for a
  // folder.
  const Case cases[] = {
      {"file: location set through its field, Return, name filled",
       [](MemoryDialog&, RecordedKeys&) {},
       file,
       true,
       std::nullopt,
       {"ctrl+l", "return"}},
      {"a file whose dialog closes on Return still succeeds",
       [](MemoryDialog& d, RecordedKeys&) { d.closes_on_return = true; },
       file,
       true,
       std::nullopt,
       {"ctrl+l", "return"}},
      {"a folder whose dialog closes on Return",
       [](MemoryDialog& d, RecordedKeys&) { d.closes_on_return = true; },
       "/tmp/x",
       false,
       kClosedDuringDirectoryNavigation,
       {"ctrl+l", "return"}},
      {"no location field: nothing typed",
       [](MemoryDialog& d, RecordedKeys&) { d.focused.clear(), d.nodes.erase(d.nodes.begin() + 2); },
       file,
       true,
       kNoLocationField,
       {"ctrl+l"}},
      {"the field refuses the text: typed into it, never confirmed",
       [](MemoryDialog& d, RecordedKeys&) { d.refuses_text.insert("loc"); },
       file,
       true,
       kLocationTypedNotConfirmed,
       {"ctrl+l", "ctrl+a", "backspace", "type /tmp/x/"}},
      {"the deadline passes while the text goes in: no Return",
       [](MemoryDialog& d, RecordedKeys&) { d.on_set_text = [] { std::this_thread::sleep_for(300ms); }; },
       file,
       true,
       kRequestTimedOut,
       {"ctrl+l"}},
      {"the safety check refuses: no key at all",
       [](MemoryDialog& d, RecordedKeys&) { d.refuse_keys = std::string(kDialogNotActive); },
       file,
       true,
       kDialogNotActive,
       {}},
      {"a failed Ctrl+L",
       [](MemoryDialog&, RecordedKeys& k) { k.fail_ctrl_l = true; },
       file,
       true,
       "Keyboard permission is unavailable: x",
       {}},
  };
  for (const Case& c : cases) {
    MemoryDialog d = qt_dialog();
    RecordedKeys keys;
    keys.dialog = &d;
    c.setup(d, keys);
    // The only case with a hook sleeps 300ms inside `set_text_contents`, so its 200ms deadline has
    // passed by the time the text is in. The others get ample time.
    const Deadline deadline = Clock::now() + (d.on_set_text ? 200ms : 5s);
    const auto moved = navigate_by_keyboard(deadline, d, keys, {"w", "Open File", 1}, c.path, c.is_file);
    if (c.error)
      EXPECT_EQ(moved.error().message, *c.error) << c.what;
    else
      EXPECT_TRUE(moved.has_value()) << c.what << ": " << moved.error().message;
    EXPECT_EQ(keys.sent, c.keys) << c.what;
    // Only the keyboard's own failure of Ctrl+L makes the next operation ask for a new session.
    EXPECT_EQ(keys.dropped, keys.fail_ctrl_l) << c.what;
    // A dialog that closed on Return has no name field left to fill and no row to select.
    if (!c.error && !d.closes_on_return) {
      // "/tmp/x/report.pdf" is split in two: the folder goes to the location field with its
      // trailing slash, the last part to the name field and the row search.
      EXPECT_EQ(d.texts["loc"], "/tmp/x/") << c.what;
      EXPECT_EQ(d.texts["name"], "report.pdf") << c.what;
      EXPECT_EQ(d.selected, (std::vector<std::pair<std::string, int>>{{"list", 1}})) << c.what;
    }
  }
}

TEST(KeyboardNavigationTest, FolderPickerIsFilledWithoutKeys) {
  const auto picker = [] {
    MemoryDialog d;
    d.add("w", kRoleDialog, "KDirSelectDialog", "Select Folder");
    d.add("tree", kRoleTree, "KFileTreeView");
    d.add("combo", kRoleComboBox, "KHistoryComboBox");
    d.add("ok", kRolePushButton, "", "OK");
    // The field that takes the text is a child of the combo box and absent from the walk, so the
    // route has to reach it through `children`.
    d.kids["combo"] = {"inner"};
    return d;
  };
  MemoryDialog d = picker();
  RecordedKeys keys;
  // Both trailing slashes are dropped: "/tmp/x//" arrives as "/tmp/x".
  ASSERT_TRUE(navigate_by_keyboard(Clock::now() + 5s, d, keys, {"w", "", 1}, "/tmp/x//", false));
  EXPECT_EQ(d.texts["inner"], "/tmp/x");
  EXPECT_TRUE(keys.sent.empty());

  // Unlike a location field, a picker that refuses the text does not fall back to typing. `keys`
  // is shared with the first drive, so the last check covers both.
  MemoryDialog refusing = picker();
  refusing.refuses_text = {"inner"};
  EXPECT_EQ(
      navigate_by_keyboard(Clock::now() + 5s, refusing, keys, {"w", "", 1}, "/tmp/x", false).error().message,
      kPickerRefusedFolder);
  EXPECT_TRUE(keys.sent.empty()) << "a picker is never typed into, nor answered";
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
