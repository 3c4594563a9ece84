// The GTK 4 GNOME Files route's decisions over a window held in memory: how the location entry is
// opened, when Return goes out and when it is held back, what counts as arrived, and which row is
// selected.
#include "desktop/context_dialog/linux/file_manager/nautilus/files_entry_navigation.hpp"

#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/context_dialog/tests/memory_window.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

using namespace std::chrono_literals;

// Runs navigate_files_by_entry against a fake window and a fake keyboard that share state.
// FilesKeys holds a reference to MemoryFiles, so a Return it receives changes the folder, entry
// and focus that the route next reads through DialogAccess. Each case builds a fresh pair, lets
// its setup alter the window, runs the route once and compares the error, the keys sent and the
// window's log. Keys and window calls are recorded in separate lists, so their order relative to
// each other is not checked.
constexpr std::uint32_t kRoleFrame = 23, kRoleFiller = 26;

// A GTK 4 GNOME Files window as the route sees it: "w" the window, "entry" the location entry in
// "box" beside its close button "close", the icon view "grid" (rows g0.. whose cell is named after
// the file) and the list view "columns" (its rows l0.. in "rows", the name one level further down).
// GTK 4 names nodes after widget classes ("AdwTab" per tab). `folder` is where the window is.
struct MemoryFiles final : DialogAccess {
  std::string window_ = "w";
  std::vector<DialogNode> nodes;
  // The "columns" node itself offers no selection; only its child "rows" does, so the route has to
  // look below the list view to select there.
  std::set<std::string> active{"w"}, focused{"grid"}, selectable{"grid", "rows"};
  std::map<std::string, std::vector<std::string>> kids;
  // The names answer name() calls, while snapshot() returns those stored in nodes; a caption
  // changed in one place does not change in the other.
  std::map<std::string, std::string> names, texts;
  std::string folder = "/d/start";
  bool offers_enter_location = true, entry_open = false, refuses_navigation = false;
  int completion_takes = 0;  // Returns the completion list takes before the entry does
  // Runs right after the entry's text is written, so a case can take away focus or activity in the
  // gap before Return.
  std::function<void(MemoryFiles&)> on_set_text;
  std::vector<std::string> log;

  MemoryFiles() {
    add("w", kRoleFrame, "start");
    add("tab0", kRoleFiller, "AdwTab");
    add("box", kRoleFiller);
    add("entry", kRoleText, "NautilusLocationEntry");
    add("close", kRolePushButton, "GtkImage");
    add("grid", kRoleTable, "GtkGridView");
    add("columns", kRoleTreeTable, "GtkColumnView");
    // The row g1 leads to gc1, "b.txt", hence index 1 in the grid. In the list view l0 leads to
    // lc0, whose name is only a widget class, and then to ln0, "c.txt"; a search that stopped at
    // the cell would miss the file.
    kids = {{"box", {"entry", "close"}}, {"grid", {"g0", "g1"}}, {"g0", {"gc0"}},          {"g1", {"gc1"}},
            {"columns", {"rows"}},       {"rows", {"l0"}},       {"l0", {"lc0", "lsize"}}, {"lc0", {"ln0"}}};
    names = {
        {"w", "start"}, {"gc0", "sub"}, {"gc1", "b.txt"}, {"lc0", "GtkColumnViewCell"}, {"ln0", "c.txt"}};
  }
  // Adds to the flat snapshot only. A node that must be reached through children() or name() also
  // needs an entry in kids or names.
  void add(std::string node, std::uint32_t role, std::string name = "") {
    nodes.push_back({std::move(node), "", std::move(name), role});
  }
  // Shown as GNOME Files shows it: the current folder once the entry opens, else what was written.
  void open_entry() {
    // Filled only on opening, so Ctrl+L in an entry that is already open keeps the text written
    // there. Opening it again after Return shows the folder the window really reached.
    if (!entry_open) texts["entry"] = folder;
    entry_open = true;
    focused = {"entry"};
  }

