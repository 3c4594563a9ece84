// The quick launcher, the icon routes and the launcher groups against a real daemon on a virtual
// display (this binary runs inside xvfb-run, the daemon inherits its display): a solid-colour icon
// theme written by the test, selected through GTK's settings file, so icons are checked by colour.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/base64.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using nlohmann::json;

void solid_png(const fs::path& path, std::uint32_t side, std::array<std::uint8_t, 3> rgb) {
  fs::create_directories(path.parent_path());
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < side * side; ++i) px.insert(px.end(), {rgb[0], rgb[1], rgb[2], 255});
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = side;
  img.height = side;
  img.format = PNG_FORMAT_RGBA;
  png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr);
}

// The pixel in the middle of a base64 PNG, and its width.
std::pair<std::array<int, 4>, unsigned> centre_of(const std::string& base64) {
  const auto bytes = vandrelle::base::base64_decode_canonical(base64);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!bytes || !png_image_begin_read_from_memory(&img, bytes->data(), bytes->size()))
    return {{-1, -1, -1, -1}, 0};
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(img));
  png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr);
  const std::size_t i = (std::size_t{img.height / 2} * img.width + img.width / 2) * 4;
  return {{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]}, img.width};
}

// The daemon starts its toolkit thread on the first icon request and waits only a short, fixed
// time for it; on a loaded machine the toolkit's start takes longer, and those first requests get
// the placeholder (or, with raw errors, "GTK main thread unavailable"). Tests that check icons by
// colour first wait, within a generous bound, until the toolkit answers for an unrelated file.
bool wait_for_toolkit(std::uint16_t port, const std::string& token, const fs::path& file) {
  const std::string body = R"({"paths":[")" + file.string() + R"("],"raw_errors":true})";
  return eventually(
      [&] {
        const auto reply = fetch("http://127.0.0.1:" + std::to_string(port) + "/api/icons_vec", "POST", body,
                                 {"Authorization: " + token, "Content-Type: application/json"});
        return reply.status == 200 && reply.body.find("GTK main thread unavailable") == std::string::npos;
      },
      std::chrono::seconds(60));
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Searches here match whole paths, so the folder's random letters must not hold what the tests
    // type ("s1JOtP" once matched every file for "Jot"): a folder whose name would is made again.
    const auto holds_a_query = [](std::string name) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* text : {"edit", "jot", "scratch"})
        if (name.find(text) != std::string::npos) return true;
      return false;
    };
    for (int tries = 0; tries < 16; ++tries) {
      temp_.emplace("vandrelle-launcher-daemon-");
      if (!holds_a_query(temp_->path().filename().string())) break;
    }
    dir_ = temp_->path();
    fs::create_directories(dir_ / "config");
    drive_ = dir_ / "drive";
    fs::create_directories(drive_ / "opt" / "edit");
    std::ofstream(drive_ / "editor.desktop") << "[Desktop Entry]\nName=Editor\nIcon=editor-app\n";
    std::ofstream(drive_ / "editmeta.sh") << "#!/bin/sh\n";
    ::chmod((drive_ / "editmeta.sh").c_str(), 0755);
    std::ofstream(drive_ / "edit-notes.txt") << "notes\n";
    std::ofstream(drive_ / "opt" / "edit" / "readme") << "readme\n";
    for (int i = 0; i < 30; ++i) std::ofstream(drive_ / ("other" + std::to_string(i) + ".dat")) << i;

    const fs::path theme = dir_ / "xdg-data" / "icons" / "vtest";
    fs::create_directories(theme);
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=vtest\nInherits=hicolor\n"
                                            "Directories=32x32/mimetypes,32x32/apps,32x32/places\n\n"
                                            "[32x32/mimetypes]\nSize=32\nType=Fixed\n\n"
                                            "[32x32/apps]\nSize=32\nType=Fixed\n\n"
                                            "[32x32/places]\nSize=32\nType=Fixed\n";
    solid_png(theme / "32x32/apps/editor-app.png", 32, {20, 20, 220});
    solid_png(theme / "32x32/mimetypes/text-plain.png", 32, {220, 20, 20});
    solid_png(theme / "32x32/mimetypes/inode-directory.png", 32, {20, 200, 20});
    solid_png(theme / "32x32/places/folder.png", 32, {20, 200, 20});
    fs::create_directories(dir_ / "xdg-config" / "gtk-3.0");
    std::ofstream(dir_ / "xdg-config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-icon-theme-name=vtest\n";
    // The application folders are the test's own: the machine's menu entries would be found by
    // their names too. The toolkit still finds the system's file types and icons through links.
    const fs::path dirs = dir_ / "xdg-dirs";
    fs::create_directories(dirs / "applications");
    fs::create_directory_symlink("/usr/share/mime", dirs / "mime");
    fs::create_directory_symlink("/usr/share/icons", dirs / "icons");
    std::ofstream(dirs / "applications" / "org.example.Jotter.desktop")
        << "[Desktop Entry]\nType=Application\nName=Jotter\nGenericName=Scratch Pad\nExec=jotter\n";
    ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg-config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);

    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port_ = free_port();
    config.port_http = port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{drive_.string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    // Changed for the daemon alone, and put back for the next test.
    std::vector<std::pair<std::string, std::optional<std::string>>> kept;
    for (const auto& [name, value] : daemon_environment()) {
      const char* old = std::getenv(name.c_str());
      kept.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    daemon_ = start_daemon(dir_, "launcher");
    for (const auto& [name, value] : kept)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
    token_ = login_token(port_);
    ASSERT_FALSE(token_.empty());
    if (wait_for_the_toolkit()) {
      ASSERT_TRUE(wait_for_toolkit(port_, token_, drive_ / "other0.dat")) << read_text(daemon_.output);
    }
  }
  void TearDown() override {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    temp_.reset();
  }
  // Variables set (or, without a value, removed) for the daemon: none, so it has the display of
  // xvfb-run.
  virtual std::vector<std::pair<std::string, std::optional<std::string>>> daemon_environment() const {
    return {};
  }
  virtual bool wait_for_the_toolkit() const { return true; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  HttpResponse post(const std::string& path, const std::string& body,
                    const std::string& type = "application/json") {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: " + type});
  }
  HttpResponse get(const std::string& path) {
    return fetch(url(path), "GET", "", {"Authorization: " + token_});
  }
  static std::string launcher_body(const std::string& text, int start, int end,
                                   const std::string& extra = "") {
    return R"({"mode":"wildcard","search_content":")" + text +
           R"(","case_sensitive":false,"search_by":"full_path","sort_by":"modified","sort_asc":false,"start":)" +
           std::to_string(start) + R"(,"end":)" + std::to_string(end) + R"(,"kind":0)" + extra + "}";
  }
  std::vector<std::string> rows(const json& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply.at("data")) {
      const std::string path = row.at("full_path").get<std::string>();
      out.push_back(path.starts_with(drive_.string() + "/") ? path.substr(drive_.string().size() + 1) : path);
    }
    return out;
  }

  fs::path dir_, drive_;
  std::optional<vandrelle::base::testing::TempDir> temp_;
  std::uint16_t port_ = 0;
  Daemon daemon_;
  std::string token_;
};

