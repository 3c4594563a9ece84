#include "core/settings/config.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/desktop_config.hpp"
#include "core/settings/messages.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/json/tree.hpp"

namespace vandrelle::settings {
namespace {

// The eight keys that have no default, with `extra` members appended.
std::string minimal(std::string_view extra = "") {
  return fmt::format(
      R"({{"server_name": "s", "username": "u", "password": "p", "last_password_change": 1, )"
      R"("port_https": 443, "port_http": 80, "open_link_after_boot": true, "max_batch": 5{}}})",
      extra);
}

// The ten positional values that must be present, then `more`.
std::string positional(std::string_view more = "") {
  return fmt::format(R"(["s", "u", "p", 1, 443, 80, null, null, true, 5{}])", more);
}

// Error positions are given by an anchor: the column just after the last occurrence of `anchor`
// in the text, which is where the reader stands when it notices the failure.
TEST(ConfigTest, AcceptsAndRejects) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;   // empty: the text reads
    std::string anchor;  // the error's column ends this text
  };
  const std::string port_65536 =
      minimal(R"(, "port_http": 65536)").replace(minimal().find("\"port_http\": 80, "), 17, "");
  const std::vector<Case> cases = {
      {"empty object", "{}", "missing field `server_name`", "{}"},
      {"only the required keys", minimal(), "", ""},
      {"drive_list null", minimal(R"(, "drive_list": null)"), "", ""},
      {"gpu_enabled null", minimal(R"(, "gpu_enabled": null)"), "invalid type: null, expected a boolean",
       R"("gpu_enabled": null)"},
      {"duplicate with the same value", minimal(R"(, "max_batch": 5)"), "duplicate field `max_batch`",
       R"("max_batch")"},
      {"foreign key of any type", minimal(R"(, "x": {"y": [1, {"z": null}]}, "Server_name": 3)"), "", ""},
      {"port above 16 bits", port_65536, "invalid value: integer `65536`, expected u16", "65536"},
      {"port negative", minimal().replace(minimal().find("443"), 3, "-1"),
       "invalid value: integer `-1`, expected u16", "-1"},
      {"port as float", minimal().replace(minimal().find("80"), 2, "80.0"),
       "invalid type: floating point `80.0`, expected u16", "80.0"},
      {"max_batch missing", minimal().replace(minimal().find(", \"max_batch\": 5"), 16, ""),
       "missing field `max_batch`", "}"},
      {"max_batch zero", minimal().replace(minimal().find("5}"), 1, "0"), "", ""},
      {"hot key without param", minimal(R"(, "hot_keys": [{"name": "n", "hot_key": "k"}])"),
       "missing field `param`", R"("hot_key": "k"})"},
      {"hot key as array of three", minimal(R"(, "hot_keys": [["n", "k", "p"]])"), "", ""},
      {"hot key as array of two", minimal(R"(, "hot_keys": [["n", "k"]])"),
       "invalid length 2, expected struct HotKeyItem with 3 elements", R"(["n", "k"])"},
      {"hot key as array of four", minimal(R"(, "hot_keys": [["n", "k", "p", "q"]])"), "trailing characters",
       R"("p", ")"},
      {"hot_keys not a list", minimal(R"(, "hot_keys": {})"), "invalid type: map, expected a sequence",
       R"("hot_keys": )"},
      {"instance_policy too long", minimal(R"(, "instance_policy": [true, false, true])"),
       "trailing characters", "false, t"},
      {"instance_policy null", minimal(R"(, "instance_policy": null)"),
       "invalid type: null, expected struct InstancePolicy", R"("instance_policy": null)"},
      {"text after the record", minimal() + " x", "trailing characters", " x"},
      {"white space after the record", minimal() + " \n\t", "", ""},
      {"not a record", "true", "invalid type: boolean `true`, expected struct Config", "true"},
      {"ten positional values", positional(), "", ""},
      {"nine positional values", R"(["s", "u", "p", 1, 443, 80, null, null, true])",
       "invalid length 9, expected struct Config with 21 elements", "true]"},
      {"21 positional values",
       positional(R"(, null, null, null, false, false, {}, false, "", true, true, true)"), "", ""},
      {"22 positional values",
       positional(R"(, null, null, null, false, false, {}, false, "", true, true, true, 1)"),
       "trailing characters", "true, 1"},
      {"desktop order in positional form", positional(R"(, false, false, {})"),
       "invalid type: boolean `false`, expected u64", "5, false"},
  };
  for (const auto& c : cases) {
    auto config = read_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(config) << c.what << ": " << config.error().message();
      continue;
    }
    ASSERT_FALSE(config) << c.what;
    const std::size_t column = c.text.rfind(c.anchor) + c.anchor.size();
    EXPECT_EQ(config.error().message(), fmt::format("{} at line 1 column {}", c.error, column))
        << c.what << ": " << c.text;
  }
}

