// The daemon's settings stores and path routes against a real daemon on loopback: bodies of another
// shape leave the stored settings as they were, every file and folder the daemon makes is its
// owner's alone from the first write, what a killed write left is gone at the next start, a full
// disk is told as such with the old file whole, and no route reads, lists or stores a path inside
// the working folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

// A path as the page puts it in a file route: encoded as one component, then once more.
std::string route_path(const fs::path& path) { return percent_component(percent_component(path.string())); }

std::string multipart_file(const std::string& name, const std::string& bytes) {
  return "--b79\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n\r\n" +
         bytes + "\r\n--b79--\r\n";
}

std::string fmt_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "  " + line + "\n";
  return out;
}

// The launch folder (the daemon's working folder) is "work" in a folder of the test's own; the
// drive and the files the routes are pointed at lie beside it.
class SettingsStoresProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-stores-");
    root_ = temp_->path();
    work_ = root_ / "work";
    drive_ = root_ / "drive";
    fs::create_directories(work_ / "config");
    fs::create_directories(drive_ / "docs");
    std::ofstream(drive_ / "docs" / "report.txt") << "the report";
  }
  void TearDown() override {
    stop();
    if (!tmpfs_.empty()) ::umount2(tmpfs_.c_str(), MNT_DETACH);
    temp_.reset();
  }
  bool mount_tmpfs(const fs::path& folder, int size_mib) {
    if (!mount_private_tmpfs(folder, size_mib)) return false;
    tmpfs_ = folder;
    return true;
  }
  void start() {
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{drive_.string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(work_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    restart("start");
  }
  void restart(const std::string& tag) {
    daemon_ = start_daemon(work_, tag);
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
    token_ = login_token(http_port_);
    ASSERT_FALSE(token_.empty());
  }
  void stop() {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    daemon_.pid = -1;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: application/json"});
  }
  HttpResponse get(const std::string& path) {
    return fetch(url(path), "GET", "", {"Authorization: " + token_});
  }

  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path root_, work_, drive_, tmpfs_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

// `[]`, `{}` or another record's keys read as a record whose every key may be left out; stored, they
// would replace the user's rules and profiles with empty ones.
TEST_F(SettingsStoresProcessTest, BodiesOfAnotherShapeLeaveTheStoredSettings) {
  start();
  struct Store {
    const char* route;
    const char* file;
    std::string record;
    const char* refusal;  // the start of the error text
  };
  const Store stores[] = {
      {"/api/visual_rules", "config/visual_rules.json",
       R"({"rules":[],"ext_handler_map":[{"ext":"png","handler":"image_handler"}]})",
       "Invalid visual rules: "},
      {"/api/audio_rules", "config/audio_rules.json",
       R"({"rules":[],"ext_handler_map":[{"ext":"flac","handler":"audio_handler"}]})",
       "Invalid audio rules: "},
      {"/api/llm_config", "config/llm_config.json",
       R"({"active_profile_id":"p","profiles":[{"id":"p","name":"P","provider":"ollama",)"
       R"("base_url":"http://127.0.0.1:9","model":"m"}]})",
       "Invalid JSON payload: "},
  };
  struct Body {
    const char* body;
    const char* reason;
  };
  const Body bodies[] = {
      {"[]", "invalid type: sequence"},
      {"{}", "invalid length 0"},
      {R"({"drive_list":["/"]})", "unknown field `drive_list`"},
      {R"({"rules":[],"profiles":[],"x":1})", "unknown field"},
  };
  for (const Store& store : stores) {
    ASSERT_EQ(post(store.route, store.record).status, 200) << store.route;
    const std::string stored = get(store.route).body;
    const std::string file = read_text(work_ / store.file);
    ASSERT_FALSE(file.empty()) << store.file;
    for (const Body& b : bodies) {
      const HttpResponse reply = post(store.route, b.body);
      EXPECT_EQ(reply.status, 400) << store.route << " " << b.body;
      EXPECT_TRUE(reply.body.starts_with(std::string(R"({"error":")") + store.refusal))
          << store.route << " " << b.body << ": " << reply.body;
      EXPECT_NE(reply.body.find(b.reason), std::string::npos)
          << store.route << " " << b.body << ": " << reply.body;
    }
    EXPECT_EQ(get(store.route).body, stored) << store.route;
    EXPECT_EQ(read_text(work_ / store.file), file) << store.file;
  }
}

// Every file the daemon made in its working folder is its owner's alone (0600), and every folder
// (0700), from the first write and whatever the creation mask it inherited: settings, stores,
// indexes, caches and their journals. Only what is meant for others is wider: the certificate, the
// license and agreement texts, and the web pages.
TEST_F(SettingsStoresProcessTest, EverythingTheDaemonMakesIsItsOwnersAlone) {
  const mode_t old_mask = ::umask(0);  // the daemon inherits it
  start();
  ::umask(old_mask);
  const auto upload_part = [&](const std::string& route, const std::string& name) {
    const std::string body = "--b79\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                             "\"\r\n\r\n" + std::string(4096, 'q') + "\r\n--b79--\r\n";
    return fetch(url(route), "POST", body,
                 {"Authorization: " + token_, "Content-Type: multipart/form-data; boundary=b79"});
  };
  // One call of every route that makes a file in the working folder.
  const std::pair<std::string, std::string> calls[] = {
      {"/api/visual_rules", R"({"rules":[],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})"},
      {"/api/audio_rules", R"({"rules":[],"ext_handler_map":[{"ext":"flac","handler":"audio_handler"}]})"},
      {"/api/llm_config", R"({"active_profile_id":"","profiles":[]})"},
      {"/api/sync/config", R"({"current_password":"test-pass","roots":[],"links":[]})"},
      {"/api/share_config", R"({"current_password":"test-pass","enabled":false,"users":[]})"},
      {"/api/launcher_groups", R"({"groups":[{"name":"g","items":[]}]})"},
      {"/api/search_annotations/group/create", R"({"name":"work","color":"#336699"})"},
      {"/api/write_rules",
       R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
       R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],)"
       R"("ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})"},
  };
  for (const auto& [route, body] : calls) {
    const HttpResponse reply = post(route, body);
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
  }
  const HttpResponse bundle = post("/api/settings_bundle/export", R"({"current_password":"test-pass"})");
  ASSERT_EQ(bundle.status, 200) << bundle.body;
  const std::string prefix = R"({"success":true,"schema":"vandrelle.settings.bundle","version":1,"backend":)";
  ASSERT_TRUE(bundle.body.starts_with(prefix)) << bundle.body;
  const std::string backend = bundle.body.substr(prefix.size(), bundle.body.size() - prefix.size() - 1);
  const HttpResponse imported = post("/api/settings_bundle/import",
                                     R"({"current_password":"test-pass","overwrite":true,"backend":)" +
                                         backend + R"(,"schema":"vandrelle.settings.bundle","version":1})");
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(upload_part("/api/audio_query_upload_internal", "q.wav").status, 200);
  EXPECT_EQ(upload_part("/api/visual_query_upload_internal", "q.png").status, 200);
  EXPECT_EQ(get("/api/icon?path=" + percent_component((drive_ / "docs").string()) + "&size=16").status, 200);
  // The sync database comes with the first sync state the daemon keeps.
  EXPECT_EQ(post("/api/sync/run", "{}").status, 200);

  const auto public_file = [&](const fs::path& rel) {
    return rel == "certs/crt.crt" || rel == "resources/license.txt" || rel == "resources/agreement.txt" ||
           *rel.begin() == "static";
  };
  std::vector<std::string> wider;
  for (auto it = fs::recursive_directory_iterator(work_); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), work_);
    if (rel.filename().string().starts_with("daemon-") && rel.extension() == ".log") continue;  // the test's
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      // The folders of what is meant for others: the owner's to change, anybody's to read. The audio
      // index's top folder may be passed through (the decoder runs as the person).
      const bool public_folder = *rel.begin() == "static" || rel == "resources" || rel == "certs";
      if (mode != (public_folder ? 0755 : rel == "audio_index" ? 0711 : 0700))
        wider.push_back(fmt_mode(mode) + " " + rel.string() + "/");
    } else if (mode != 0600 && !public_file(rel)) {
      wider.push_back(fmt_mode(mode) + " " + rel.string());
    }
  }
  EXPECT_TRUE(wider.empty()) << wider.size() << " wider than their owner's:\n" << joined(wider);
}