TEST_F(LauncherProcessTest, QuickLauncherRanksPagesAndCarriesIcons) {
  const auto reply =
      post("/api/quick_launcher", launcher_body("edit", 0, 19, R"(,"inline_icon":{"size":32})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json page = json::parse(reply.body);
  EXPECT_EQ(rows(page), (std::vector<std::string>{"editor.desktop", "editmeta.sh", "opt/edit",
                                                  "edit-notes.txt", "opt/edit/readme"}));
  ASSERT_EQ(page.at("icons").size(), page.at("data").size());
  auto [colour, width] = centre_of(page.at("icons")[0].at("data").get<std::string>());
  EXPECT_EQ(colour, (std::array<int, 4>{20, 20, 220, 255})) << "editor.desktop shows its theme icon";
  EXPECT_EQ(width, 32u);
  EXPECT_EQ(centre_of(page.at("icons")[2].at("data").get<std::string>()).first,
            (std::array<int, 4>{20, 200, 20, 255}))
      << "the folder's icon";
  EXPECT_EQ(centre_of(page.at("icons")[3].at("data").get<std::string>()).first,
            (std::array<int, 4>{220, 20, 20, 255}))
      << "the text file's icon";

  // The second page comes from the cached search.
  const auto second = post("/api/quick_launcher", launcher_body("edit", 2, 3));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(rows(json::parse(second.body)), (std::vector<std::string>{"opt/edit", "edit-notes.txt"}));
  EXPECT_EQ(json::parse(second.body).count("icons"), 0u);
  EXPECT_NE(read_text(daemon_.output).find("Result Length: 5"), std::string::npos)
      << read_text(daemon_.output);

  // The name search carries icons the same way.
  const auto search =
      post("/api/search", R"({"mode":"wildcard","search_content":"edit","case_sensitive":false,)"
                          R"("search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,)"
                          R"("kind":0,"inline_icon":{"size":32}})");
  ASSERT_EQ(search.status, 200);
  const json found = json::parse(search.body);
  EXPECT_EQ(found.at("icons").size(), found.at("data").size());
  for (const auto& icon : found.at("icons")) EXPECT_FALSE(icon.is_null());
}

// An installed program outside the drive list, found by the names its menu entry gives it.
TEST_F(LauncherProcessTest, QuickLauncherFindsAnInstalledProgramByItsMenuName) {
  const std::string jotter = (dir_ / "xdg-dirs/applications/org.example.Jotter.desktop").string();
  for (const char* text : {"jotter", "scratch pad", "Jot"}) {
    const auto reply =
        post("/api/quick_launcher", launcher_body(text, 0, 19, R"(,"inline_icon":{"size":32})"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json page = json::parse(reply.body);
    EXPECT_EQ(rows(page), std::vector<std::string>{jotter}) << text;
    EXPECT_EQ(page.at("icons").size(), page.at("data").size()) << text;
  }
}

TEST_F(LauncherProcessTest, QuickLauncherRefusalsAreEmpty400s) {
  for (
      const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
          {launcher_body("edit", 10, 9), "application/json"},
          {launcher_body("edit", 0, 9), "text/plain"},
          {"", "application/json"},
          {R"({"mode":"exact","search_content":"e","case_sensitive":false,"search_by":"name","sort_by":"name",)"
           R"("sort_asc":true,"start":0,"end":9,"kind":0})",
           "application/json"},
      }) {
    const auto reply = post("/api/quick_launcher", body, type);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body.find("error"), std::string::npos) << reply.body;
  }
}

TEST_F(LauncherProcessTest, IconRoutes) {
  const std::string folder = (drive_ / "opt").string(), text = (drive_ / "edit-notes.txt").string();
  const std::string missing = (drive_ / "missing.txt").string();
  const std::string paths = R"({"paths":[")" + folder + R"(",")" + text + R"(",")" + missing + R"("])";
  const json raw = json::parse(post("/api/icons_vec", paths + R"(,"raw_errors":true})").body);
  EXPECT_EQ(raw.at("total"), 3);
  EXPECT_EQ(raw.at("success"), 2);
  EXPECT_EQ(raw.at("icons")[2],
            (json{{"status", "error"}, {"message", "Failed to get icon and fallback: Path does not exist"}}));
  EXPECT_EQ(centre_of(raw.at("icons")[0].at("data").get<std::string>()).first,
            (std::array<int, 4>{20, 200, 20, 255}));
  const json filled = json::parse(post("/api/icons_vec", paths + "}").body);
  EXPECT_EQ(filled.at("success"), 3) << "the miss gets the placeholder";
  EXPECT_EQ(filled.at("icons")[2].at("status"), "success");

  const auto one = get("/api/icon?path=" + folder + "&item_kind=directory&size=99");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body).at("width"), 32);
  EXPECT_EQ(json::parse(one.body).at("format"), "png");

  const auto peer = fetch(url("/api/icons_vec"), "POST", R"({"paths":["/x"],"raw_errors":true})",
                          {"Authorization: " + token_, "Content-Type: application/json", "x-proxy: nobody"});
  EXPECT_EQ(json::parse(peer.body).at("icons")[0].at("message"), "Remote server is not connected");
  EXPECT_EQ(post("/api/icons_vec", R"({"paths":[]})").body, R"({"error":"No paths provided"})");
}