TEST(ConfigTest, MissingKeysTakeDefaultsAndNullStaysNull) {
  const Config c = read_config(minimal()).value();
  EXPECT_FALSE(c.drive_list);
  EXPECT_FALSE(c.hot_keys);
  EXPECT_FALSE(c.ffmpeg_max_parallelism);
  EXPECT_FALSE(c.ocr_max_parallelism);
  EXPECT_FALSE(c.hide_console_on_startup);
  EXPECT_FALSE(c.hide_desktop_window_on_startup || c.native_log_enabled || c.boot_root_autostart_enabled);
  EXPECT_EQ(c.instance_policy, InstancePolicy{});
  EXPECT_EQ(c.saved_system_password, "");
  EXPECT_TRUE(c.desktop_window_low_memory_when_visible && c.desktop_window_suspend_when_hidden &&
              c.gpu_enabled);
  // Missing and null drive lists are both written back as null; foreign keys are dropped.
  EXPECT_NE(write_config(c).find(R"("drive_list":null,"hot_keys":null,)"), std::string::npos);
  EXPECT_EQ(read_config(minimal(R"(, "drive_list": null, "foreign": 1)")).value(), c);
  EXPECT_EQ(write_config(read_config(minimal(R"(, "foreign": 1)")).value()).find("foreign"),
            std::string::npos);

  // The positional form with ten values equals the object form with the same eight keys.
  EXPECT_EQ(read_config(positional()).value(), c);
  const Config negative = read_config(minimal(R"(, "last_password_change": -5)")
                                          .replace(minimal().find("\"last_password_change\": 1, "), 26, ""))
                              .value();
  EXPECT_EQ(negative.last_password_change, -5);
  EXPECT_NE(write_config(negative).find(R"("last_password_change":-5,)"), std::string::npos);
  EXPECT_EQ(read_config(minimal(R"(, "max_batch_x": 1)")).value().max_batch, 5u);

  const Config p1 = read_config(minimal(R"(, "instance_policy": [true])")).value();
  EXPECT_EQ(p1.instance_policy, (InstancePolicy{true, false}));
  const Config p2 = read_config(minimal(R"(, "instance_policy": {"allow_multi_native": true})")).value();
  EXPECT_EQ(p2.instance_policy, (InstancePolicy{false, true}));
}

TEST(ConfigTest, FirstStartRecordIndentedText) {
  const std::string expected = R"({
  "server_name": "server",
  "username": "root",
  "password": "initial secret",
  "last_password_change": 1734922433,
  "port_https": 443,
  "port_http": 80,
  "drive_list": [
    "/home"
  ],
  "hot_keys": [
    {
      "name": "current_path",
      "hot_key": "alt+`",
      "param": "http://localhost/search"
    },
    {
      "name": "default_page",
      "hot_key": "win+`",
      "param": "http://localhost/content-search"
    },
    {
      "name": "default_page",
      "hot_key": "alt+f",
      "param": "http://localhost/quick-launcher"
    },
    {
      "name": "default_page",
      "hot_key": "alt+w",
      "param": "http://localhost/launcher-panel"
    },
    {
      "name": "context_search",
      "hot_key": "alt+q",
      "param": "http://localhost/context-search"
    }
  ],
  "open_link_after_boot": false,
  "max_batch": 500,
  "ffmpeg_max_parallelism": null,
  "ocr_max_parallelism": null,
  "hide_console_on_startup": false,
  "hide_desktop_window_on_startup": false,
  "native_log_enabled": false,
  "instance_policy": {
    "allow_multi_vandrelle": false,
    "allow_multi_native": false
  },
  "boot_root_autostart_enabled": false,
  "saved_system_password": "",
  "desktop_window_low_memory_when_visible": true,
  "desktop_window_suspend_when_hidden": true,
  "gpu_enabled": true
})";
  EXPECT_EQ(write_config_file(first_start_config("initial secret")), expected);
}

