#include "core/settings_records/settings_bundle.hpp"

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/settings/work_paths.hpp"
#include "core/settings_records/bundle_import.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

namespace paths = settings::work_paths;
using testing::TempRoot;

json::Result<SettingsBackendBundle> read_bundle(std::string_view text) {
  json::Reader r(text);
  auto bundle = read_settings_backend_bundle(r);
  if (!bundle) return bundle;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return bundle;
}

settings::Config sample_config() {
  settings::Config config = settings::first_start_config("secret-pass");
  config.username = "root";
  config.last_password_change = 1700000000;
  config.port_http = 8081;
  config.port_https = 8444;
  config.saved_system_password = "sudo-pass";
  config.drive_list = std::vector<std::string>{"/data"};
  return config;
}

// A working folder with every settings file written by its own writer, so that an export and an
// import of the same settings give the same bytes back.
struct Installation {
  TempRoot root;
  SettingsHome home;

  Installation() {
    home.root = root.path();
    const settings::Config config = sample_config();
    root.write(paths::kConfigPath, settings::write_config_file(config));
    ShareConfig share = default_share_config();
    share.users.push_back(
        {"alice", "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA", {{"docs", "/home/alice/docs", true}}});
    root.write(paths::kShareConfigPath, write_share_config(share));
    SyncConfig sync = default_sync_config();
    sync.roots.push_back({"root-1", "Music", "/music", true, {"*.tmp"}});
    root.write(paths::kSyncConfigPath, serialize_sync_config_file(sync));
    LlmConfig llm;
    llm.active_profile_id = "p1";
    llm.profiles.push_back({"p1", "Main", "openai", "https://llm.invalid/v1", "m", "sk-token", false, true});
    root.write(paths::kLlmConfigPath, serialize_llm_config_file(llm));
    root.write(paths::kRulesPath,
               write_rules_ext_handler_pretty(normalize_content_rules(default_rules_ext_handler())));
    root.write(paths::kRemoteServersPath,
               serialize_remote_servers_file({{"peer", "https://peer.invalid:8444", 1, "bob", "peer-pass"}}));
    root.write(paths::kRemoteMountsPath, serialize_remote_mounts_file({{"peer", true, false, "", 3}}));
    SearchAnnotationsFile notes = default_search_annotations_file();
    notes.groups.push_back({"g1", "Red", "#f00"});
    root.write(paths::kSearchAnnotationsPath, serialize_search_annotations_file(notes));
    // Settings files are the owner's alone, as the daemon writes them (a restore never widens them).
    for (const auto& entry : std::filesystem::directory_iterator(root / "config"))
      if (entry.is_regular_file())
        std::filesystem::permissions(
            entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    home.loaded_config = config;
    home.states = open_settings_states(root.path());
    home.states.remote_tokens->replace(
        {{"peer", {"https://peer.invalid:8444", 1, "peer-token", Platform::kLinux}}});
  }

  // Every settings file's bytes and mode, and every state, for byte-for-byte comparisons.
  struct Picture {
    std::map<std::string, std::pair<std::string, unsigned>> files;
    LlmConfig llm;
    RulesExtHandler rules;
    RemoteServerTable servers;
    RemoteMountTable mounts;
    RemoteTokens tokens;
    bool operator==(const Picture&) const = default;
  };
  // The files by name and the states by kind, so that a failure names what differs.
  static void expect_same(const Picture& got, const Picture& want) {
    for (const auto& [file, content] : want.files) {
      EXPECT_EQ(got.files.at(file).first, content.first) << file;
      EXPECT_EQ(got.files.at(file).second, content.second) << file << " mode";
    }
    EXPECT_TRUE(got.llm == want.llm) << "llm state";
    EXPECT_TRUE(got.rules == want.rules) << "rules state";
    EXPECT_TRUE(got.servers == want.servers) << "servers state";
    EXPECT_TRUE(got.mounts == want.mounts) << "mounts state";
    EXPECT_TRUE(got.tokens == want.tokens) << "tokens state";
  }
  Picture picture() const {
    Picture p;
    for (const std::string_view file : bundle_settings_files())
      p.files[std::string(file)] = {root.exists(file) ? root.read(file) : "<none>", root.mode(file)};
    p.llm = home.states.llm_config->snapshot();
    p.rules = home.states.content_rules->snapshot();
    p.servers = home.states.remote_servers->snapshot();
    p.mounts = home.states.remote_mounts->snapshot();
    p.tokens = home.states.remote_tokens->snapshot();
    return p;
  }
  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> out;
    const auto dir = root / "backups/settings_bundle";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
    return out;
  }
};

SettingsBackendBundle reread(const SettingsBackendBundle& bundle) {
  auto read = read_bundle(json::to_text(bundle));
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return read ? std::move(*read) : SettingsBackendBundle{};
}