TEST_F(LauncherProcessTest, LauncherGroupsKeepTheirIconsInTheFile) {
  const std::string entry = (drive_ / "editor.desktop").string();
  EXPECT_EQ(get("/api/launcher_groups").body, R"({"icons":{},"groups":[]})");
  const auto saved = post("/api/launcher_groups", R"({"groups":[{"name":"Work","items":[{"path":")" + entry +
                                                      R"(","name":"Ed"}]}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Each icon lookup has 5 s, and the first one of a program's entry loads the toolkit's program
  // records: on a loaded machine under the sanitizers that alone ran past the limit, and the save
  // kept the group without its icon. A read asks again for an icon the file lacks, so the icon is
  // waited for there.
  json groups;
  ASSERT_TRUE(eventually(
      "the group's icon in the file",
      [&] {
        groups = json::parse(get("/api/launcher_groups").body);
        return groups.at("icons").contains(entry);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)));
  EXPECT_EQ(groups.at("groups")[0].at("items")[0].at("name"), "Ed");
  const std::string icon = groups.at("icons").at(entry).at("icon_base64").get<std::string>();
  auto [colour, width] = centre_of(icon);
  EXPECT_EQ(width, 128u) << "the 32 px theme icon is scaled into 128 x 128";
  EXPECT_EQ(colour, (std::array<int, 4>{20, 20, 220, 255}));
  const std::string file = read_text(dir_ / "config" / "launcher_groups.json");
  EXPECT_TRUE(file.starts_with("{\n  \"icons\": {\n    \"" + entry + "\": {\n      \"icon_base64\": "))
      << file;
}