// On a full disk every settings store says so (507 and "No space left on the device.") and the file
// it would have replaced stays whole; the working folder is on a small tmpfs of the test's own.
TEST_F(SettingsStoresProcessTest, AFullDiskIsToldByEveryStoreAndTheOldFileStays) {
  if (!mount_tmpfs(work_, 64)) GTEST_SKIP() << "needs root to mount a tmpfs";
  fs::create_directories(work_ / "config");
  start();
  const std::string rules_a = R"({"rules":[],"ext_handler_map":[{"ext":"png","handler":"vision_handler"}]})";
  const std::string content_rules =
      R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
      R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],"ext_handler_map":[{"ext":")";
  struct Store {
    const char* route;
    const char* file;
    std::string first, second;
  };
  const Store stores[] = {
      {"/api/visual_rules", "config/visual_rules.json", rules_a,
       R"({"rules":[],"ext_handler_map":[{"ext":"jpg","handler":"vision_handler"}]})"},
      {"/api/audio_rules", "config/audio_rules.json",
       R"({"rules":[],"ext_handler_map":[{"ext":"flac","handler":"audio_handler"}]})",
       R"({"rules":[],"ext_handler_map":[{"ext":"ogg","handler":"audio_handler"}]})"},
      {"/api/llm_config", "config/llm_config.json",
       R"({"active_profile_id":"","profiles":[{"id":"a","name":"A","provider":"ollama","base_url":"http://127.0.0.1:9","model":"m"}]})",
       R"({"active_profile_id":"","profiles":[]})"},
      {"/api/sync/config", "config/sync_config.json",
       R"({"current_password":"test-pass","device_id":"first","roots":[],"links":[]})",
       R"({"current_password":"test-pass","device_id":"second","roots":[],"links":[]})"},
      {"/api/share_config", "config/share_config.json",
       R"({"current_password":"test-pass","enabled":false,"base_path":"/first","users":[]})",
       R"({"current_password":"test-pass","enabled":false,"base_path":"/second","users":[]})"},
      {"/api/launcher_groups", "config/launcher_groups.json", R"({"groups":[{"name":"first","items":[]}]})",
       R"({"groups":[{"name":"second","items":[]}]})"},
      {"/api/search_annotations/group/create", "config/search_annotations_local.json",
       R"({"name":"first","color":"#336699"})", R"({"name":"second","color":"#996633"})"},
      {"/api/write_rules", "config/rules.json", content_rules + R"(txt","handler":"text_handler"}]})",
       content_rules + R"(md","handler":"text_handler"}]})"},
  };
  std::vector<std::string> before;
  for (const Store& store : stores) {
    const HttpResponse stored = post(store.route, store.first);
    ASSERT_EQ(stored.status, 200) << store.route << ": " << stored.body;
    before.push_back(read_text(work_ / store.file));
    ASSERT_FALSE(before.back().empty()) << store.file;
  }
  const HttpResponse bundle = post("/api/settings_bundle/export", R"({"current_password":"test-pass"})");
  ASSERT_EQ(bundle.status, 200) << bundle.body;
  const std::string prefix = R"({"success":true,"schema":"vandrelle.settings.bundle","version":1,"backend":)";
  ASSERT_TRUE(bundle.body.starts_with(prefix)) << bundle.body;
  const std::string import = R"({"current_password":"test-pass","overwrite":true,"backend":)" +
                             bundle.body.substr(prefix.size(), bundle.body.size() - prefix.size() - 1) +
                             R"(,"schema":"vandrelle.settings.bundle","version":1})";
  const std::string config_before = read_text(work_ / "config" / "config.json");
  // Fill what is left.
  {
    std::ofstream filler(work_ / "filler", std::ios::binary);
    const std::string block(1u << 20, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  {
    std::ofstream more(work_ / "filler-tail", std::ios::binary);
    while (more.put('f')) {
    }
  }
  for (std::size_t i = 0; i < std::size(stores); ++i) {
    const HttpResponse reply = post(stores[i].route, stores[i].second);
    EXPECT_EQ(reply.status, 507) << stores[i].route << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"error":"No space left on the device."})") << stores[i].route;
    EXPECT_EQ(read_text(work_ / stores[i].file), before[i]) << stores[i].file;
  }
  const HttpResponse imported = post("/api/settings_bundle/import", import);
  EXPECT_EQ(imported.status, 507) << imported.body;
  EXPECT_EQ(imported.body, R"({"error":"No space left on the device."})");
  EXPECT_EQ(read_text(work_ / "config" / "config.json"), config_before);
  // With room again, they store.
  fs::remove(work_ / "filler");
  for (const Store& store : stores) EXPECT_EQ(post(store.route, store.second).status, 200) << store.route;
}

