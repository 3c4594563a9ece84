/*
 * Checks how padding lengths are read from style sheet text, how a style is extracted from a
 * running executable, and when a window rectangle is returned as given. The reader cases work on
 * strings alone, while the extraction test starts child processes with spawn, passes their pid to
 * the extractor and ends them with stop. The extraction count and the environment variables belong
 * to the whole test process, so the order of steps inside each test matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/window_inspection/nautilus_list_geometry.hpp"

namespace vandrelle::desktop::atspi {
namespace {

TEST(NautilusStyle, CssReader) {
  struct Case {
    const char* css;
    std::optional<std::int32_t> want;
  };
  const char* sel = ".a .b";
  const Case cases[] = {
      {".a .b { padding: 12px; }", 12},
      {".a .b { padding: 0; }", std::nullopt},               // no unit ends the lookup
      {".a .b { padding: 0; padding: 5px }", std::nullopt},  // ... at once
      {".a .b { padding: 6px 12px; padding: 7px; }", 7},     // two lengths: absent, then a later one
      {".a .b { padding: 129px; }", std::nullopt},           // above 128
      {".a .b { padding: +3px; }", 3},
      {".a .b { padding: -3px; }", std::nullopt},
      {".x, .a .b ,.y { padding: 9px }", 9},                 // one piece of a selector list
      {".a  .b { padding: 9px }", std::nullopt},             // two spaces do not match one
      {"/* note */ .a .b { padding: 8px }", 8},              // comment before the selector
      {".a .b { /* c */ padding: 8px }", std::nullopt},      // comment inside the block stays
      {".a .b { padding: 1px } .a .b { padding: 2px }", 2},  // later rules overwrite
      {".a .b { margin: 1px }", std::nullopt},
      {".a .b { padding: 4px", 4},             // text after the last brace is a rule
      {".a .b padding: 4px }", std::nullopt},  // no "{": skipped
  };
  for (const auto& c : cases) EXPECT_EQ(find_css_property(c.css, sel, "padding"), c.want) << c.css;

  auto style = parse_nautilus_list_style(
      ".nautilus-list-view columnview { padding-left: 12px } .nautilus-list-view columnview > listview "
      "{ padding-top: 6px }");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->column_view_padding_left, 12);
  EXPECT_EQ(style->cell_padding, std::nullopt);
  // Without the listview rule the whole style is refused, whereas the absent cell padding above
  // only left its own field empty.
  EXPECT_FALSE(parse_nautilus_list_style(".nautilus-list-view columnview { padding-left: 12px }"));
  EXPECT_FALSE(parse_nautilus_list_style("\xff\xfe"));
}

// Returns as soon as the fork is done, which may be before the child runs the new program. A child
// whose execl fails leaves through _exit, so it neither returns into the test runner nor flushes
// output buffers copied from the parent.
pid_t spawn(const char* path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(path, path, nullptr);
    ::_exit(127);
  }
  return pid;
}
// The fixture never ends by itself, so it is killed; waitpid then reaps it, leaving no zombie
// behind.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(NautilusStyle, ExtractsFromTheRunningExecutableOnceAndSkipsOtherNames) {
  pid_t other = spawn(OTHER_FIXTURE);
  // Gives the child time to get past execl; until then its /proc entry still names this test
  // binary.
  usleep(100000);
  EXPECT_FALSE(extract_nautilus_style(static_cast<std::uint64_t>(other)));
  stop(other);
  EXPECT_EQ(nautilus_extractions_run(), 0) << "a program not named nautilus is never extracted";

  // A library path of ours does not reach (or disturb) the extraction program.
  setenv("LD_LIBRARY_PATH", "/nonexistent-libs", 1);
  pid_t pid = spawn(NAUTILUS_FIXTURE);
  usleep(100000);
  auto style = extract_nautilus_style(static_cast<std::uint64_t>(pid));
  ASSERT_TRUE(style);
  EXPECT_EQ(*style, (NautilusListStyle{4, 2, 12, 6}));
  EXPECT_EQ(nautilus_extractions_run(), 1);
  EXPECT_EQ(extract_nautilus_style(static_cast<std::uint64_t>(pid)), style);
  EXPECT_EQ(nautilus_extractions_run(), 1) << "the second call is answered from the cache";
  stop(pid);
  unsetenv("LD_LIBRARY_PATH");
}

TEST(NautilusStyle, OutsideGnomeWaylandTheRectangleIsUnchanged) {
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
  // There is no bus behind this connection, so both answers have to come from the session
  // variables and the object path.
  Connection none(nullptr);
  ScreenRect r{1, 2, 3, 4};
  auto got = nautilus_geometry_request(none, CapturedWindow{},
                                       AccessibleRef{":1.1", "/org/gnome/Nautilus/a11y/1"}, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r);
  // Now the session qualifies, and the object path outside /org/gnome/Nautilus is what leaves the
  // rectangle alone.
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  got = nautilus_geometry_request(none, CapturedWindow{}, AccessibleRef{":1.1", "/org/other/1"}, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r);
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace vandrelle::desktop::atspi
