#include "core/com/clipboard/clipboard_helper.hpp"

#include <gtest/gtest.h>

namespace vandrelle::com::clipboard {
namespace {

TEST(ClipboardHelper, PayloadsAndOperation) {
  const auto copy = helper_payload({"file:///tmp/a.txt", "file:///tmp/b.txt"}, false);
  EXPECT_EQ(copy.uri_list, "file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n");
  EXPECT_EQ(copy.gnome, "copy\nfile:///tmp/a.txt\nfile:///tmp/b.txt");
  EXPECT_EQ(copy.kde_marker, "0");
  EXPECT_EQ(helper_payload({"file:///x"}, true).gnome, "cut\nfile:///x");
  const std::pair<std::optional<std::string_view>, bool> ops[] = {
      {"2", true},  {"+2", true},          {"02", true}, {"3", false}, {"-2", false},
      {"x", false}, {std::nullopt, false}, {"", false},  {"+", false}, {"4294967298", false},
  };
  for (const auto& [arg, cut] : ops) EXPECT_EQ(helper_operation_is_cut(arg), cut) << arg.value_or("(none)");
}

TEST(ClipboardHelper, StatusLines) {
  EXPECT_TRUE(parse_helper_status("  VANDRELLE_CLIPBOARD_READY  "));
  EXPECT_EQ(parse_helper_status("VANDRELLE_CLIPBOARD_ERROR:   no seat  ").error(), "no seat");
  EXPECT_EQ(parse_helper_status("VANDRELLE_CLIPBOARD_ERROR:").error(), "");
  EXPECT_EQ(parse_helper_status("hello").error(), "Unexpected clipboard helper output: hello");
  EXPECT_EQ(parse_helper_status(std::nullopt).error(), "Clipboard helper exited without reporting status");
}

TEST(ClipboardHelper, RealUserEnvironment) {
  ::setenv("VANDRELLE_REAL_ENV_WAYLAND_DISPLAY", "wayland-7", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(real_user_env_var("WAYLAND_DISPLAY"), "wayland-7");
  ::setenv("VANDRELLE_REAL_ENV_WAYLAND_DISPLAY", "", 1);
  EXPECT_EQ(real_user_env_var("WAYLAND_DISPLAY"), "wayland-0");
  EXPECT_TRUE(is_user_wayland_session());
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("VANDRELLE_REAL_ENV_WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "Wayland", 1);
  EXPECT_TRUE(is_user_wayland_session());
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(is_user_wayland_session());
  ::unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
}  // namespace vandrelle::com::clipboard
