#include "core/settings/desktop_config.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/settings/config.hpp"
#include "core/settings/desktop_config_loader.hpp"
#include "core/settings/messages.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::settings::desktop {
namespace {

namespace stdfs = std::filesystem;

// The view's 16 values taken from a main record.
Config view_of(const settings::Config& c) {
  return Config{c.server_name,
                c.username,
                c.password,
                c.last_password_change,
                c.port_https,
                c.port_http,
                c.drive_list,
                c.hot_keys,
                c.open_link_after_boot,
                c.max_batch,
                c.hide_desktop_window_on_startup,
                c.native_log_enabled,
                c.instance_policy,
                c.boot_root_autostart_enabled,
                c.desktop_window_low_memory_when_visible,
                c.desktop_window_suspend_when_hidden};
}

std::string required_keys(std::string_view extra = "") {
  return fmt::format(
      R"({{"server_name": "s", "username": "u", "password": "p", "last_password_change": 1, )"
      R"("port_https": 443, "port_http": 80, "open_link_after_boot": true, "max_batch": 5{}}})",
      extra);
}

TEST(DesktopConfigTest, ReadsEveryFileTheDaemonWrites) {
  settings::Config c = settings::first_start_config("pw");
  c.hide_desktop_window_on_startup = true;
  c.instance_policy.allow_multi_native = true;
  c.gpu_enabled = false;
  EXPECT_EQ(read_desktop_config(settings::write_config_file(c)).value(), view_of(c));
  EXPECT_EQ(read_desktop_config(settings::write_config(c)).value(), view_of(c));
  // The five keys the view leaves out are skipped whatever they hold, null included.
  const Config v =
      read_desktop_config(
          required_keys(
              R"(, "gpu_enabled": null, "saved_system_password": 5, "ffmpeg_max_parallelism": "x")"))
          .value();
  EXPECT_FALSE(v.hide_desktop_window_on_startup);
  EXPECT_TRUE(v.desktop_window_suspend_when_hidden);
  EXPECT_EQ(v.instance_policy, InstancePolicy{});
  EXPECT_EQ(
      read_desktop_config(required_keys(R"(, "instance_policy": [false, true])")).value().instance_policy,
      (InstancePolicy{false, true}));
}

TEST(DesktopConfigTest, Rejects) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;
    std::string anchor;  // the error's column ends the last occurrence of this text
  };
  const std::string ten = R"(["s", "u", "p", 1, 443, 80, null, null, true, 5)";
  const std::vector<Case> cases = {
      {"max_batch missing",
       R"({"server_name": "s", "username": "u", "password": "p", "last_password_change": 1, "port_https": 1, "port_http": 2, "open_link_after_boot": true})",
       "missing field `max_batch`", "}"},
      {"main record's positional order",
       ten + ", null, null, false, false, false, {}, false, \"\", true, true, true]",
       "invalid type: null, expected a boolean", "5, null"},
      {"nine values", R"(["s", "u", "p", 1, 443, 80, null, null, true])",
       "invalid length 9, expected struct Config with 16 elements", "]"},
      {"17 values", ten + ", false, false, {}, false, true, true, 0]", "trailing characters", "true, 0"},
      {"duplicate key", required_keys(R"(, "username": "v")"), "duplicate field `username`", "\"username\""},
  };
  for (const auto& c : cases) {
    auto v = read_desktop_config(c.text);
    ASSERT_FALSE(v) << c.what;
    const std::size_t column = c.text.rfind(c.anchor) + c.anchor.size();
    EXPECT_EQ(v.error().message(), fmt::format("{} at line 1 column {}", c.error, column)) << c.what;
  }
  // Its own positional order, all 16 values, is read.
  EXPECT_TRUE(read_desktop_config(ten + ", false, true, {}, false, true, true]").value().native_log_enabled);
}

TEST(DesktopConfigTest, NativeLogSwitchAlone) {
  struct Case {
    std::string text;
    std::string expect;  // "true", "false" or the error
  };
  const std::vector<Case> cases = {
      {"{}", "false"},
      {"[]", "false"},
      {"[true]", "true"},
      {R"({"native_log_enabled": true, "other": [1]})", "true"},
      {settings::write_config_file(settings::first_start_config("pw")), "false"},
      {R"({"native_log_enabled": null})", "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"native_log_enabled": true, "native_log_enabled": true})",
       "duplicate field `native_log_enabled` at line 1 column 49"},
      {"[true, false]", "trailing characters at line 1 column 8"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = read_native_log_config(c.text);
    EXPECT_EQ(v ? (v->native_log_enabled ? "true" : "false") : v.error().message(), c.expect) << c.text;
  }
}

TEST(DesktopConfigTest, PathFromArgs) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {{"prog"}, ""},
      {{"prog", "--config", "a.json"}, "a.json"},
      {{"prog", "--config-path", "b.json", "--config", "a.json"}, "b.json"},
      {{"prog", "--config=c.json"}, "c.json"},
      {{"prog", "--config-path=/x/d.json"}, "/x/d.json"},
      {{"prog", "--configx=e.json", "--config"}, ""},
      {{"prog", "-c", "f.json"}, ""},
  };
  for (const auto& c : cases) {
    auto p = config_path_from_args(c.args);
    EXPECT_EQ(p ? p->string() : "", c.expect);
  }
}