TEST(SettingsBundleTest, ReaderTable) {
  struct Case {
    std::string text;
    std::string error;        // a substring of the reader's message; empty when the read succeeds
    std::size_t present = 0;  // members marked present
  };
  const Case cases[] = {
      {"{}", "", 0},
      {"[]", "", 0},
      {R"({"frontend":{"x":1},"config":5})", "", 1},
      {R"({"remote_mounts":[],"remote_mounts":[]})", "duplicate field `remote_mounts`", 0},
      {R"({"share_config":null})", "invalid type: null", 0},
      {R"({"remote_tokens":null})", "invalid type: null", 0},
      {R"({"remote_servers":null})", "invalid type: null", 0},
      {R"({"config":null,"remote_servers":[]})", "", 2},
      {R"([null,{},{"device_id":"d"},{},{"rules":[],"ext_handler_map":[],"ext_handler_profiles":[]},[],[],{},{},1])",
       "trailing characters", 0},
      {R"([null,{},{"device_id":"d"},{},{"rules":[],"ext_handler_map":[],"ext_handler_profiles":[]},[],[],{},{}])",
       "", 9},
      {"[5,{}]", "", 2},
      {"null", "invalid type: null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bundle = read_bundle(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(bundle);
      EXPECT_NE(bundle.error().message().find(c.error), std::string::npos)
          << "got: " << bundle.error().message();
      continue;
    }
    ASSERT_TRUE(bundle) << bundle.error().message();
    EXPECT_EQ(bundle->present.count(), c.present);
    if (c.present > 1) continue;
    EXPECT_EQ(bundle->share_config, default_share_config());
    EXPECT_EQ(bundle->search_annotations, default_search_annotations_file());
  }
  EXPECT_EQ(read_bundle(R"({"config":5})")->config.text(), "5");
  // A bundle without sync settings gets a new device id at each read.
  const auto a = read_bundle("{}");
  const auto b = read_bundle("{}");
  EXPECT_TRUE(std::regex_match(a->sync_config.device_id, std::regex("dev-[0-9a-f]{32}")));
  EXPECT_NE(a->sync_config.device_id, b->sync_config.device_id);
}

// The export keeps the account and the boot start's password at home, sorts "config" and carries
// the tokens only when asked; reading it back gives the same record.
TEST(SettingsBundleTest, CollectAndWrite) {
  Installation site;
  const SettingsBackendBundle bundle = collect_backend_bundle(site.home, /*include_tokens=*/true);
  const std::string reply = write_bundle_export_response(bundle);
  EXPECT_EQ(
      reply.rfind(R"({"success":true,"schema":"vandrelle.settings.bundle","version":1,"backend":{"config":{)",
                  0),
      0u)
      << reply;
  for (const std::string_view hidden :
       {"\"username\"", "\"last_password_change\"", "secret-pass", "sudo-pass"})
    EXPECT_EQ(bundle.config.text().find(hidden), std::string::npos) << hidden;
  EXPECT_LT(bundle.config.text().find("\"drive_list\""), bundle.config.text().find("\"port_http\""));
  EXPECT_NE(
      reply.find(
          R"("remote_tokens":{"peer":{"base_url":"https://peer.invalid:8444","protocol":1,"token":"peer-token","platform":"linux"}})"),
      std::string::npos);
  EXPECT_EQ(json::to_text(collect_backend_bundle(site.home, false).remote_tokens), "{}");
  const SettingsBackendBundle back = reread(bundle);
  EXPECT_EQ(back.present.count(), kBundleModuleCount);
  EXPECT_EQ(json::to_text(back), json::to_text(bundle));

  // Files that are missing or broken give the defaults, silently.
  std::filesystem::remove(site.root / paths::kRemoteMountsPath);
  site.root.write(paths::kLlmConfigPath, "{not json");
  const SettingsBackendBundle fallback = collect_backend_bundle(site.home, true);
  EXPECT_TRUE(fallback.remote_mounts.empty());
  EXPECT_EQ(fallback.llm_config, default_llm_config());

  // A device without sync settings yet exports the id it keeps from then on, not one made up.
  std::filesystem::remove(site.root / paths::kSyncConfigPath);
  const SettingsBackendBundle fresh = collect_backend_bundle(site.home, true);
  EXPECT_EQ(fresh.sync_config.device_id, load_sync_config(site.root.path()).device_id);
}

// Export then import over the same installation: nine modules, every file byte for byte as it was,
// and one backup folder with owner-only copies of the eight files.
TEST(SettingsBundleTest, RoundTripKeepsEveryByte) {
  Installation site;
  const auto before = site.picture();
  const SettingsBackendBundle bundle = reread(collect_backend_bundle(site.home, true));
  const auto reply = import_backend_bundle(bundle, site.home, [] { return std::expected<void, Error>{}; });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(
      records::write_bundle_import_response(*reply),
      R"({"success":true,"restart_required":true,"rules_reindex_required":true,"warnings":[],"applied_modules":["config","share_config","sync_config","llm_config","rules","remote_servers","remote_mounts","remote_tokens","search_annotations"]})");
  Installation::expect_same(site.picture(), before);
  const auto backups = site.backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0].filename().string(), std::regex(R"(\d{8}-\d{6}-\d{3})")));
  for (const std::string_view file : bundle_settings_files()) {
    const auto copy = backups[0] / std::filesystem::path(file).filename();
    EXPECT_EQ(site.root.read(std::filesystem::relative(copy, site.root.path()).string()),
              site.root.read(file));
    EXPECT_EQ(site.root.mode(std::filesystem::relative(copy, site.root.path()).string()), 0600u) << file;
  }
}

