// The Dolphin route's decisions over a window held in memory: which keys go out and when they are
// held back, where the folder is written, what counts as arrived, how the tab is dealt with and
// which row is selected.
#include "desktop/context_dialog/linux/file_manager/dolphin/dolphin_navigation.hpp"

#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/context_dialog/tests/memory_window.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

using namespace std::chrono_literals;

// Roles and states are numbered separately in AT-SPI, so frame and selected may both be 23: add()
// is given roles, has_state() is asked about states.
constexpr std::uint32_t kRoleFrame = 23, kRolePageTab = 37, kRolePageTabList = 38, kStateSelected = 23;

// A Dolphin window as the route sees it. "w" is the window, "loc" the location field (focused by
// Ctrl+L, showing the folder with a trailing "/"), "search" Dolphin's search box, "view" the file
// view with rows r0..; `folder` is where the window is. Records what was done to it.
struct MemoryDolphin final : DialogAccess {
  std::string window_ = "w";
  std::vector<DialogNode> nodes;
  // `also_focused`: nodes reporting FOCUSED without the keyboard focus (Qt 5 marks its current tab so).
  std::set<std::string> active{"w"}, focused{"view"}, selected_tabs, also_focused{"tab0"}, selectable{"view"},
      gone, refuses_text;
  // The lookups below use operator[], so asking about an unlisted node yields an empty list or
  // string rather than a failure. "tabs" starts with no entry here, and select_child() relies on
  // that emptiness to fall back to tab0.
  std::map<std::string, std::vector<std::string>> kids;
  std::map<std::string, std::string> names, texts, parents;
  std::map<int, bool> select_answers, selected_answers;  // per row index of the view; true otherwise
  std::string folder = "/d/start";
  // Each flag breaks one step. With field_appears false, Ctrl+L is recorded but the focus stays
  // where it was; with refuses_navigation, Return closes the field while `folder` keeps its old
  // value.
  bool field_appears = true, uri_form = false, refuses_navigation = false, tab_bar_refuses = false;
  std::optional<std::string> reactivation_refused;
  // Runs inside set_text_contents() before the text is stored, so a case can change the focus or
  // the active window in the middle of the write.
  std::function<void(MemoryDolphin&)> on_set_text;
  // Entries stand in call order, which the check on the first entry needs. Key presses are not
  // here but in DolphinKeys::sent, so the two lists do not show how keys and window calls
  // interleave.
  std::vector<std::string> log;

  // The starting state needs no repair: the window is active, the view holds the keyboard focus
  // and tab0 counts as current through also_focused. The rows exist only as children of the view,
  // so snapshot() does not list them.
  MemoryDolphin() {
    add("w", kRoleFrame, "", "start");
    add("tabs", kRolePageTabList);
    add("tab0", kRolePageTab, "", "start");
    add("search", kRoleText, "DolphinSearchBox");
    add("loc", kRoleText);
    add("view", kRoleTable);
    parents["tab0"] = "tabs";
    kids["view"] = {"r0", "r1", "r2"};
    names = {{"w", "start"}, {"r0", "sub"}, {"r1", "b.txt"}, {"r2", "c.txt"}};
  }
  void add(std::string node, std::uint32_t role, std::string id = "", std::string name = "") {
    nodes.push_back({std::move(node), std::move(id), std::move(name), role});
  }
  // What the location field shows once Ctrl+L opened it.
  std::string location_text() const {
    if (!uri_form) return folder + "/";
    std::string uri = "file://";
    for (char c : folder) uri += c == ' ' ? std::string("%20") : std::string(1, c);
    return uri + "/";
  }

