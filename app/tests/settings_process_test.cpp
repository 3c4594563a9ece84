// The settings bundle and the login token's rules against a real daemon on loopback: an export
// imported back leaves every settings file as it was and makes a dated owner-only backup, a failing
// import restores what it wrote, tokens carry and obey a lifetime, and a query-string token opens
// no route that does not take one.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "core/http/login_token.hpp"
#include "core/http/text_codec.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SettingsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-settings-daemon-");
    dir_ = temp_->path();
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "drive" / "docs");
    std::ofstream(dir_ / "drive" / "docs" / "report.txt") << "r";
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    // Settings that an export must carry and an import must give back unchanged.
    write("config/remote_servers.json",
          "[\n  {\n    \"name\": \"peer\",\n    \"base_url\": \"https://peer.invalid:8444\",\n    "
          "\"protocol\": 1,\n"
          "    \"username\": \"bob\",\n    \"password\": \"peer-pass\"\n  }\n]",
          0600);
  }
  void TearDown() override {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    temp_.reset();
  }
  void write(const std::string& rel, const std::string& text, mode_t mode) {
    std::ofstream(dir_ / rel, std::ios::binary) << text;
    ::chmod((dir_ / rel).c_str(), mode);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  HttpResponse post(const std::string& path, const std::string& body, const std::string& token) {
    return fetch(url(path), "POST", body, {"Authorization: " + token, "Content-Type: application/json"});
  }
  // Every file of "config/" with its bytes and permission bits.
  std::map<std::string, std::pair<std::string, unsigned>> config_files() const {
    std::map<std::string, std::pair<std::string, unsigned>> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "config")) {
      if (!entry.is_regular_file()) continue;
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      files[entry.path().filename().string()] = {read_text(entry.path()), st.st_mode & 07777};
    }
    return files;
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    if (!fs::exists(dir_ / "backups/settings_bundle")) return out;
    for (const auto& entry : fs::directory_iterator(dir_ / "backups/settings_bundle"))
      out.push_back(entry.path());
    return out;
  }
  void start() {
    daemon_ = start_daemon(dir_, "settings");
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
    token_ = login_token(http_port_);
    ASSERT_FALSE(token_.empty());
  }

  fs::path dir_;
  std::optional<vandrelle::base::testing::TempDir> temp_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

// A password change made after an import and before the restart keeps the imported settings: the
// running account state takes the imported file instead of writing the old record back over it.
TEST_F(SettingsProcessTest, PasswordChangeAfterAnImportKeepsTheImportedSettings) {
  start();
  const auto exported = post("/api/settings_bundle/export",
                             R"({"current_password":"test-pass","include_tokens":true})", token_);
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string prefix = R"({"success":true,"schema":"vandrelle.settings.bundle","version":1,"backend":)";
  ASSERT_EQ(exported.body.rfind(prefix, 0), 0u) << exported.body;
  std::string backend = exported.body.substr(prefix.size(), exported.body.size() - prefix.size() - 1);
  const std::string name_field = R"("server_name":")";
  const auto at = backend.find(name_field);
  ASSERT_NE(at, std::string::npos) << backend;
  const auto end = backend.find('"', at + name_field.size());
  backend.replace(at, end - at + 1, name_field + "imported-name\"");
  const auto imported = post("/api/settings_bundle/import",
                             R"({"current_password":"test-pass","overwrite":true,"backend":)" + backend +
                                 R"(,"schema":"vandrelle.settings.bundle","version":1})",
                             token_);
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_EQ(
      post("/api/change_password", R"({"old_password":"test-pass","new_password":"long-enough-1"})", token_)
          .status,
      200);
  const auto stored = vandrelle::settings::load_config_file(dir_ / "config" / "config.json");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->server_name, "imported-name");
}