// A second daemon, "beta", whose theme draws text files yellow and folders purple: A's icon route
// with "x-proxy: beta" answers beta's icons (the same path on A is red), and a beta that stopped
// answering costs A's page no more than the peer limit.
TEST_F(LauncherProcessTest, APeersRowsGetThePeersIcons) {
  const fs::path b_dir = dir_ / "beta";
  fs::create_directories(b_dir / "config");
  fs::create_directories(b_dir / "drive" / "docs");
  std::ofstream(b_dir / "drive" / "plan.txt") << "plan\n";
  std::ofstream(b_dir / "drive" / "warm.dat") << "warm\n";
  const fs::path theme = b_dir / "xdg-data" / "icons" / "vtest";
  fs::create_directories(theme);
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=vtest\nInherits=hicolor\n"
                                          "Directories=32x32/mimetypes,32x32/places\n\n"
                                          "[32x32/mimetypes]\nSize=32\nType=Fixed\n\n"
                                          "[32x32/places]\nSize=32\nType=Fixed\n";
  solid_png(theme / "32x32/mimetypes/text-plain.png", 32, {220, 220, 20});
  solid_png(theme / "32x32/mimetypes/inode-directory.png", 32, {200, 20, 200});
  solid_png(theme / "32x32/places/folder.png", 32, {200, 20, 200});
  vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
  const std::uint16_t b_port = free_port();
  config.port_http = b_port;
  config.port_https = free_port();
  config.server_name = "beta";
  config.drive_list = std::vector<std::string>{(b_dir / "drive").string()};
  config.instance_policy.allow_multi_vandrelle = true;
  ASSERT_TRUE(vandrelle::settings::save_config_file(b_dir / "config" / "config.json", config,
                                                    vandrelle::settings::ConfigLayout::kIndented));
  const std::string kept = std::getenv("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", (b_dir / "xdg-data").c_str(), 1);
  Daemon b = start_daemon(b_dir, "beta");
  ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
  struct Stop {
    Daemon& d;
    ~Stop() {
      ::kill(d.pid, SIGCONT);
      ::kill(d.pid, SIGKILL);
      ::waitpid(d.pid, nullptr, 0);
    }
  } stop{b};
  const std::string b_base = "http://127.0.0.1:" + std::to_string(b_port);
  ASSERT_TRUE(wait_answer(b_base + "/api/ver", std::chrono::seconds(30))) << read_text(b.output);
  ASSERT_TRUE(wait_for_toolkit(b_port, login_token(b_port), b_dir / "drive" / "warm.dat"))
      << read_text(b.output);
  const auto login =
      post("/api/login_remote", R"({"remote_servers":[{"name":"beta","base_url":")" + b_base +
                                    R"(","protocol":2,"username":"root","password":"test-pass"}]})");
  ASSERT_NE(login.body.find(R"("remote_server_tokens":{"beta":{)"), std::string::npos) << login.body;

  const std::string text = (b_dir / "drive" / "plan.txt").string(),
                    folder = (b_dir / "drive" / "docs").string();
  const auto icons = [&](const std::string& body, std::vector<std::string> headers) {
    headers.push_back("Authorization: " + token_);
    headers.push_back("Content-Type: application/json");
    const auto reply = fetch(url("/api/icons_vec"), "POST", body, headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  };
  const std::string both = R"({"paths":[")" + text + R"(",")" + folder +
                           R"("],"item_kinds":["file","directory"],"raw_errors":true})";
  const json from_b = icons(both, {"x-proxy: beta"});
  ASSERT_EQ(from_b.at("success"), 2) << from_b.dump();
  EXPECT_EQ(centre_of(from_b.at("icons")[0].at("data").get<std::string>()).first,
            (std::array<int, 4>{220, 220, 20, 255}));
  EXPECT_EQ(centre_of(from_b.at("icons")[1].at("data").get<std::string>()).first,
            (std::array<int, 4>{200, 20, 200, 255}));
  const json from_a = icons(both, {});
  ASSERT_EQ(from_a.at("success"), 2) << from_a.dump();
  EXPECT_EQ(centre_of(from_a.at("icons")[0].at("data").get<std::string>()).first,
            (std::array<int, 4>{220, 20, 20, 255}));

  // A stopped peer still accepts connections (the kernel answers for it) but never replies: the
  // call must end at the peer time limit of 800 ms. The bound leaves room for a loaded machine
  // without letting a call that waits for a default socket timeout pass.
  ASSERT_EQ(::kill(b.pid, SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  const json stopped = icons(R"({"paths":[")" + (b_dir / "drive" / "new.md").string() +
                                 R"("],"item_kinds":["file"],"raw_errors":true})",
                             {"x-proxy: beta"});
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LT(took, std::chrono::milliseconds(2000)) << took.count() << " ms";
  EXPECT_EQ(stopped.at("icons")[0].at("message"), "Remote icon request failed") << stopped.dump();
}