class DesktopLoaderTest : public ::testing::Test {
 protected:
  stdfs::path put(const stdfs::path& dir, const std::string& text) {
    stdfs::create_directories(dir / "config");
    const auto p = dir / settings::work_paths::kConfigPath;
    std::ofstream(p) << text;
    return p;
  }

  base::testing::TempDir tmp_{"vandrelle-desktop-"};
  stdfs::path root_ = tmp_.path();
};

TEST_F(DesktopLoaderTest, SearchOrder) {
  const auto cwd = root_ / "cwd";
  const auto launch = root_ / "launch";
  const auto checkout = root_ / "checkout";
  const auto exe = checkout / "App" / "build" / "bin" / "vandrelle";
  stdfs::create_directories(cwd);
  stdfs::create_directories(exe.parent_path());
  PathProbe probe{cwd, launch, exe};
  EXPECT_FALSE(desktop_config_path(probe));

  // Beside the nearest "app" folder above the executable, in any letter case.
  const auto beside_app = put(checkout, "{}");
  EXPECT_EQ(desktop_config_path(probe), beside_app);
  // The walk stops at that folder: a file further up is not found.
  stdfs::remove(beside_app);
  put(root_, "{}");
  EXPECT_FALSE(desktop_config_path(probe));

  const auto in_exe_dir = put(exe.parent_path(), "{}");
  EXPECT_EQ(desktop_config_path(probe), in_exe_dir);
  const auto in_launch = put(launch, "{}");
  EXPECT_EQ(desktop_config_path(probe), in_launch);
  const auto in_cwd = put(cwd, "{}");
  EXPECT_EQ(desktop_config_path(probe), in_cwd);
}

TEST_F(DesktopLoaderTest, FallsBackToDefaultsWithOneLogLine) {
  const auto cwd = root_ / "cwd";
  stdfs::create_directories(cwd);
  const PathProbe probe{cwd, std::nullopt, std::nullopt};
  const std::vector<std::string> no_args = {"prog"};
  const Config defaults = default_desktop_config("initial");
  EXPECT_EQ(defaults.drive_list, (std::vector<std::string>{"C:", "D:"}));
  EXPECT_EQ(defaults.max_batch, 10u);
  EXPECT_TRUE(defaults.open_link_after_boot);

  auto none = load_desktop_config(no_args, probe, "initial");
  EXPECT_EQ(none.config, defaults);
  EXPECT_EQ(none.log_line, "config/config.json not found, using default config");

  const auto bad = put(cwd, R"({"password": "hunter2"})");
  auto invalid = load_desktop_config(no_args, probe, "initial");
  EXPECT_EQ(invalid.config, defaults);
  EXPECT_EQ(invalid.log_line, fmt::format("config/config.json not found or invalid at {}: missing field "
                                          "`server_name` at line 1 column 23, using default config",
                                          bad.string()));

  const std::vector<std::string> args = {"prog", "--config", (root_ / "missing.json").string()};
  auto unreadable = load_desktop_config(args, probe, "initial");
  EXPECT_EQ(unreadable.config, defaults);
  ASSERT_TRUE(unreadable.log_line);
  EXPECT_TRUE(unreadable.log_line->starts_with(
      fmt::format("Failed to read config/config.json from {}: ", (root_ / "missing.json").string())));
  EXPECT_TRUE(unreadable.log_line->ends_with(", using default config"));

  put(cwd, settings::write_config(settings::first_start_config("pw")));
  auto good = load_desktop_config(no_args, probe, "initial");
  EXPECT_EQ(good.config, view_of(settings::first_start_config("pw")));
  EXPECT_FALSE(good.log_line);
}

TEST_F(DesktopLoaderTest, NativeLogSwitchFromEnvironmentThenFile) {
  const auto cwd = root_ / "cwd";
  stdfs::create_directories(cwd);
  const PathProbe probe{cwd, std::nullopt, std::nullopt};
  const std::vector<std::string> args = {"prog"};
  struct Case {
    std::optional<std::string> env;
    bool expect;
  };
  // No file: only the environment can switch it on.
  for (const Case& c :
       {Case{"1", true}, Case{"ON", true}, Case{"Yes", true}, Case{"true", true}, Case{"0", false},
        Case{"off", false}, Case{"maybe", false}, Case{std::nullopt, false}}) {
    EXPECT_EQ(native_log_enabled_from(c.env, args, probe), c.expect) << c.env.value_or("(unset)");
  }
  put(cwd, R"({"native_log_enabled": true})");
  for (const Case& c : {Case{"no", false}, Case{"FALSE", false}, Case{"2", true}, Case{std::nullopt, true}}) {
    EXPECT_EQ(native_log_enabled_from(c.env, args, probe), c.expect) << c.env.value_or("(unset)");
  }
  put(cwd, R"({"native_log_enabled": null})");
  EXPECT_FALSE(native_log_enabled_from(std::nullopt, args, probe));
}

}  // namespace
}  // namespace vandrelle::settings::desktop