TEST_F(SettingsProcessTest, ExportImportRoundTripBackupAndRestore) {
  start();
  const auto exported = post("/api/settings_bundle/export",
                             R"({"current_password":"test-pass","include_tokens":true})", token_);
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(post("/api/settings_bundle/export", R"({"include_tokens":true})", token_).status, 401);
  const std::string prefix = R"({"success":true,"schema":"vandrelle.settings.bundle","version":1,"backend":)";
  ASSERT_EQ(exported.body.rfind(prefix, 0), 0u) << exported.body;
  const std::string backend = exported.body.substr(prefix.size(), exported.body.size() - prefix.size() - 1);
  EXPECT_NE(backend.find("peer-pass"), std::string::npos);
  EXPECT_EQ(backend.find("test-pass"), std::string::npos);

  // The export, imported back, leaves every settings file as it was.
  const auto before = config_files();
  const std::string import_body = R"({"current_password":" test-pass ","overwrite":true,"backend":)" +
                                  backend + R"(,"schema":"vandrelle.settings.bundle","version":1})";
  const auto imported = post("/api/settings_bundle/import", import_body, token_);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(
      imported.body,
      R"({"success":true,"restart_required":true,"rules_reindex_required":true,"warnings":[],"applied_modules":["config","share_config","sync_config","llm_config","rules","remote_servers","remote_mounts","remote_tokens","search_annotations"]})");
  const auto after = config_files();
  for (const auto& [name, file] : before) {
    ASSERT_TRUE(after.contains(name)) << name;
    EXPECT_EQ(after.at(name).first, file.first) << name;
    EXPECT_EQ(after.at(name).second, file.second) << name;
  }
  ASSERT_EQ(backups().size(), 1u);
  for (const auto& copy : fs::directory_iterator(backups()[0])) {
    struct stat st {};
    ::stat(copy.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << copy.path();
    EXPECT_EQ(read_text(copy.path()), read_text(dir_ / "config" / copy.path().filename())) << copy.path();
  }

  // Two imports straight after each other keep two backups of their own.
  ASSERT_EQ(post("/api/settings_bundle/import", import_body, token_).status, 200);
  ASSERT_EQ(post("/api/settings_bundle/import", import_body, token_).status, 200);
  EXPECT_EQ(backups().size(), 3u);

  // A bundle that fails at its second module (a share name the share route refuses) puts back the
  // main settings file the first module had already written.
  std::string bad = backend;
  const std::string flag = R"("native_log_enabled":)";
  const auto flag_at = bad.find(flag);
  ASSERT_NE(flag_at, std::string::npos);
  const bool was_on = bad.compare(flag_at + flag.size(), 4, "true") == 0;
  bad.replace(flag_at + flag.size(), was_on ? 4 : 5, was_on ? "false" : "true");
  const auto share_at = bad.find(R"("share_config":{)");
  ASSERT_NE(share_at, std::string::npos);
  bad.replace(
      share_at, bad.find("},\"sync_config\"") + 1 - share_at,
      R"("share_config":{"enabled":true,"base_path":"/share","users":[{"username":"u","password":"","shares":[{"name":"..","root":"/tmp","read_only":true}]}]})");
  const auto failed = post("/api/settings_bundle/import",
                           R"({"current_password":"test-pass","overwrite":true,"backend":)" + bad +
                               R"(,"schema":"vandrelle.settings.bundle","version":1})",
                           token_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Failed to import backend bundle: Invalid share name"})");
  EXPECT_EQ(config_files(), after);

  // A settings file that cannot be read stops the import before anything is written or backed up.
  fs::remove(dir_ / "config/rules.json");
  fs::create_directory(dir_ / "config/rules.json");
  const auto stopped = post("/api/settings_bundle/import", import_body, token_);
  EXPECT_EQ(stopped.status, 500);
  EXPECT_EQ(stopped.body.rfind(R"({"error":"Failed to read settings files: )", 0), 0u) << stopped.body;
  EXPECT_EQ(backups().size(), 4u);  // the failed share import above made one
  EXPECT_TRUE(fs::is_directory(dir_ / "config/rules.json"));

  // A wrong password changes nothing.
  const auto wrong = post(
      "/api/settings_bundle/import",
      R"({"current_password":"nope","overwrite":true,"backend":{},"schema":"vandrelle.settings.bundle","version":1})",
      token_);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"Unauthorized"})");

  EXPECT_EQ(fetch(url("/api/internal/shutdown"), "POST", "", {"Authorization: " + token_}).status, 200);
  EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(10)), 0);
}

TEST_F(SettingsProcessTest, TokenLifetimeAndQueryToken) {
  start();
  // The login issues a token that ends 30 days after it was issued.
  const auto first = token_.find('.');
  const auto payload =
      vandrelle::http::base64url_decode(token_.substr(first + 1, token_.rfind('.') - first - 1));
  ASSERT_TRUE(payload);
  const auto iat_at = payload->find("\"iat\":");
  const auto exp_at = payload->find("\"exp\":");
  ASSERT_NE(exp_at, std::string::npos) << *payload;
  EXPECT_EQ(std::stoll(payload->substr(exp_at + 6)) - std::stoll(payload->substr(iat_at + 6)),
            30LL * 24 * 3600);

  // Tokens signed with the daemon's own key: the lifetime decides, with a minute of leeway.
  const std::string secret = read_text(dir_ / "config/login_token.key");
  ASSERT_FALSE(secret.empty());
  const std::int64_t now = now_seconds();
  const auto get_config = [&](const std::string& token) {
    return fetch(url("/api/get_config"), "GET", "", {"Authorization: " + token}).status;
  };
  EXPECT_EQ(get_config(token_), 200);
  EXPECT_EQ(get_config(vandrelle::http::sign_login_token({"root", now - 10, now - 30}, secret)), 200);
  EXPECT_EQ(get_config(vandrelle::http::sign_login_token({"root", now - 300, now - 120}, secret)), 401);

  // The query-string token opens no route that takes the header only.
  EXPECT_EQ(fetch(url("/api/get_config?Authorization=" + token_)).status, 401);
  EXPECT_EQ(fetch(url("/api/search_annotations/state?Authorization=" + token_)).status, 401);
  EXPECT_EQ(fetch(url("/api/search_annotations/state"), "GET", "", {"Authorization: " + token_}).status, 200);

  EXPECT_EQ(fetch(url("/api/internal/shutdown"), "POST", "", {"Authorization: " + token_}).status, 200);
  EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(10)), 0);
}

}  // namespace