// A daemon killed while it indexes content may leave the temporary file of an interrupted write in
// the index folder, where nothing ever reads or removes it; the next start removes it.
TEST_F(SettingsStoresProcessTest, WhatAKilledIndexWriteLeftIsGoneAtTheNextStart) {
  for (int i = 0; i < 400; ++i)
    std::ofstream(drive_ / "docs" / ("note" + std::to_string(i) + ".txt"))
        << "note number " << i << " of many\n";
  start();
  const std::string rules =
      R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
      R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],)"
      R"("ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})";
  std::thread indexing([&] {
    fetch(url("/api/write_rules"), "POST", rules,
          {"Authorization: " + token_, "Content-Type: application/json"}, 20);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop();
  indexing.join();
  // The file a commit was writing when the process died (its name as the engine makes them).
  ASSERT_TRUE(fs::is_directory(work_ / "index"));
  std::ofstream(work_ / "index" / ".tmpQw3rTy") << R"({"segments":[)";
  restart("after-kill");
  const auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(work_ / "index")) {
      const std::string name = entry.path().filename().string();
      if (name.size() == 10 && name.starts_with(".tmp")) found.push_back(name);
    }
    return found;
  };
  EXPECT_TRUE(eventually(
      "the index's leftovers to be removed", [&] { return leftovers().empty(); }, std::chrono::seconds(30)))
      << joined(leftovers());
  EXPECT_EQ(post("/api/content_status", "{}").status, 200) << "the index opens as before";
}

