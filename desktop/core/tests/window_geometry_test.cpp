/*
 * Checks the geometry file from text to disk: which texts are accepted, how single members are
 * limited and rounded, the exact text written, and how locked updates merge into an existing file.
 * The first tests work on strings through parse_window_geometry_text and window_geometry_json. The
 * later ones use a fresh temporary folder and compare each returned file with a new parse of what
 * is on disk. Steps inside the update tests build on the file the previous step left, so their
 * order matters.
 */
#include "desktop/core/window_geometry.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop {
namespace {

std::string wrap_normal(std::string_view member) {
  return "{\"version\":1,\"main\":{\"normal\":{" + std::string(member) + "}}}";
}

// Answers none for an unusable file, a missing "main" and a missing "normal" alike, so a failed
// expectation on it does not tell which of the three happened.
std::optional<SavedRect> normal_of(std::string_view text) {
  auto f = parse_window_geometry_text(text);
  if (!f || !f->main) return std::nullopt;
  return f->main->normal;
}

TEST(WindowGeometryTest, VersionDecidesWhetherAnythingIsSaved) {
  struct Case {
    std::string text;
    bool usable;
  };
  // Version 1.0 is refused although it equals 1, because the number must be written as an integer.
  // The \xff case fails as a whole file: UTF-8 is checked before parsing, so the bad byte is not
  // merely dropped with its member. Unknown members such as "other" do no harm.
  const Case cases[] = {
      {R"({"version":1})", true},
      {R"({"version":1.0})", false},
      {R"({"version":"1"})", false},
      {R"({"version":2})", false},
      {R"({})", false},
      {R"([{"version":1}])", false},
      {"{\"version\":1,\"main\":{\"normal\":{\"x\":\"\xff\"}}}", false},
      {R"({"version":1} x)", false},
      {"not json", false},
      {R"({"version":1,"other":[1,2]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_geometry_text(c.text).has_value(), c.usable) << c.text;
}

TEST(WindowGeometryTest, MemberRangesAndRounding) {
  struct Case {
    std::string member;
    std::optional<double> x, width;
  };
  // Limits apply to the value as written and rounding comes after: 1000000.4 is refused although
  // it would round to 1000000, and 0.3 passes as positive and becomes 0. Halves round away from
  // zero, so -2.5 gives -3 and -0.5 gives -1.
  const Case cases[] = {
      {R"("x":1000000)", 1000000.0, {}},
      {R"("x":1000000.4)", {}, {}},
      {R"("x":-2.5)", -3.0, {}},
      {R"("x":-0.5)", -1.0, {}},
      {R"("x":"5")", {}, {}},
      {R"("width":0,"x":1)", 1.0, {}},
      {R"("width":-5,"x":1)", 1.0, {}},
      {R"("width":0.3)", {}, 0.0},
      {R"("width":100000)", {}, 100000.0},
      {R"("width":100000.2,"x":1)", 1.0, {}},
  };
  for (const auto& c : cases) {
    // The added height keeps the rectangle present. Without it a case whose only member is
    // dropped, such as "x":"5", would leave an empty rectangle, which reads as none.
    auto r = normal_of(wrap_normal(c.member + R"(,"height":7)"));
    ASSERT_TRUE(r) << c.member;
    EXPECT_EQ(r->x, c.x) << c.member;
    EXPECT_EQ(r->width, c.width) << c.member;
  }
  // Scale 0 is dropped, 1.25 kept unrounded; a monitor with nothing usable is absent, and so is
  // a rectangle holding only that.
  auto r = normal_of(wrap_normal(R"("monitor":{"scaleFactor":0,"name":"HDMI-1"})"));
  ASSERT_TRUE(r && r->monitor);
  EXPECT_EQ(r->monitor->scale_factor, std::nullopt);
  // The x origin is the lowest value an int32 holds and is kept. The width is one above the uint32
  // maximum of 4294967295 and is dropped without taking the monitor along.
  r = normal_of(
      wrap_normal(R"("monitor":{"scaleFactor":1.25,"workAreaX":-2147483648,"workAreaWidth":4294967296})"));
  ASSERT_TRUE(r && r->monitor);
  EXPECT_EQ(r->monitor->scale_factor, 1.25);
  EXPECT_EQ(r->monitor->work_area_x, INT32_MIN);
  EXPECT_EQ(r->monitor->work_area_width, std::nullopt);
  EXPECT_FALSE(normal_of(wrap_normal(R"("monitor":{})")));
  EXPECT_FALSE(normal_of(wrap_normal("")));
  // Unlike a rectangle, an empty "main" object stays present. The mode text is kept as written,
  // trailing space included; interpreting it is left to mode_is_compact.
  auto empty_main =
      parse_window_geometry_text(R"({"version":1,"main":{},"contextSearch":{"mode":"Compact "}})");
  ASSERT_TRUE(empty_main && empty_main->main && empty_main->context_search);
  EXPECT_EQ(*empty_main->main, MainWindowGeometry{});
  EXPECT_EQ(empty_main->context_search->mode, "Compact ");
}

TEST(WindowGeometryTest, WriterTextIsExactAndReadsBack) {
  EXPECT_EQ(window_geometry_json(WindowGeometryFile{1, {}, {}}), "{\n  \"version\": 1\n}\n");
  WindowGeometryFile f;
  f.version = 1;
  SavedMonitor m{"DP-1", 0, 24, 1600, 976, 1.0};
  f.main = MainWindowGeometry{SavedRect{m, 10.0, -3.0, 1200.0, 800.0}, false};
  // The absent compact size must leave no key at all, and the full size without a height must
  // write just its width.
  f.context_search = ContextWindowGeometry{"full", SavedPosition{std::nullopt, 5.0, 6.0}, std::nullopt,
                                           SavedSize{1240.0, std::nullopt}};
  const std::string expected = R"({
  "version": 1,
  "main": {
    "normal": {
      "monitor": {
        "name": "DP-1",
        "workAreaX": 0,
        "workAreaY": 24,
        "workAreaWidth": 1600,
        "workAreaHeight": 976,
        "scaleFactor": 1.0
      },
      "x": 10.0,
      "y": -3.0,
      "width": 1200.0,
      "height": 800.0
    },
    "maximized": false
  },
  "contextSearch": {
    "mode": "full",
    "position": {
      "x": 5.0,
      "y": 6.0
    },
    "full": {
      "width": 1240.0
    }
  }
}
)";
  EXPECT_EQ(window_geometry_json(f), expected);
  // Equality holds because the coordinates and sizes are whole and within the limits; a value such
  // as 10.4 would come back rounded.
  EXPECT_EQ(parse_window_geometry_text(expected), f);
}

TEST(WindowGeometryTest, LockedUpdatesMergeIntoTheFile) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "cfg" / "window-geometry.json";
  const auto lock = window_geometry_lock_path(path);
  EXPECT_EQ(lock.filename(), "window-geometry.lock");

