#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"

#include <gtest/gtest.h>

#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/original_capture.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

// The folder shown and the item selected for a picked path, before anything is asked of a window.
TEST(OriginalNavigationTest, FolderAndItemOfAPickedPath) {
  struct Case {
    std::string path;
    bool select;
    std::string directory;  // or the failure text
    std::string item;       // or the failure text; only for `select`
  } cases[] = {
      {"/home/u/a.txt", true, "/home/u", "a.txt"},
      {"/a.txt", true, "/", "a.txt"},
      {"/", true, std::string(kNoParentDirectory), std::string(kInvalidSelectionName)},
      {"/home/u", false, "/home/u", ""},
      {"/", false, "/", ""},
      {"/home/\xff/a.txt", true, std::string(kNoParentDirectory), "a.txt"},
      {"/home/u/\xff.txt", true, "/home/u", std::string(kInvalidSelectionName)},
      {"/home/u/Ünïcode name.txt", true, "/home/u", "Ünïcode name.txt"},
  };
  for (const Case& c : cases) {
    auto directory = target_directory_of(c.path, c.select);
    EXPECT_EQ(directory ? *directory : directory.error().message, c.directory) << c.path;
    if (!c.select) continue;
    auto item = selection_item_name(c.path);
    EXPECT_EQ(item ? *item : item.error().message, c.item) << c.path;
  }
}

// Rows of a table carry their size and date after ". "; other lists name the file in their first cell.
TEST(OriginalNavigationTest, RowLabelsAndActionIndices) {
  EXPECT_EQ(files_row_label(55, "report.txt. 12 kB. Yesterday", std::nullopt), "report.txt");
  EXPECT_EQ(files_row_label(55, "a. b.txt. 1 kB", "ignored"), "a");
  EXPECT_EQ(files_row_label(55, "plain", std::nullopt), "plain");
  EXPECT_EQ(files_row_label(31, "row", std::string("a.txt")), "a.txt");
  EXPECT_EQ(files_row_label(31, "report.txt. 12 kB", std::nullopt), "report.txt. 12 kB");
  EXPECT_EQ(files_row_label(66, "row", std::string("")), "");
  for (const auto& [reported, tried] :
       {std::pair{-1, 3}, {0, 3}, {2, 3}, {3, 3}, {7, 7}, {128, 128}, {5000, 128}})
    EXPECT_EQ(named_action_indices(reported), tried) << reported;
  EXPECT_EQ(files_missing_action_text("click"), "Files did not expose the click action.");
  EXPECT_EQ(files_not_selected_text("a.txt"), "Files could not select a.txt in the original tab.");
}

// A path that is no local absolute path or file URI is refused before any window is looked for.
TEST(OriginalNavigationTest, InvalidPathsAreRefusedFirst) {
  const FileManagerTarget target{":1.9\n/org/a11y/atspi/accessible/1", "Files", 1, std::nullopt, "nautilus"};
  for (const char* path : {"", "relative/a.txt", "file://host/a", "//net/a", "file:///a?b", "/a\x01b"}) {
    auto shown = navigate_original_file_manager(target, path, false);
    ASSERT_FALSE(shown.has_value()) << path;
    EXPECT_EQ(shown.error().message, kInvalidLocalPath) << path;
  }
}

// Only a capture that recorded a GNOME Files or Dolphin window is driven; the rest keep the
// caller's route, and a failure reaches the page behind the prefix the page strips.
TEST(OriginalNavigationTest, ItemActionsTakeOnlyARecordedFilesWindow) {
  const FileManagerTarget files{":1.9\n/org/a11y/atspi/accessible/1", "Files", 1, std::nullopt, "nautilus"};
  FileManagerTarget dolphin = files, other = files;
  dolphin.application_id = "dolphin";
  other.application_id = "Nautilus";
  const ContextTarget passed_over[] = {std::monostate{}, FileDialogContextTarget{3},
                                       FileManagerContextTarget{std::nullopt, FileManagerKind::nautilus},
                                       FileManagerContextTarget{std::nullopt, FileManagerKind::dolphin},
                                       FileManagerContextTarget{other, FileManagerKind::other}};
  for (const ContextTarget& target : passed_over) {
    auto shown = show_in_original_file_manager(ContextCapture{{}, target}, "/tmp", false);
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    EXPECT_FALSE(*shown) << target.index();
  }
  for (const FileManagerTarget& driven : {files, dolphin}) {
    auto failed = show_in_original_file_manager(
        ContextCapture{{}, FileManagerContextTarget{driven, FileManagerKind::other}}, "relative", false);
    ASSERT_FALSE(failed.has_value()) << driven.application_id;
    EXPECT_EQ(failed.error().message, "CONTEXT_TARGET_FAILED: Invalid local file manager path")
        << driven.application_id;
  }
}

// The tab a context came from: the selected one, or for Dolphin (Qt 5) the focused one; for GNOME
// Files, which may mark none, the one named like the window; a lone tab; never a guess among several.
TEST(OriginalCaptureTest, CurrentTabOfTheWindow) {
  const WalkedTab a{"a", "Docs", false}, b{"b", "Music", false}, a_sel{"a", "Docs", true},
      b_sel{"b", "Music", true}, b_docs{"b", "Docs", false}, a_foc{"a", "Docs", false, true},
      b_foc{"b", "Music", false, true};
  struct Case {
    const char* label;
    std::vector<WalkedTab> tabs;
    std::string window_name;
    bool nautilus;
    std::string expect;  // the tab's node, "-" for none, or the failure text
  } cases[] = {
      {"no tabs", {}, "Docs", true, "-"},
      {"one selected", {a, b_sel}, "Docs", true, "b"},
      {"two selected", {a_sel, b_sel}, "Docs", true, std::string(kFileManagerTabAmbiguous)},
      {"files: named like the window", {a, b}, "Music", true, "b"},
      {"files: two named like it", {a, b_docs}, "Docs", true, std::string(kFileManagerTabAmbiguous)},
      {"files: none named like it", {a, b}, "Videos", true, std::string(kFileManagerTabAmbiguous)},
      {"files: empty window name", {a, b}, "", true, std::string(kFileManagerTabAmbiguous)},
      {"dolphin: no name fallback", {a, b}, "Music", false, std::string(kFileManagerTabAmbiguous)},
      {"a lone unselected tab", {a}, "Videos", false, "a"},
      {"dolphin qt5: the focused tab", {a, b_foc}, "Docs", false, "b"},
      {"dolphin: one selected, one focused",
       {a_sel, b_foc},
       "Docs",
       false,
       std::string(kFileManagerTabAmbiguous)},
      {"dolphin: two focused", {a_foc, b_foc}, "Docs", false, std::string(kFileManagerTabAmbiguous)},
      {"files: focused does not count", {a_foc, b}, "Music", true, "b"},
      {"files: focused beside selected", {a_foc, b_sel}, "Docs", true, "b"},
  };
  for (const Case& c : cases) {
    auto tab = current_file_manager_tab(c.tabs, c.window_name, c.nautilus);
    EXPECT_EQ(tab ? tab->value_or("-") : tab.error().message, c.expect) << c.label;
  }
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