  const std::string& window() const override { return window_; }
  std::expected<std::vector<DialogNode>, DialogError> snapshot(Deadline) override {
    // Only a vanished window makes the snapshot fail. A tab put in `gone` is still listed and
    // still reports its states, so is_gone() is what reveals that it closed.
    if (gone.contains("w")) return dialog_failure(DialogFailure::gone, "gone");
    return nodes;
  }
  bool has_state(const std::string& node, std::uint32_t state) override {
    if (state == kStateActive) return active.contains(node);
    // Rows share this set with tabs: a test marks r1 selected by inserting it here. States other
    // than active, selected and focused are answered false.
    if (state == kStateSelected) return selected_tabs.contains(node);
    return state == kStateFocused && (focused.contains(node) || also_focused.contains(node));
  }
  bool is_gone(const std::string& node) override { return gone.contains(node); }
  std::optional<std::vector<std::string>> interfaces(const std::string& node) override {
    std::vector<std::string> out{"org.a11y.atspi.Accessible"};
    // The search box and the filter are as editable as the location field, so this interface alone
    // cannot tell them apart; the search box differs by its accessible id.
    if (node == "loc" || node == "search" || node == "filter") out.emplace_back(kEditableTextInterface);
    if (selectable.contains(node)) out.emplace_back(kSelectionInterface);
    return out;
  }
  std::vector<std::string> children(const std::string& node) override { return kids[node]; }
  std::string name(const std::string& node) override { return names[node]; }
  void grab_focus(const std::string&) override {}
  void do_first_action(const std::string&) override {}
  std::expected<bool, DialogError> select_child(const std::string& list, int index) override {
    // Logged before the answer is worked out, so a refused attempt is visible too.
    log.push_back("select " + list + " " + std::to_string(index));
    if (list == "tabs") {
      if (tab_bar_refuses) return false;
      // Replaces the whole set, so one tab at most is selected afterwards. Clearing also_focused
      // next takes away the old current-tab mark, leaving the selected state as the only sign of
      // which tab is current.
      selected_tabs = {kids["tabs"].empty() ? "tab0" : kids["tabs"][index]};
      also_focused.clear();
      return true;
    }
    // Accepting a row does not mark it selected. is_child_selected() answers from its own map, so
    // a case can have a row accept the call and then deny being selected.
    return select_answers.contains(index) ? select_answers[index] : true;
  }
  std::expected<bool, DialogError> is_child_selected(const std::string&, int index) override {
    return selected_answers.contains(index) ? selected_answers[index] : true;
  }
  std::expected<std::optional<std::string>, DialogError> parent(const std::string& node) override {
    // A node without a parent is a successful answer holding nothing, not an error. The case of
    // the tab that left its tab bar empties `parents` to get here.
    if (!parents.contains(node)) return std::optional<std::string>();
    return std::optional<std::string>(parents[node]);
  }
  std::expected<int, DialogError> index_in_parent(const std::string&) override { return 0; }
  std::expected<std::string, DialogError> text(const std::string& node) override { return texts[node]; }
  bool set_text_contents(const std::string& node, const std::string& text) override {
    // The order matters: log, hook, refusal, store. When the hook takes the focus away, the text
    // is still stored and true is returned, so the route has to notice the loss by itself before
    // pressing Return.
    log.push_back("set " + node + " " + text);
    if (on_set_text) on_set_text(*this);
    if (refuses_text.contains(node)) return false;
    texts[node] = text;
    return true;
  }
  std::expected<void, DialogError> reactivate(const CapturedFileDialog& dialog) override {
    log.push_back("reactivate " + dialog.title);
    if (reactivation_refused) return dialog_failure(DialogFailure::not_reactivated, *reactivation_refused);
    return {};
  }
  // The real check's rule on this window: ACTIVE, the focus inside it, on `field` when given.
  std::expected<void, DialogError> keys_may_go(const std::optional<std::string>& field) override {
    // Passes `focused` alone, without also_focused: a current tab or a filter that merely reports
    // FOCUSED does not count as holding the keyboard focus.
    return testing::memory_keys_may_go(nodes, active.contains("w"), focused, field);
  }
  // Sleeps one millisecond whatever is asked, so polling is quick, yet real time still passes and
  // the deadlines in the cases do run out.
  void pause(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
};

// The keyboard as the window takes it: Ctrl+L focuses the location field, Return goes to the
// folder written there, Escape gives the focus back to the view.
struct DolphinKeys final : KeyInput {
  // Held by reference: the window must outlive the keys, so the tests declare it first.
  MemoryDolphin& window;
  std::vector<std::string> sent;
  std::optional<std::string> fails_on;  // that key answers a keyboard failure
  std::string failure = "Keyboard permission is unavailable: x";
  bool dropped = false;
  explicit DolphinKeys(MemoryDolphin& w) : window(w) {}