// Without a display the daemon's toolkit cannot start: searches still answer, and the icons come
// from the theme's files.
class LauncherNoDisplayTest : public LauncherProcessTest {
 protected:
  std::vector<std::pair<std::string, std::optional<std::string>>> daemon_environment() const override {
    return {{"DISPLAY", std::nullopt}};
  }
  bool wait_for_the_toolkit() const override { return false; }
};

TEST_F(LauncherNoDisplayTest, SearchesAnswerWithIconsFromTheThemesFiles) {
  const auto reply =
      post("/api/quick_launcher", launcher_body("edit", 0, 19, R"(,"inline_icon":{"size":32})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json page = json::parse(reply.body);
  ASSERT_EQ(page.at("data").size(), 5u);
  ASSERT_EQ(page.at("icons").size(), 5u);
  EXPECT_EQ(centre_of(page.at("icons")[0].at("data").get<std::string>()).first,
            (std::array<int, 4>{20, 20, 220, 255}))
      << "editor.desktop shows its theme icon";
  const auto raw =
      json::parse(post("/api/icons_vec", R"({"paths":[")" + (drive_ / "edit-notes.txt").string() + R"(",")" +
                                             (drive_ / "opt").string() + R"("],"raw_errors":true})")
                      .body);
  EXPECT_EQ(raw.at("failed"), 0) << raw.dump();
  EXPECT_EQ(centre_of(raw.at("icons")[0].at("data").get<std::string>()).first,
            (std::array<int, 4>{220, 20, 20, 255}))
      << "the text file's icon";
  EXPECT_EQ(centre_of(raw.at("icons")[1].at("data").get<std::string>()).first,
            (std::array<int, 4>{20, 200, 20, 255}))
      << "the folder's icon";
  EXPECT_NE(read_text(daemon_.output).find("GTK background dispatcher init warning: "), std::string::npos)
      << read_text(daemon_.output);
}