template <class Route>
const Route& route_by_name(const std::vector<Route>& routes, std::string_view what) {
  return *std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.what == what; });
}

// One working-folder check on every route that reads, lists or stores a path: the folder itself,
// what lies in it, and a link from outside into it are refused; the same request for a path
// outside is served. The daemon's log is in the folder too.
TEST_F(SettingsStoresProcessTest, NoRouteReachesIntoTheWorkingFolder) {
  start();
  fs::create_directory_symlink(work_ / "config", root_ / "innocent");
  struct Route {
    const char* what;
    bool takes_folder;
    std::function<HttpResponse(const fs::path&)> call;
    int refused;
  };
  const std::vector<Route> routes = {
      {"GET download", false,
       [&](const fs::path& p) {
         return fetch(url("/api/download/" + route_path(p)), "GET", "", {"Authorization: " + token_});
       },
       403},
      {"HEAD download", false,
       [&](const fs::path& p) {
         return fetch(url("/api/download/" + route_path(p)), "HEAD", "", {"Authorization: " + token_});
       },
       403},
      {"file_extract_text", false,
       [&](const fs::path& p) {
         return post("/api/file_extract_text", R"({"path":")" + p.string() + R"("})");
       },
       403},
      {"folder_preview", true,
       [&](const fs::path& p) { return post("/api/folder_preview", R"({"path":")" + p.string() + R"("})"); },
       403},
      {"upload", true,
       [&](const fs::path& p) {
         return fetch(url("/api/upload/" + route_path(p)), "POST", multipart_file("planted.txt", "planted"),
                      {"Authorization: " + token_, "Content-Type: multipart/form-data; boundary=b79"});
       },
       403},
      {"share_config", true,
       [&](const fs::path& p) {
         return post(
             "/api/share_config",
             R"({"current_password":"test-pass","enabled":false,"users":[{"username":"s","password":"share-pass-1",)"
             R"("shares":[{"name":"files","root":")" +
                 p.string() + R"(","read_only":true}]}]})");
       },
       400},
      {"sync/config", true,
       [&](const fs::path& p) {
         return post("/api/sync/config",
                     R"({"current_password":"test-pass","roots":[{"root_id":"r1","name":"r","path":")" +
                         p.string() + R"(","enabled":true,"ignore_patterns":[]}],"links":[]})");
       },
       400},
  };
  const fs::path log = work_ / ("daemon-start.log");
  ASSERT_TRUE(fs::exists(log));
  const std::vector<fs::path> inside_files = {work_ / "config" / "config.json", work_ / "certs" / "key.key",
                                              log, root_ / "innocent" / "config.json"};
  const std::vector<fs::path> inside_folders = {work_, work_ / "config", root_ / "innocent"};
  for (const Route& route : routes) {
    for (const fs::path& path : route.takes_folder ? inside_folders : inside_files) {
      const HttpResponse reply = route.call(path);
      EXPECT_EQ(reply.status, route.refused) << route.what << " " << path << ": " << reply.body;
      EXPECT_EQ(reply.body.find("password"), std::string::npos) << route.what << " " << path;
    }
    const fs::path outside = route.takes_folder ? drive_ / "docs" : drive_ / "docs" / "report.txt";
    const HttpResponse served = route.call(outside);
    EXPECT_EQ(served.status, 200) << route.what << " " << outside << ": " << served.body;
  }
  EXPECT_FALSE(fs::exists(work_ / "planted.txt"));
  EXPECT_FALSE(fs::exists(work_ / "config" / "planted.txt"));

  // A sync folder stored in the working folder before such folders were refused is never listed.
  ASSERT_EQ(route_by_name(routes, "sync/config").call(drive_).status, 200);
  const std::string config = read_text(work_ / "config" / "sync_config.json");
  const std::size_t at = config.find(drive_.string());
  ASSERT_NE(at, std::string::npos) << config;
  std::string planted = config;
  planted.replace(at, drive_.string().size(), (work_ / "config").string());
  std::ofstream(work_ / "config" / "sync_config.json") << planted;
  const HttpResponse roots = get("/api/sync/roots");
  EXPECT_EQ(roots.status, 200);
  EXPECT_EQ(roots.body.find(work_.string()), std::string::npos) << roots.body;
}

}  // namespace