  const std::string& window() const override { return window_; }
  std::expected<std::vector<DialogNode>, DialogError> snapshot(Deadline) override { return nodes; }
  bool has_state(const std::string& node, std::uint32_t state) override {
    if (state == kStateActive) return active.contains(node);
    return state == kStateFocused && focused.contains(node);
  }
  bool is_gone(const std::string&) override { return false; }
  std::optional<std::vector<std::string>> interfaces(const std::string& node) override {
    std::vector<std::string> out{"org.a11y.atspi.Accessible"};
    if (node == "entry") out.emplace_back(kEditableTextInterface);
    if (selectable.contains(node)) out.emplace_back(kSelectionInterface);
    return out;
  }
  std::vector<std::string> children(const std::string& node) override { return kids[node]; }
  std::string name(const std::string& node) override { return names[node]; }
  void grab_focus(const std::string&) override {}
  void do_first_action(const std::string&) override {}
  // False means the node has no such action, which is what sends the route to Ctrl+L when
  // offers_enter_location is off. Closing the entry leaves the folder as it was.
  bool do_named_action(const std::string& node, std::string_view action) override {
    if (node == "w" && action == kFilesEnterLocation && offers_enter_location) {
      log.push_back("enter-location");
      open_entry();
      return true;
    }
    if (node == "close" && action == "click") {
      log.push_back("close");
      entry_open = false;
      focused = {"grid"};
      return true;
    }
    return false;
  }
  // Only logs the call; is_child_selected then always agrees, so these cases check which row is
  // chosen and not a selection that fails to take hold.
  std::expected<bool, DialogError> select_child(const std::string& list, int index) override {
    log.push_back("select " + list + " " + std::to_string(index));
    return true;
  }
  std::expected<bool, DialogError> is_child_selected(const std::string&, int) override { return true; }
  // Only the entry has a known parent. From that box the close button can be found among the
  // children.
  std::expected<std::optional<std::string>, DialogError> parent(const std::string& node) override {
    if (node == "entry") return std::optional<std::string>("box");
    return std::optional<std::string>();
  }
  std::expected<int, DialogError> index_in_parent(const std::string&) override { return 0; }
  std::expected<std::string, DialogError> text(const std::string& node) override { return texts[node]; }
  // The order matters: the text is stored before the hook runs, so the hook sees a window whose
  // entry is already filled in.
  bool set_text_contents(const std::string& node, const std::string& text) override {
    log.push_back("set " + node + " " + text);
    texts[node] = text;
    if (on_set_text) on_set_text(*this);
    return true;
  }
  std::expected<void, DialogError> reactivate(const CapturedFileDialog& dialog) override {
    log.push_back("reactivate " + dialog.title);
    return {};
  }
  // Judges the window as it is at the moment of the call, so a focus change made by on_set_text is
  // noticed before the next key.
  std::expected<void, DialogError> keys_may_go(const std::optional<std::string>& field) override {
    return testing::memory_keys_may_go(nodes, active.contains("w"), focused, field);
  }
  // Sleeps one real millisecond whatever was asked. Polling stays quick, but the deadline still
  // runs on the real clock.
  void pause(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
};

// Ctrl+L opens the entry; Return in the entry goes to the folder written there, unless the
// completion list takes it.
struct FilesKeys final : KeyInput {
  MemoryFiles& window;
  std::vector<std::string> sent;
  bool dropped = false;
  explicit FilesKeys(MemoryFiles& w) : window(w) {}