// A write that fails at module k restores every file (bytes and modes) and every state, answers the
// failing write's text under the import's prefix and keeps the complete backup.
TEST(SettingsBundleTest, FaultAtEachModuleRestoresEverything) {
  const std::vector<std::string_view> written = {
      paths::kConfigPath, paths::kShareConfigPath,   paths::kSyncConfigPath,   paths::kLlmConfigPath,
      paths::kRulesPath,  paths::kRemoteServersPath, paths::kRemoteMountsPath, paths::kSearchAnnotationsPath};
  for (const std::string_view failing : written) {
    SCOPED_TRACE(failing);
    Installation site;
    // The bundle differs from the installation in every module, so a missed restore shows.
    SettingsBackendBundle bundle;
    bundle.config = json::RawValue(std::string(R"({"port_http":9999,"server_name":"other"})"));
    bundle.share_config.enabled = true;
    bundle.sync_config = default_sync_config();
    bundle.llm_config.active_profile_id = "none";
    bundle.rules = default_rules_ext_handler();
    bundle.remote_servers = {{"x", "https://x.invalid", 3, "u", "p"}};
    bundle.remote_mounts = {{"x", true, true, "https://me.invalid", 1}};
    bundle.remote_tokens = {{"x", {"https://x.invalid", 3, "t", Platform::kWindows}}};
    bundle.search_annotations.enabled = false;
    bundle.present.set();
    // Two paths are missing before the import, so the restore must delete what the import made.
    // (The language-model state is loaded first: its loader would write the missing file.)
    site.home.states.llm_config->snapshot();
    std::filesystem::remove(site.root / paths::kRemoteMountsPath);
    std::filesystem::remove(site.root / paths::kLlmConfigPath);
    const auto before = site.picture();
    SettingsHome faulty = site.home;
    faulty.write_file = [&](const std::filesystem::path& path, std::string_view text, bool owner_only) {
      if (path == site.root / failing)
        return std::expected<void, Error>(std::unexpected(Error::write("injected fault")));
      return detail::write_settings_file(
          path, text, owner_only ? detail::FileMode::kOwnerOnly : detail::FileMode::kOrdinary, true);
    };
    const auto reply = import_backend_bundle(bundle, faulty, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Failed to import backend bundle: injected fault");
    Installation::expect_same(site.picture(), before);
    ASSERT_EQ(site.backups().size(), 1u);
  }
}

TEST(SettingsBundleTest, RebuildFailureAndUnreadableFiles) {
  Installation site;
  const auto before = site.picture();
  SettingsBackendBundle bundle = reread(collect_backend_bundle(site.home, true));
  bundle.llm_config = default_llm_config();
  bundle.remote_tokens.clear();
  const auto failed = import_backend_bundle(bundle, site.home, [] {
    return std::expected<void, Error>(std::unexpected(Error::read("index gone")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to rebuild search annotations runtime: index gone");
  Installation::expect_same(site.picture(), before);

  // A secret-holding file that was readable by others comes back with its bytes but owner-only.
  std::filesystem::permissions(site.root / paths::kRemoteServersPath, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  ASSERT_FALSE(import_backend_bundle(bundle, site.home, [] {
    return std::expected<void, Error>(std::unexpected(Error::read("index gone")));
  }));
  EXPECT_EQ(site.root.mode(paths::kRemoteServersPath), 0600u);
  EXPECT_EQ(site.root.read(paths::kRemoteServersPath),
            before.files.at(std::string(paths::kRemoteServersPath)).first);

  // A settings file that exists but cannot be read stops the import before anything is written.
  std::filesystem::remove(site.root / paths::kRulesPath);
  std::filesystem::create_directories(site.root / paths::kRulesPath);
  const auto backups_before = site.backups().size();
  const auto refused = import_backend_bundle(bundle, site.home, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("Failed to read settings files: ", 0), 0u)
      << refused.error().message;
  EXPECT_EQ(site.backups().size(), backups_before);
  EXPECT_EQ(site.home.states.remote_tokens->snapshot(), before.tokens);
}

// Two imports in the same second (and the same millisecond) keep two backup folders.
TEST(SettingsBundleTest, BackupFoldersNeverCollide) {
  TempRoot root;
  const auto now = std::chrono::system_clock::now();
  std::set<std::filesystem::path> made;
  for (int i = 0; i < 3; ++i) {
    const auto dir = create_settings_backup_dir(root.path(), now);
    ASSERT_TRUE(dir) << dir.error().to_string();
    made.insert(*dir);
  }
  EXPECT_EQ(made.size(), 3u);
  Installation site;
  const SettingsBackendBundle bundle = reread(collect_backend_bundle(site.home, true));
  ASSERT_TRUE(import_backend_bundle(bundle, site.home, {}));
  ASSERT_TRUE(import_backend_bundle(bundle, site.home, {}));
  EXPECT_EQ(site.backups().size(), 2u);
}

// What module 1 and 2 make of their members, and members the bundle leaves out.
TEST(SettingsBundleTest, ApplyRules) {
  struct Case {
    std::string backend;
    std::string error;  // empty: applies
  };
  const Case cases[] = {
      {R"({"config":{"port_http":70000}})", "invalid value: integer `70000`"},
      {R"({"config":{"server_name":null}})", "invalid type: null"},
      {R"({"config":[1]})", "backend.config must be a JSON object"},
      {R"({"config":null})", "backend.config must be a JSON object"},
      {R"({"share_config":{"users":[{"username":" ","password":"","shares":[]}]}})", "Username is required"},
      {R"({"share_config":{"users":[{"username":"a","password":"","shares":[]},{"username":"a ","password":"","shares":[]}]}})",
       "Duplicate username"},
      {R"({"share_config":{"users":[{"username":"a","password":"","shares":[{"name":"..","root":"/r","read_only":false}]}]}})",
       "Invalid share name"},
      {R"({"share_config":{"users":[{"username":"a","password":"","shares":[{"name":"a/b","root":"/r","read_only":false}]}]}})",
       "Invalid share name"},
      {R"({"share_config":{"users":[{"username":"a","password":"","shares":[{"name":"a\\b","root":"/r","read_only":false}]}]}})",
       "Invalid share name"},
      {R"({"share_config":{"users":[{"username":"a","password":"","shares":[{"name":"d","root":" ","read_only":false}]}]}})",
       "Share root is required"},
      {R"({"share_config":{"users":[{"username":"a","password":"","shares":[{"name":"d","root":"/1","read_only":false},{"name":"d","root":"/2","read_only":false}]}]}})",
       "Duplicate share name"},
      {R"({"remote_servers":[{"name":"a","base_url":"1","protocol":1,"username":"","password":""},{"name":"a","base_url":"2","protocol":1,"username":"","password":""},{"name":" ","base_url":"3","protocol":1,"username":"","password":""}]})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    Installation site;
    const auto before = site.picture();
    const auto bundle = read_bundle(c.backend);
    ASSERT_TRUE(bundle) << bundle.error().message();
    const auto applied = apply_backend_bundle(*bundle, site.home);
    if (!c.error.empty()) {
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.error().to_string().find(c.error), std::string::npos) << applied.error().to_string();
      Installation::expect_same(site.picture(), before);
      continue;
    }
    ASSERT_TRUE(applied) << applied.error().to_string();
    // Only the one member was applied; the eight others were kept with a warning each.
    EXPECT_EQ(applied->applied_modules, std::vector<std::string>{"remote_servers"});
    EXPECT_EQ(applied->warnings.size(), 8u);
    EXPECT_EQ(applied->warnings[0], "config: not in the bundle, current settings kept");
    const auto table = site.home.states.remote_servers->snapshot();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("a").base_url, "2");
    EXPECT_EQ(parse_remote_servers(site.root.read(paths::kRemoteServersPath))->size(), 3u);
    EXPECT_EQ(site.root.read(paths::kRulesPath), before.files.at(std::string(paths::kRulesPath)).first);
  }

  // The account keys and the boot start's password stay; every other key given replaces its value.
  Installation site;
  const auto bundle = read_bundle(
      R"({"config":{"username":"evil","password":"p","last_password_change":1,"saved_system_password":"x","port_http":9000,"unknown":1}})");
  ASSERT_TRUE(apply_backend_bundle(*bundle, site.home));
  const auto config = settings::read_config(site.root.read(paths::kConfigPath));
  ASSERT_TRUE(config);
  settings::Config expect = sample_config();
  expect.port_http = 9000;
  EXPECT_EQ(*config, expect);
}

}  // namespace
}  // namespace vandrelle::settings_records