  // An unusable file counts as empty and is replaced by the first update.
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // update reads it.
  std::ofstream(path) << R"({"version":1.0,"main":{"maximized":true}})";
  const SavedMonitor mon{"HDMI-1", 0, 0, 1920, 1080, 1.0};
  // Maximised with nothing stored: "normal" holds only the monitor.
  auto r = update_main_geometry(path, lock, {MainWindowGeometry{std::nullopt, true}, mon});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->main && r->main->normal);
  EXPECT_EQ(*r->main->normal, (SavedRect{mon, {}, {}, {}, {}}));
  // What an update returns must equal what a fresh parse finds, so callers can keep the returned
  // value instead of reading again.
  EXPECT_EQ(parse_window_geometry(path), *r);

  r = update_main_geometry(path, lock,
                           {MainWindowGeometry{SavedRect{mon, 1.0, 2.0, 300.0, 400.0}, false}, mon});
  ASSERT_TRUE(r);
  // Maximised again on another monitor: the rectangle stays, its monitor follows.
  const SavedMonitor other{"DP-2", 1920, 0, 1280, 1024, 1.25};
  r = update_main_geometry(path, lock, {MainWindowGeometry{std::nullopt, true}, other});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->main->normal, (SavedRect{other, 1.0, 2.0, 300.0, 400.0}));

  // One update per layout: the second replaces the shared position and the mode, but the compact
  // size from the first must survive it.
  r = update_context_geometry(path, lock, SavedPosition{mon, 7.0, 8.0}, SavedSize{560.0, 720.0}, false);
  ASSERT_TRUE(r);
  r = update_context_geometry(path, lock, SavedPosition{mon, 9.0, 9.0}, SavedSize{1240.0, 820.0}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->context_search->compact, (SavedSize{560.0, 720.0}));
  EXPECT_EQ(r->context_search->mode, "full");
  r = write_layout_mode(path, lock, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->context_search->mode, "compact");
  EXPECT_EQ(r->context_search->position, (SavedPosition{mon, 9.0, 9.0}));
  EXPECT_TRUE(r->main->maximized.value_or(false));
  EXPECT_EQ(parse_window_geometry(path), *r);

  // The legacy creation writes nothing over an existing file.
  auto legacy = create_geometry_from_legacy(path, lock, SavedSize{1.0, 1.0}, std::nullopt);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);
  // Creation from legacy sizes happens only once the file is gone. The result then has sizes but
  // no mode.
  std::filesystem::remove(path);
  legacy = create_geometry_from_legacy(path, lock, SavedSize{500.0, 600.0}, std::nullopt);
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_EQ(**legacy,
            (WindowGeometryFile{1, {}, ContextWindowGeometry{{}, {}, SavedSize{500.0, 600.0}, {}}}));

  // Owner-only lock, no temporary file left behind.
  struct stat st {};
  // The lock file stays in place after the updates, so its permissions can still be checked here.
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

TEST(WindowGeometryTest, FailuresLeaveTheFileAlone) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "window-geometry.json";
  const auto lock = window_geometry_lock_path(path);
  ASSERT_TRUE(write_layout_mode(path, lock, true));
  const std::string before = window_geometry_json(*parse_window_geometry(path));
  // A lock planted as a link is not followed (and so fails the update), even for root.
  std::filesystem::remove(lock);
  // The link target does not exist. An open that followed the link with O_CREAT would create it,
  // which the check for "elsewhere" below would catch.
  std::filesystem::create_symlink(dir.path() / "elsewhere", lock);
  auto r = write_layout_mode(path, lock, false);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 makes this a prefix test; the system's error text after
  // the colon is left open.
  EXPECT_EQ(r.error().message.rfind("Failed to open geometry lock file " + lock.string() + ": ", 0), 0u)
      << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  EXPECT_EQ(window_geometry_json(*parse_window_geometry(path)), before);
}

// A bare file name has an empty parent path, so there is no folder to put the temporary file in,
// and the call is refused before anything is created.
TEST(WindowGeometryTest, WriterRefusesPathWithoutFolder) {
  auto r = write_window_geometry_json("window-geometry.json", WindowGeometryFile{1, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "window geometry path has no parent");
}

}  // namespace
}  // namespace vandrelle::desktop