// Random records with fixed seed: both layouts read back to the same record, and the compact one
// has no white space outside strings.
TEST(ConfigTest, WritersRoundTripGeneratedRecords) {
  const std::uint32_t seed = 1217;
  std::mt19937_64 rng(seed);
  const std::vector<std::string> pieces = {
      "", "a", " ", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "/", "{", ","};
  auto text = [&] {
    std::string s;
    for (int k = rng() % 6; k > 0; --k) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto coin = [&] { return rng() % 2 == 0; };
  for (int i = 0; i < 300; ++i) {
    Config c;
    c.server_name = text();
    c.username = text();
    c.password = text();
    c.last_password_change = static_cast<std::int64_t>(rng());
    c.port_https = static_cast<std::uint16_t>(rng());
    c.port_http = static_cast<std::uint16_t>(rng());
    if (coin()) {
      c.drive_list.emplace();
      for (int k = rng() % 3; k > 0; --k) c.drive_list->push_back(text());
    }
    if (coin()) {
      c.hot_keys.emplace();
      for (int k = rng() % 3; k > 0; --k) c.hot_keys->push_back({text(), text(), text()});
    }
    c.open_link_after_boot = coin();
    c.max_batch = rng();
    if (coin()) c.ffmpeg_max_parallelism = rng();
    if (coin()) c.ocr_max_parallelism = rng() % 100;
    if (coin()) c.hide_console_on_startup = coin();
    c.hide_desktop_window_on_startup = coin();
    c.native_log_enabled = coin();
    c.instance_policy = {coin(), coin()};
    c.boot_root_autostart_enabled = coin();
    c.saved_system_password = text();
    c.desktop_window_low_memory_when_visible = coin();
    c.desktop_window_suspend_when_hidden = coin();
    c.gpu_enabled = coin();

    const std::string compact = write_config(c);
    const std::string indented = write_config_file(c);
    ASSERT_EQ(read_config(compact).value(), c) << "seed " << seed << " record " << i << ": " << compact;
    ASSERT_EQ(read_config(indented).value(), c) << "seed " << seed << " record " << i;
    ASSERT_EQ(read_config_value(config_to_json_value(c)).value(), c) << "seed " << seed << " record " << i;
    bool in_string = false;
    for (std::size_t k = 0; k < compact.size(); ++k) {
      if (in_string && compact[k] == '\\') {
        ++k;
      } else if (compact[k] == '"') {
        in_string = !in_string;
      } else if (!in_string) {
        ASSERT_TRUE(compact[k] != ' ' && compact[k] != '\n') << "seed " << seed << ": " << compact;
      }
    }
    ASSERT_NE(indented.back(), '\n');
  }
}

// Every cut of a settings file (a crash mid-write of an older version, a full disk) is a read
// error, in both layouts and for both programs' readers.
TEST(ConfigTest, EveryTruncatedFileIsAnError) {
  const Config c = first_start_config("pw");
  for (const std::string& text : {write_config_file(c), write_config(c)}) {
    for (std::size_t n = 0; n < text.size(); ++n) {
      const std::string_view cut = std::string_view(text).substr(0, n);
      ASSERT_FALSE(read_config(cut)) << n;
      ASSERT_FALSE(desktop::read_desktop_config(cut)) << n;
    }
  }
}

// Every first start writes the same five hot keys; a server on another port than 80 gets page
// addresses that name it (a built-in hot key opens them in a browser).
TEST(ConfigTest, DefaultHotKeysNameTheServersPort) {
  EXPECT_EQ(first_start_config("pw").hot_keys, default_hot_keys());
  const auto on_8080 = default_hot_keys(8080);
  const auto on_80 = default_hot_keys();
  ASSERT_EQ(on_8080.size(), 5u);
  ASSERT_EQ(on_80.size(), 5u);
  for (std::size_t i = 0; i < on_8080.size(); ++i) {
    const HotKeyItem& plain = on_80[i];
    EXPECT_EQ(on_8080[i].name, plain.name);
    EXPECT_EQ(on_8080[i].hot_key, plain.hot_key);
    EXPECT_EQ(on_8080[i].param,
              "http://localhost:8080" + plain.param.substr(std::string("http://localhost").size()));
  }
}

TEST(ConfigTest, TreeListsKeysInByteOrder) {
  const nlohmann::json tree = config_to_json_value(first_start_config("pw"));
  EXPECT_EQ(tree.size(), 21u);
  EXPECT_EQ(tree.begin().key(), "boot_root_autostart_enabled");
  EXPECT_EQ((--tree.end()).key(), "username");
  const std::string text = json::tree_to_text(tree);
  EXPECT_TRUE(text.starts_with(
      R"({"boot_root_autostart_enabled":false,"desktop_window_low_memory_when_visible":true,)"));
  EXPECT_NE(text.find(R"("ffmpeg_max_parallelism":null,"gpu_enabled":true,"hide_console_on_startup":false,)"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("server_name":"server","username":"root"})"));
  // Read back from a tree, errors have no text position.
  nlohmann::json broken = tree;
  broken.erase("port_http");
  EXPECT_EQ(read_config_value(broken).error().message(), "missing field `port_http`");
}

class ConfigFileTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-settings-"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ConfigFileTest, SaveLoadAndFirstStart) {
  const auto path = dir_ / "work" / settings::work_paths::kConfigPath;
  ASSERT_TRUE(install_first_start_config(path, "pw").value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Config c = load_config_file(path).value();
  EXPECT_EQ(c, first_start_config("pw"));

  // An existing file is left alone by the first-start step.
  c.port_http = 8080;
  ASSERT_TRUE(save_config_file(path, c, ConfigLayout::kCompact));
  EXPECT_FALSE(install_first_start_config(path, "other").value());
  EXPECT_EQ(base::read_file(path).value(), write_config(c));
  EXPECT_EQ(load_config_file(path).value().port_http, 8080);

  auto missing = load_config_file(dir_ / "nothing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Error::Code::kRead);
  EXPECT_EQ(missing.error().message(), msg::kCouldNotRead);

  std::ofstream(dir_ / "bad.json") << R"({"server_name": "s", "password": "secret-value"})";
  auto bad = load_config_file(dir_ / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "could not parse config/config.json: missing field `username` at line 1 column 48");
  EXPECT_EQ(bad.error().to_string().find("secret-value"), std::string::npos);
}

// Each test runs in its own process under CTest, so this is the first use of the process-wide
// record here.
TEST_F(ConfigFileTest, ProcessWideRecordIsReadOnceAndKept) {
  const auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Config c = first_start_config("pw");
  ASSERT_TRUE(save_config_file(settings::work_paths::kConfigPath, c, ConfigLayout::kIndented));
  const auto& first = config_lazy();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, c);
  c.port_http = 1;
  ASSERT_TRUE(save_config_file(settings::work_paths::kConfigPath, c, ConfigLayout::kCompact));
  EXPECT_EQ(&config_lazy(), &first);
  EXPECT_EQ(config_lazy()->port_http, 80);
  std::filesystem::current_path(saved_cwd);
}

TEST(SettingsMessagesTest, CatalogueTexts) {
  struct Case {
    std::string_view actual;
    std::string_view expected;
  };
  const Case cases[] = {
      {settings::work_paths::kConfigPath, "config/config.json"},
      {msg::kCouldNotRead, "could not read config/config.json"},
      {msg::kCouldNotParse, "could not parse config/config.json"},
      {msg::kFailedToLoad, "Failed to load config/config.json"},
      {msg::kDesktopNotFound, "config/config.json not found, using default config"},
      {msg::kDesktopReadFailedFromArgs,
       "Failed to read config/config.json from {}: {}, using default config"},
      {msg::kDesktopNotFoundOrInvalid,
       "config/config.json not found or invalid at {}: {}, using default config"},
      {msg::kEnvLaunchCwd, "VANDRELLE_LAUNCH_CWD"},
      {msg::kEnvNativeLog, "VANDRELLE_NATIVE_LOG"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace vandrelle::settings