  // The chord must hold at least one key, as its first element is read unchecked. Return with the
  // focus outside the entry is recorded and changes nothing.
  std::expected<void, DialogError> press(std::span<const std::uint32_t> chord) override {
    const std::string key = chord.size() == 2 && chord[1] == 0x6c ? "ctrl+l"
                            : chord[0] == 0xff0d                  ? "return"
                                                                  : "other";
    sent.push_back(key);
    if (key == "ctrl+l") window.open_entry();
    if (key == "return" && window.focused.contains("entry")) {
      // The completion list swallows this Return: the entry stays open and focused, so another
      // Return can follow.
      if (window.completion_takes > 0) {
        --window.completion_takes;
        return {};
      }
      // A refused location still closes the entry and moves the focus to the grid. The closed
      // entry is therefore no proof of arrival; only the folder tells.
      if (!window.refuses_navigation) window.folder = window.texts["entry"];
      window.entry_open = false;
      window.focused = {"grid"};
    }
    return {};
  }
  // Recorded so that typing shows up: no case expects a "type" key, so a route that typed the path
  // instead of setting the entry's text would fail.
  std::expected<void, DialogError> type(std::string_view text) override {
    sent.push_back("type " + std::string(text));
    return {};
  }
  void drop_session() override { dropped = true; }
};

TEST(FilesEntryNavigationTest, EntryReturnArrivalAndSelection) {
  struct Case {
    const char* what;
    std::function<void(MemoryFiles&)> setup;
    std::string directory;
    std::optional<std::string> item;
    std::string error;  // empty: success
    // The complete sequence, compared exactly; an extra Return fails the case just as a missing
    // one does.
    std::vector<std::string> keys;
    std::string selection = "";  // the one SelectChild call expected
    // Real time passes here, so the cases that wait for something that never comes get 300 or 400
    // ms instead.
    std::chrono::milliseconds deadline = 5s;
  };
  const auto none = [](MemoryFiles&) {};
  const std::vector<std::string> one_return{"return"};
  // Without the window's own action the keys are Ctrl+L, Return, Ctrl+L: the second Ctrl+L reopens
  // the entry to read back where the window is. With the action, the same reading needs no key.
  // "B.TXT" fails although "b.txt" is listed, because names are compared by case, and the one
  // Return shows that the folder had been opened by then.
  const Case cases[] = {
      {"a folder is shown through the window's own action and Return", none, "/d/y", std::nullopt, "",
       one_return},
      {"an item in the icon view is selected by its cell's name", none, "/d/y", "b.txt", "", one_return,
       "select grid 1"},
      {"an item in the list view is selected by the name under its cell", none, "/d/y", "c.txt", "",
       one_return, "select rows 0"},
      {"a window already there gets no Return",
       [](MemoryFiles& w) { w.folder = "/d/y"; },
       "/d/y",
       std::nullopt,
       "",
       {}},
      {"the home folder written as ~ counts as the folder",
       [](MemoryFiles& w) { w.folder = std::string("~"); },
       std::getenv("HOME") ? std::getenv("HOME") : "/",
       std::nullopt,
       "",
       {}},
      {"without the action Ctrl+L opens the entry",
       [](MemoryFiles& w) { w.offers_enter_location = false; },
       "/d/y",
       std::nullopt,
       "",
       {"ctrl+l", "return", "ctrl+l"}},
      {"the completion list takes the first Return",
       [](MemoryFiles& w) { w.completion_takes = 1; },
       "/d/y",
       std::nullopt,
       "",
       {"return", "return"}},
      {"an entry that never takes Return is left after three",
       [](MemoryFiles& w) { w.completion_takes = 5; },
       "/d/y",
       std::nullopt,
       std::string(kNautilusNotArrived),
       {"return", "return", "return"},
       "",
       400ms},
      {"a location the window refuses is not taken for arrived",
       [](MemoryFiles& w) { w.refuses_navigation = true; }, "/d/y", std::nullopt,
       std::string(kNautilusNotArrived), one_return, "", 400ms},
      {"several tabs: the window is not touched",
       [](MemoryFiles& w) { w.add("tab1", kRoleFiller, "AdwTab"); },
       "/d/y",
       std::nullopt,
       std::string(kFilesSeveralTabs),
       {}},
      {"the window loses focus while the folder goes in: no Return",
       [](MemoryFiles& w) { w.on_set_text = [](MemoryFiles& m) { m.active.clear(); }; },
       "/d/y",
       std::nullopt,
       std::string(kFileManagerLostFocus),
       {}},
      {"the focus leaves the entry before Return: no Return",
       [](MemoryFiles& w) { w.on_set_text = [](MemoryFiles& m) { m.focused = {"grid"}; }; },
       "/d/y",
       std::nullopt,
       std::string(kFocusNotOnField),
       {}},
      {"an item the view does not list", none, "/d/y", "B.TXT", files_not_selected_text("B.TXT"), one_return,
       "", 300ms},
  };
  for (const Case& c : cases) {
    MemoryFiles window;
    FilesKeys keys(window);
    c.setup(window);
    // The caption is out of date on purpose: the window is now called "start", and the log must
    // show that name in the reactivate call.
    const FileManagerTarget target{"w", "old caption", 7, std::nullopt, "nautilus"};
    auto done = navigate_files_by_entry(Clock::now() + c.deadline, window, keys, target, c.directory, c.item);
    EXPECT_EQ(done ? std::string() : done.error().message, c.error) << c.what;
    EXPECT_EQ(keys.sent, c.keys) << c.what;
    EXPECT_FALSE(keys.dropped) << c.what;
    std::vector<std::string> selections;
    for (const std::string& e : window.log)
      if (e.starts_with("select ")) selections.push_back(e);
    EXPECT_EQ(selections,
              c.selection.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.selection})
        << c.what;
    // Raised under its current caption; the folder written only into the entry, as it is.
    EXPECT_EQ(window.log.front(), "reactivate start") << c.what;
    // A run that writes nothing passes this loop; a write to another node or a changed path, such
    // as one with an added slash, does not.
    for (const std::string& e : window.log)
      if (e.starts_with("set ")) {
        EXPECT_EQ(e, "set entry " + c.directory) << c.what;
      }
    if (c.error.empty()) {
      EXPECT_FALSE(window.entry_open) << c.what << ": the entry is closed again";
    }
  }
}

TEST(FilesEntryNavigationTest, TabsAreCountedByTheirWidgetName) {
  // "AdwTabBar" starts with the wanted name but is not a tab, so three nodes give two. A prefix
  // match would count three and make a window with one tab look like several.
  const std::vector<DialogNode> nodes{
      {"a", "", "AdwTab", 26}, {"b", "", "AdwTabBar", 26}, {"c", "", "AdwTab", 26}};
  EXPECT_EQ(files_tab_count(nodes), 2u);
  EXPECT_EQ(files_tab_count({}), 0u);
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
