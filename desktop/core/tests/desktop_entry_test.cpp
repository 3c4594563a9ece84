/*
 * Checks what registers the program with a Linux desktop: the escaped entry text, the hashed icon
 * name, the data folder, a file write that skips unchanged content, and the parsing of file URIs.
 * The functions are called directly and compared with literal results, error messages included.
 * Environment variables are process-wide, so the data folder test puts back a HOME that was set.
 */
#include "desktop/core/desktop_entry.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntryTest, ExecAndIconEscaping) {
  struct Case {
    const char* exe;
    const char* exec_line;
  };
  // Two escapings stack here: quoting puts a backslash before a dollar, backtick, quote or
  // backslash, then the entry's string escaping doubles each backslash. So /opt/$x/v gets two
  // backslashes before the dollar, and the single one in b\s becomes four. A percent sign is
  // doubled instead, since Exec reads it as the start of a field code.
  const Case cases[] = {
      {"/opt/v/vandrelle", "Exec=\"/opt/v/vandrelle\""}, {"/opt/my app/v", "Exec=\"/opt/my app/v\""},
      {"/opt/100%/v", "Exec=\"/opt/100%%/v\""},          {"/opt/$x/v", "Exec=\"/opt/\\\\$x/v\""},
      {"/opt/`x`/v", "Exec=\"/opt/\\\\`x\\\\`/v\""},     {"/opt/\"q\"/v", "Exec=\"/opt/\\\\\"q\\\\\"/v\""},
      {"/opt/b\\s/v", "Exec=\"/opt/b\\\\\\\\s/v\""},     {"/opt/t\tn\n/v", "Exec=\"/opt/t\\tn\\n/v\""},
  };
  for (const Case& c : cases) {
    const auto text = desktop_entry_text(c.exe, "/icons/a b\\c.png");
    ASSERT_TRUE(text) << c.exe;
    EXPECT_NE(text->find(std::string(c.exec_line) + "\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("Icon=/icons/a\\sb\\\\c.png\n"), std::string::npos) << *text;
  }
  const auto text = desktop_entry_text("/opt/v", "/i.png");
  EXPECT_EQ(
      *text,
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vandrelle\nComment=Vandrelle Desktop\n"
      "Exec=\"/opt/v\"\nIcon=/i.png\nTerminal=false\nCategories=Utility;\nStartupWMClass=vandrelle-desktop\n"
      "NoDisplay=true\n");
  EXPECT_EQ(
      desktop_entry_text("/opt/a=b/v", "/i.png").error().message(),
      "executable path cannot be represented in a desktop Exec key because it contains '=': /opt/a=b/v");
  EXPECT_EQ(desktop_entry_text("/opt/\xff/v", "/i.png").error().message(),
            "executable path is not valid UTF-8: /opt/\xff/v");
}

TEST(DesktopEntryTest, IconNameAndDataHome) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(icon_file_name("a"), "vandrelle-desktop-af63dc4c8601ec8c.png");
  const char* old_home = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is passed over and the folder comes from HOME.
  EXPECT_EQ(*xdg_data_home(), "/home/u/.local/share");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(*xdg_data_home(), "/data");
  ::setenv("XDG_DATA_HOME", "", 1);
  ::setenv("HOME", "home/u", 1);
  EXPECT_EQ(xdg_data_home().error().message(), "HOME is not an absolute path: home/u");
  ::unsetenv("HOME");
  EXPECT_EQ(xdg_data_home().error().message(), "neither an absolute XDG_DATA_HOME nor HOME is available");
  ::unsetenv("XDG_DATA_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(DesktopEntryTest, WriteIfChangedKeepsAnUnchangedFile) {
  base::testing::TempDir dir;
  const fs::path file = dir / "e.desktop";
  EXPECT_TRUE(*write_if_changed(file, "one"));
  const auto written = fs::last_write_time(file);
  EXPECT_FALSE(*write_if_changed(file, "one"));
  // An unchanged modification time shows the file was not rewritten, beyond what the false result
  // says.
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_TRUE(*write_if_changed(file, "two"));
  EXPECT_EQ(*base::read_file(file), "two");
}

TEST(DesktopEntryTest, FileUriToPath) {
  struct Case {
    const char* in;
    const char* out;  // null: none
  };
  // A malformed escape such as %zz stays as written, while one that decodes to a newline rejects
  // the whole URI. The bytes c2 85 are the UTF-8 form of the control character U+0085; the literal
  // is split after them because the b would otherwise be read as another hex digit.
  const Case cases[] = {
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"file://localhost/home/u/", "/home/u"},
      {"file://other/home", nullptr},
      {"file:///a?b", nullptr},
      {"file:///a#b", nullptr},
      {"/a/b//", "/a/b"},
      {"//a/b", nullptr},
      {"a/b", nullptr},
      {"/", "/"},
      {"file:///a%0Ab", nullptr},
      {"file:///a%zz", "/a%zz"},
      {"/a\xc2\x85"
       "b",
       nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = file_uri_to_path(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " gave " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace vandrelle::desktop