// Every process that ends up a child of this one once its parent is gone: with this process a
// subreaper, what the daemon left running (a bus it started, say) lands here.
std::vector<std::string> orphans_of_this_process() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    std::istringstream rest(text.substr(close + 1));
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') found.push_back(pid + " " + read_text(entry.path() / "comm"));
  }
  return found;
}

// A daemon with a display but no session bus (started from a console, as a service): its toolkit
// must start all the same, and no bus it might have started may outlive it.
class LauncherNoSessionBusTest : public LauncherProcessTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    LauncherProcessTest::SetUp();
  }
  void TearDown() override {
    LauncherProcessTest::TearDown();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> daemon_environment() const override {
    return {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}};
  }
  bool wait_for_the_toolkit() const override { return false; }
};

TEST_F(LauncherNoSessionBusTest, AnIconWithinFiveSecondsAndNothingLeftBehind) {
  const std::string body =
      R"({"paths":[")" + (drive_ / "edit-notes.txt").string() + R"("],"raw_errors":true})";
  const auto asked = std::chrono::steady_clock::now();
  const auto reply = post("/api/icons_vec", body);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ASSERT_EQ(reply.status, 200);
  const json icons = json::parse(reply.body);
  ASSERT_EQ(icons.at("failed"), 0) << reply.body;
  EXPECT_EQ(centre_of(icons.at("icons")[0].at("data").get<std::string>()).first,
            (std::array<int, 4>{220, 20, 20, 255}));
  // The toolkit itself is up too (the clipboard needs it): a folder's icon from its theme.
  EXPECT_TRUE(wait_for_toolkit(port_, token_, drive_ / "other1.dat")) << read_text(daemon_.output);
  ::kill(daemon_.pid, SIGKILL);
  ::waitpid(daemon_.pid, nullptr, 0);
  daemon_.pid = -1;
  const std::vector<std::string> left = orphans_of_this_process();
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the daemon, the first " << left.front();
}

// A display that takes connections and never answers: GTK's start blocks for good. Icons must still
// be answered within the same bound, from the theme's files.
class LauncherStuckToolkitTest : public LauncherProcessTest {
 protected:
  void SetUp() override {
    // An X server's abstract socket that nobody serves: the first free display number from here.
    for (int display = 4100 + ::getpid() % 500; display < 4700 && display_.empty(); ++display) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (!fs::exists(name) && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(fd, 16) == 0) {
        silent_x_ = fd;
        display_ = ":" + std::to_string(display);
      } else {
        ::close(fd);
      }
    }
    ASSERT_FALSE(display_.empty()) << "no free display number";
    LauncherProcessTest::SetUp();
  }
  void TearDown() override {
    LauncherProcessTest::TearDown();
    if (silent_x_ >= 0) ::close(silent_x_);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> daemon_environment() const override {
    return {{"DISPLAY", display_}};
  }
  bool wait_for_the_toolkit() const override { return false; }
  std::string display_;
  int silent_x_ = -1;
};

TEST_F(LauncherStuckToolkitTest, IconsComeFromTheThemesFilesInTime) {
  for (int round = 0; round < 3; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    const auto reply =
        post("/api/icons_vec", R"({"paths":[")" + (drive_ / "edit-notes.txt").string() + R"(",")" +
                                   (drive_ / "editor.desktop").string() + R"("],"raw_errors":true,"size":)" +
                                   std::to_string(30 + round) + "}");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "round " << round;
    ASSERT_EQ(reply.status, 200);
    const json icons = json::parse(reply.body);
    ASSERT_EQ(icons.at("failed"), 0) << reply.body;
    EXPECT_EQ(centre_of(icons.at("icons")[0].at("data").get<std::string>()).first,
              (std::array<int, 4>{220, 20, 20, 255}));
    EXPECT_EQ(centre_of(icons.at("icons")[1].at("data").get<std::string>()).first,
              (std::array<int, 4>{20, 20, 220, 255}));
  }
}

}  // namespace
