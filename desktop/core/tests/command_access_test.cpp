#include "desktop/core/command_access.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop {
namespace {

TEST(CommandAccessTableTest, GrantsTheFixedKeysOnly) {
  const auto table = CommandAccessTable::build(8080);
  EXPECT_EQ(table.keys().size(), 127u);
  EXPECT_EQ(desktop_command_names().size(), 30u);
  for (const auto name : desktop_command_names()) EXPECT_TRUE(table.keys().contains(name)) << name;
}

TEST(CommandAccessTableTest, AdmitsOnlyTheConfiguredBackendOriginAndTheBootPage) {
  const auto table = CommandAccessTable::build(8080);
  struct Case {
    const char* key;
    const char* label;
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"exit_for_relaunch", "main", "http://127.0.0.1:8080/", true},
      {"exit_for_relaunch", "contextsearch", "http://127.0.0.1:8080/settings?x=1#top", true},
      {"exit_for_relaunch", "main", "http://127.0.0.1:8080", true},
      {"save_export_file", "main", "vandrelle://localhost/", true},
      {"plugin:window|set_size", "main", "http://127.0.0.1:8080/", true},
      {"plugin:event|listen", "main", "http://127.0.0.1:8080/", true},
      {"plugin:webview|clear_all_browsing_data", "main", "http://127.0.0.1:8080/", true},
      // Another window label.
      {"exit_for_relaunch", "other", "http://127.0.0.1:8080/", false},
      {"exit_for_relaunch", "Main", "http://127.0.0.1:8080/", false},
      // Other origins: another port, localhost, IPv6, https, another loopback address, tricks.
      {"exit_for_relaunch", "main", "http://127.0.0.1:8081/", false},
      {"exit_for_relaunch", "main", "http://localhost:8080/", false},
      {"exit_for_relaunch", "main", "http://localhost:9999/", false},
      {"exit_for_relaunch", "main", "http://[::1]:8080/", false},
      {"exit_for_relaunch", "main", "https://127.0.0.1:8080/", false},
      {"exit_for_relaunch", "main", "http://127.0.0.2:8080/", false},
      {"exit_for_relaunch", "main", "http://127.0.0.1:8080@evil.example/", false},
      {"exit_for_relaunch", "main", "http://127.0.0.1:80800/", false},
      {"exit_for_relaunch", "main", "http://127.0.0.1:/", false},
      {"exit_for_relaunch", "main", "vandrelle://evil/", false},
      {"exit_for_relaunch", "main", "", false},
      // Keys outside the grant: closing, titles, global shortcuts, logging, case and spaces.
      {"plugin:window|close", "main", "http://127.0.0.1:8080/", false},
      {"plugin:window|set_title", "main", "http://127.0.0.1:8080/", false},
      {"plugin:window|hide", "main", "http://127.0.0.1:8080/", false},
      {"plugin:global-shortcut|register", "main", "http://127.0.0.1:8080/", false},
      {"plugin:log|log", "main", "http://127.0.0.1:8080/", false},
      {"Exit_For_Relaunch", "main", "http://127.0.0.1:8080/", false},
      {"exit_for_relaunch ", "main", "http://127.0.0.1:8080/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(table.admits(c.key, c.label, c.url), c.admitted) << c.key << " " << c.label << " " << c.url;
  EXPECT_EQ(not_allowed_message("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

// The first start's port 80: the web view shows "http://127.0.0.1/" for "http://127.0.0.1:80/".
TEST(CommandAccessTableTest, ComparesPagesAsOriginsWithTheDefaultPortFilledIn) {
  struct Case {
    std::uint16_t port;
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {80, "http://127.0.0.1/", true},
      {80, "http://127.0.0.1", true},
      {80, "http://127.0.0.1:80/settings", true},
      {80, "http://127.0.0.1:8080/", false},
      {80, "https://127.0.0.1/", false},
      {80, "http://localhost/", false},
      {80, "http://127.0.0.1@evil.example/", false},
      {443, "http://127.0.0.1:443/", true},
      {443, "http://127.0.0.1/", false},
      {443, "https://127.0.0.1/", false},
      {8080, "http://127.0.0.1/", false},
  };
  for (const Case& c : cases) {
    const auto table = CommandAccessTable::build(c.port);
    EXPECT_EQ(table.trusted_page(c.url), c.admitted) << c.port << " " << c.url;
    EXPECT_EQ(table.admits("exit_for_relaunch", "main", c.url), c.admitted) << c.port << " " << c.url;
  }
}

}  // namespace
}  // namespace vandrelle::desktop