  std::expected<void, DialogError> press(std::span<const std::uint32_t> chord) override {
    // These are X11 keysyms: 0x6c is l, 0xff0d Return, 0xff1b Escape. The chord must hold at least
    // one key, as chord[0] is read for anything but Ctrl+L.
    const std::string key = chord.size() == 2 && chord[1] == 0x6c ? "ctrl+l"
                            : chord[0] == 0xff0d                  ? "return"
                            : chord[0] == 0xff1b                  ? "escape"
                                                                  : "other";
    // A failing key is neither recorded nor acted on, so `sent` holds delivered keys only: with
    // Return failing, the list ends at "ctrl+l".
    if (fails_on == key) return dialog_failure(DialogFailure::keyboard, failure);
    sent.push_back(key);
    if (key == "ctrl+l" && window.field_appears) {
      window.focused = {"loc"};
      // Every opening rewrites the field from `folder`, discarding what was written before. The
      // second Ctrl+L therefore reads back where the window really is: after a refused navigation
      // to "/d/y" it shows "/d/start/".
      window.texts["loc"] = window.location_text();
    } else if (key == "return" && window.focused.contains("loc")) {
      if (!window.refuses_navigation) {
        // Trailing separators are dropped, so "/d/y/" becomes "/d/y", while a lone "/" is kept by
        // the size check.
        std::string to = window.texts["loc"];
        while (to.size() > 1 && to.back() == '/') to.pop_back();
        window.folder = to;
      }
      window.focused = {"view"};
    } else if (key == "escape") {
      window.focused = {"view"};
    }
    return {};
  }
  std::expected<void, DialogError> type(std::string_view text) override {
    // Typed text lands among the keys, so a route that typed the folder instead of setting the
    // field's contents would fail the comparison of keys.
    sent.push_back("type " + std::string(text));
    return {};
  }
  void drop_session() override { dropped = true; }
};

// The full drive: open the field to write the folder, go there, open it again to read the location
// back, then close it.
const std::vector<std::string> kAllKeys{"ctrl+l", "return", "ctrl+l", "escape"};

TEST(DolphinNavigationTest, KeysTextAndSelection) {
  struct Case {
    const char* what;
    std::function<void(MemoryDolphin&, DolphinKeys&)> setup;
    std::string path;
    bool select;
    std::string error;  // empty: success
    // Compared as a whole and in order, so a missing key and an extra one both fail the case.
    std::vector<std::string> keys;
    std::vector<std::string> selections = {};  // the SelectChild calls on the view, in order
    std::chrono::milliseconds deadline = 5s;
    bool dropped = false;
  };
  const auto none = [](MemoryDolphin&, DolphinKeys&) {};
  const Case cases[] = {
      {"a folder is shown, nothing selected", none, "/d/y", false, "", kAllKeys},
      {"an item is shown in its folder and selected",
       none,
       "/d/y/b.txt",
       true,
       "",
       kAllKeys,
       {"select view 1"}},
      {"a window already there is still confirmed",
       [](MemoryDolphin& w, DolphinKeys&) { w.folder = "/d/y"; },
       "/d/y/c.txt",
       true,
       "",
       kAllKeys,
       {"select view 2"}},
      {"a read-back file URI with an escaped space counts as arrived",
       [](MemoryDolphin& w, DolphinKeys&) { w.uri_form = true; }, "/d/x y", false, "", kAllKeys},
      {"a focused search box beside the field is no candidate",
       [](MemoryDolphin& w, DolphinKeys&) { w.also_focused.insert("search"); }, "/d/y", false, "", kAllKeys},
      {"the location field never takes the focus: nothing written",
       [](MemoryDolphin& w, DolphinKeys&) { w.field_appears = false; },
       "/d/y",
       false,
       std::string(kFileManagerNoLocationField),
       {"ctrl+l"}},
      {"two focused editable fields: none is guessed",
       [](MemoryDolphin& w, DolphinKeys&) {
         // interfaces() already calls "filter" editable; together with the FOCUSED mark this gives
         // two candidates once Ctrl+L has focused "loc".
         w.add("filter", kRoleText, "filterBar");
         w.also_focused.insert("filter");
       },
       "/d/y",
       false,
       std::string(kFileManagerNoLocationField),
       {"ctrl+l"}},
      {"the caller's deadline under a second ends the field's wait",
       [](MemoryDolphin& w, DolphinKeys&) { w.field_appears = false; },
       "/d/y",
       false,
       std::string(kFileManagerNoLocationField),
       {"ctrl+l"},
       {},
       200ms},
      {"the field refuses the text: no Return",
       [](MemoryDolphin& w, DolphinKeys&) { w.refuses_text.insert("loc"); },
       "/d/y",
       false,
       std::string(kFileManagerLocationNotSet),
       {"ctrl+l"}},
      {"the window loses focus while the text goes in: no Return",
       [](MemoryDolphin& w, DolphinKeys&) { w.on_set_text = [](MemoryDolphin& m) { m.active.clear(); }; },
       "/d/y",
       false,
       std::string(kFileManagerLostFocus),
       {"ctrl+l"}},
      {"the focus leaves the field before Return: no Return",
       [](MemoryDolphin& w, DolphinKeys&) { w.on_set_text = [](MemoryDolphin& m) { m.focused = {"view"}; }; },
       "/d/y",
       false,
       std::string(kFocusNotOnField),
       {"ctrl+l"}},
      {"the focus outside the window: no key at all",
       [](MemoryDolphin& w, DolphinKeys&) { w.focused = {"another-window"}; },
       "/d/y",
       false,
       std::string(kFocusOutsideDialog),
       {}},
      {"the window cannot be brought back: no key at all",
       [](MemoryDolphin& w, DolphinKeys&) { w.reactivation_refused = "not reactivated"; },
       "/d/y",
       false,
       "not reactivated",
       {}},
      {"the recorded tab no longer current is made current again",
       [](MemoryDolphin& w, DolphinKeys&) { w.also_focused.clear(), w.selectable.insert("tabs"); }, "/d/y",
       false, "", kAllKeys},
      {"a tab bar that does not switch",
       [](MemoryDolphin& w, DolphinKeys&) {
         // The tab bar offers Selection here but answers false. The next case takes the interface
         // away instead, and both must end in the same message with no key sent.
         w.also_focused.clear(), w.selectable.insert("tabs"), w.tab_bar_refuses = true;
       },
       "/d/y",
       false,
       std::string(kFileManagerTabNotRestored),
       {}},
      {"a tab bar without Selection",
       [](MemoryDolphin& w, DolphinKeys&) { w.also_focused.clear(); },
       "/d/y",
       false,
       std::string(kFileManagerTabNotRestored),
       {}},
      {"a tab out of its tab bar has closed",
       [](MemoryDolphin& w, DolphinKeys&) { w.also_focused.clear(), w.parents.clear(); },
       "/d/y",
       false,
       std::string(kFileManagerTabClosed),
       {}},
      {"a closed tab",
       [](MemoryDolphin& w, DolphinKeys&) { w.gone.insert("tab0"); },
       "/d/y",
       false,
       std::string(kFileManagerTabClosed),
       {}},
      {"arrival not confirmed: the bar is left open for the user",
       [](MemoryDolphin& w, DolphinKeys&) { w.refuses_navigation = true; },
       "/d/y",
       false,
       std::string(kFileManagerNotArrived),
       {"ctrl+l", "return", "ctrl+l"}},
      {"a keyboard failure forgets the session",
       [](MemoryDolphin&, DolphinKeys& k) { k.fails_on = "return"; },
       "/d/y",
       false,
       "Keyboard permission is unavailable: x",
       {"ctrl+l"},
       {},
       5s,
       true},
      {"any failure of the keyboard itself forgets the session, whatever it says",
       [](MemoryDolphin&, DolphinKeys& k) {
         k.fails_on = "return";
         k.failure = "Could not release the navigation key: x";
       },
       "/d/y",
       false,
       "Could not release the navigation key: x",
       {"ctrl+l"},
       {},
       5s,
       true},
      {"a name differing in case is never selected",
       none,
       "/d/y/B.TXT",
       true,
       file_manager_not_selected_text("B.TXT"),
       kAllKeys,
       {},
       400ms},
      {"the first row both selected and confirmed ends the search",
       [](MemoryDolphin& w, DolphinKeys&) {
         // Rows 0 and 1 now share the name b.txt. Row 0 accepts the selection but denies being
         // selected, so the search must go on to row 1 and stop there.
         w.names["r0"] = "b.txt";
         w.selected_answers[0] = false;
       },
       "/d/y/b.txt",
       true,
       "",
       kAllKeys,
       {"select view 0", "select view 1"}},
      {"an invalid item name is found after the folder is shown", none, "/d/y/\xff", true,
       std::string(kInvalidSelectionName), kAllKeys},
  };
  for (const Case& c : cases) {
    MemoryDolphin window;
    DolphinKeys keys(window);
    c.setup(window, keys);
    const FileManagerTarget target{"w", "old caption", 7, std::string("tab0"), "dolphin"};
    // With `select` the folder is the item's parent, "/d/y" for "/d/y/b.txt"; without it the path
    // itself is the folder.
    const std::string directory = *target_directory_of(c.path, c.select);
    const auto started = Clock::now();
    auto done = navigate_dolphin(started + c.deadline, window, keys, target, directory, c.path, c.select);
    EXPECT_EQ(done ? std::string() : done.error().message, c.error) << c.what;
    // Failing cases may not outlast their deadline by more than a small margin: the 200ms case has
    // to be back within 500ms.
    EXPECT_LT(Clock::now() - started, c.deadline + 300ms) << c.what;
    EXPECT_EQ(keys.sent, c.keys) << c.what;
    EXPECT_EQ(keys.dropped, c.dropped) << c.what;
    // Keeps the view's entries only; a "select tabs 0" from restoring the tab is left out of the
    // comparison.
    std::vector<std::string> on_view;
    for (const std::string& e : window.log)
      if (e.starts_with("select view")) on_view.push_back(e);
    EXPECT_EQ(on_view, c.selections) << c.what;
    // The window was raised under its current caption, never under the stale captured one.
    if (!window.log.empty()) {
      EXPECT_EQ(window.log.front(), "reactivate start") << c.what;
    }
    if (c.error.empty()) {
      EXPECT_EQ(window.folder, directory) << c.what;
    }
    // The folder goes in as it is, with no separator added, and only into the location field.
    for (const std::string& e : window.log)
      if (e.starts_with("set ")) {
        EXPECT_EQ(e, "set loc " + directory) << c.what;
      }
  }
}

// Without a recorded tab the window is driven only while it shows no more than one tab.
TEST(DolphinNavigationTest, UnrecordedTabOnlyWithASingleTab) {
  for (const bool second_tab : {false, true}) {
    MemoryDolphin window;
    // Added as a node only, which is enough for the snapshot to show two tabs. No key may then go
    // out, as the second expectation checks.
    if (second_tab) window.add("tab1", kRolePageTab, "", "other");
    DolphinKeys keys(window);
    const FileManagerTarget target{"w", "start", 7, std::nullopt, "dolphin"};
    auto done = navigate_dolphin(Clock::now() + 5s, window, keys, target, "/d/y", "/d/y", false);
    EXPECT_EQ(done ? std::string() : done.error().message,
              second_tab ? std::string(kFileManagerHiddenTab) : "");
    EXPECT_EQ(keys.sent, second_tab ? std::vector<std::string>{} : kAllKeys);
  }
}

// A view without the Selection interface: Dolphin itself is asked once, for the whole path, and the
// row must then report itself selected.
TEST(DolphinNavigationTest, ViewWithoutSelectionAsksDolphinItself) {
  for (const bool takes : {true, false}) {
    MemoryDolphin window;
    window.selectable.erase("view");
    DolphinKeys keys(window);
    std::vector<std::string> asked;
    const DolphinBusSelect bus = [&](const std::string& path) -> std::expected<void, DialogError> {
      asked.push_back(path);
      // has_state() answers SELECTED for any node from this set, so the row now reports itself
      // selected. In the other round the call succeeds just the same, and only the missing state
      // makes the route fail.
      if (takes) window.selected_tabs.insert("r1");
      return {};
    };
    const FileManagerTarget target{"w", "start", 7, std::string("tab0"), "dolphin"};
    // The short deadline keeps the failing round brief, since there the row never becomes
    // selected.
    auto done = navigate_dolphin(Clock::now() + 400ms, window, keys, target, "/d/y", "/d/y/b.txt", true, bus);
    EXPECT_EQ(done ? std::string() : done.error().message,
              takes ? "" : file_manager_not_selected_text("b.txt"));
    EXPECT_EQ(asked, std::vector<std::string>{"/d/y/b.txt"});
    // The same keys in both rounds: the location bar has been closed again even when the selection
    // fails.
    EXPECT_EQ(keys.sent, kAllKeys);
  }
}

// The cases above compare against the constants themselves and would accept a reworded message;
// the literals here pin the wording.
TEST(DolphinNavigationTest, Texts) {
  EXPECT_EQ(file_manager_not_selected_text("a b.txt"), "The original file manager could not select a b.txt.");
  EXPECT_EQ(kFileManagerNoLocationField, "The file manager location field is unavailable.");
  EXPECT_EQ(kFileManagerHiddenTab, "The original hidden tab can no longer be identified.");
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
