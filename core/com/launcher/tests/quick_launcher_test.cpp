#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/icon/icon_lookup.hpp"
#include "core/com/launcher/launcher_routes.hpp"
#include "core/com/search/name_search.hpp"
#include "core/com/search/search_cache.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::launcher {
namespace {

namespace fs = std::filesystem;

// A real tree walked into drive 0: the launch-ranking example plus fillers.
class QuickLauncherTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-ql-"};
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "opt" / "edit");
    for (const char* name : {"editor.desktop", "editmeta.sh", "edit-notes.txt", "opt/edit/readme"})
      std::ofstream(root_ / name) << name;
    ::chmod((root_ / "editmeta.sh").c_str(), 0755);
    for (int i = 0; i < 60; ++i) std::ofstream(root_ / fmt::format("filler{}.dat", i)) << i;
    fs::create_directories(apps_);
    use_application_folders((menus_.path() / "share").string());
    rescan();
    search::cache_for("quick_launcher")->clear_results();
    icon::IconEnvironment env;
    env.local_server_name = "box";
    // Folders have no icon here; every file does: rows and icons must stay aligned.
    env.local_fetch = [](const std::string& path, std::uint32_t size) -> icon::IconOutcome {
      if (fs::is_directory(path) || path.ends_with("no_icon")) return icon::IconFailure{"none"};
      return icon::IconImage{"QUFB", "png", size, size};
    };
    icon::set_icon_environment(env);
  }
  void TearDown() override {
    icon::set_icon_environment({});
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // The application folders the launcher reads: empty ones of the test's own, outside the drive,
  // unless a case writes entries there (apps_), never the machine's.
  void use_application_folders(const std::string& data_dirs) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "VANDRELLE_REAL_ENV_XDG_DATA_HOME",
                             "VANDRELLE_REAL_ENV_XDG_DATA_DIRS"}) {
      if (!saved_env_.contains(name)) {
        const char* old = std::getenv(name);
        saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      }
      ::unsetenv(name);
    }
    ::setenv("XDG_DATA_HOME", (menus_.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data_dirs.c_str(), 1);
  }

  void rescan() {
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    data_ = std::make_unique<ntfs_cache::CoreData>();
    data_->add_drive(std::move(*scan), root_.string(), "box", true);
    data_->build_views();
  }

  struct Answer {
    std::uint16_t status;
    std::string body;
    std::string console;
  };
  Answer post(std::string body, std::string type = "application/json") {
    http::HttpRequest request;
    request.method = http::Method::post;
    if (!type.empty()) request.headers.set("content-type", std::move(type));
    request.body = std::move(body);
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    ::testing::internal::CaptureStdout();
    handler_(context);
    return {reply.status, reply.body(), ::testing::internal::GetCapturedStdout()};
  }
  static std::string body(std::string_view text, std::uint64_t start, std::uint64_t end,
                          std::string_view extra = "", std::string_view by = "full_path",
                          std::string_view sort = "modified") {
    return fmt::format(R"({{"mode":"wildcard","search_content":"{}","search_by":"{}","sort_by":"{}",)"
                       R"("case_sensitive":false,"kind":0,"sort_asc":false,"start":{},"end":{}{}}})",
                       text, by, sort, start, end, extra);
  }
  std::vector<std::string> names(const std::string& reply) {
    const auto tree = nlohmann::json::parse(reply, nullptr, false);
    std::vector<std::string> out;
    if (tree.is_discarded()) return out;
    for (const auto& row : tree.at("data")) {
      std::string p = row.at("full_path").get<std::string>();
      out.push_back(p.starts_with(root_.string() + "/") ? p.substr(root_.string().size() + 1) : p);
    }
    return out;
  }

  fs::path root_;
  base::testing::TempDir menus_{"vandrelle-ql-menus-"};
  fs::path apps_ = menus_.path() / "share/applications";
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::shared_mutex lock_;
  std::unique_ptr<ntfs_cache::CoreData> data_;
  http::Handler handler_ = quick_launcher_handler([this](http::RequestContext&) {
    return search::CoreHandle{nullptr, &lock_, &data_};
  });
};

TEST_F(QuickLauncherTest, LaunchablesFirstThenNamesThenFolderMatches) {
  const Answer a = post(body("edit", 0, 19));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(names(a.body), (std::vector<std::string>{"editor.desktop", "editmeta.sh", "opt/edit",
                                                     "edit-notes.txt", "opt/edit/readme"}));
  EXPECT_EQ(a.body.find("\"icons\""), std::string::npos) << "no icons asked for";
}

// An installed program is found by its menu name although no drive holds its folder, before the
// index's hits, and the page runs over both; one that the drive holds too is listed once.
TEST_F(QuickLauncherTest, InstalledProgramsByTheirMenuNamesComeFirst) {
  const std::string notepad = (apps_ / "org.example.Notepad.desktop").string();
  std::ofstream(notepad)
      << "[Desktop Entry]\nType=Application\nName=Notepad\nGenericName=Text Editor\nExec=np\n";
  const Answer all = post(body("edit", 0, 19));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(names(all.body), (std::vector<std::string>{notepad, "editor.desktop", "editmeta.sh", "opt/edit",
                                                       "edit-notes.txt", "opt/edit/readme"}));
  struct Case {
    std::uint64_t start, end;
    const char* want;
    std::vector<std::string> rows;
  } cases[] = {
      {0, 0, R"("total":6,"start":0,"end":0,"data_len":1)", {notepad}},
      {1, 2, R"("total":6,"start":1,"end":2,"data_len":2)", {"editor.desktop", "editmeta.sh"}},
      {0, 1, R"("total":6,"start":0,"end":1,"data_len":2)", {notepad, "editor.desktop"}},
      {5, 9, R"("total":6,"start":5,"end":5,"data_len":1)", {"opt/edit/readme"}},
      {6, 9, R"("total":6,"start":6,"end":6,"data_len":0)", {}},
  };
  for (const Case& c : cases) {
    const Answer a = post(body("edit", c.start, c.end));
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.start << "-" << c.end << ": " << a.body;
    EXPECT_EQ(names(a.body), c.rows) << c.start << "-" << c.end;
  }
  // A name that only the menu knows.
  EXPECT_EQ(names(post(body("notepad", 0, 9)).body), std::vector<std::string>{notepad});

  // An application folder inside the drive: its entry matches by name and by file name, once.
  fs::create_directories(root_ / "share/applications");
  std::ofstream(root_ / "share/applications/edit-tool.desktop")
      << "[Desktop Entry]\nType=Application\nName=Edit Tool\nExec=et\n";
  rescan();
  search::cache_for("quick_launcher")->clear_results();
  use_application_folders((menus_.path() / "share").string() + ":" + (root_ / "share").string());
  const Answer both = post(body("edit-tool", 0, 19));
  ASSERT_EQ(both.status, 200);
  EXPECT_EQ(names(both.body), std::vector<std::string>{"share/applications/edit-tool.desktop"});
  EXPECT_NE(both.body.find(R"("total":1,)"), std::string::npos) << both.body;
}

TEST_F(QuickLauncherTest, RefusalsAreABare400) {
  struct Case {
    const char* what;
    std::string body;
    std::string type;
  } cases[] = {
      {"sort_by path", body("edit", 0, 9, "", "full_path", "path"), "application/json"},
      {"search_by ext", body("edit", 0, 9, "", "ext", "name"), "application/json"},
      {"mode exact",
       fmt::format(R"({{"mode":"exact","search_content":"e","search_by":"name","sort_by":"name",)"
                   R"("case_sensitive":false,"kind":0,"sort_asc":true,"start":0,"end":9}})"),
       "application/json"},
      {"start after end", body("edit", 10, 9), "application/json"},
      {"text/plain", body("edit", 0, 9), "text/plain"},
      {"no content type", body("edit", 0, 9), ""},
      {"empty body", "", "application/json"},
      {"bad regex",
       fmt::format(R"({{"mode":"regex","search_content":"(","search_by":"name","sort_by":"name",)"
                   R"("case_sensitive":false,"kind":0,"sort_asc":true,"start":0,"end":9}})"),
       "application/json"},
  };
  for (const Case& c : cases) {
    const Answer a = post(c.body, c.type);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(a.body.find("error"), std::string::npos) << c.what << ": no error text is sent";
  }
}

TEST_F(QuickLauncherTest, PagesCutFromOneCachedSearch) {
  struct Case {
    std::uint64_t start, end;
    const char* want;  // total, start, end, data_len
  } cases[] = {
      {0, 1, R"("total":5,"start":0,"end":1,"data_len":2)"},
      {2, 2, R"("total":5,"start":2,"end":2,"data_len":1)"},
      {3, 1000, R"("total":5,"start":3,"end":4,"data_len":2)"},
      {7, 9, R"("total":5,"start":5,"end":5,"data_len":0)"},
  };
  bool first = true;
  for (const Case& c : cases) {
    const Answer a = post(body("edit", c.start, c.end));
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    EXPECT_NE(a.console.find(first ? "Result length: 5" : "Result Length: 5"), std::string::npos)
        << a.console;
    first = false;
  }
  // After a change of the index the kept hits may name reused slots: the next page scans again.
  data_->change_stamp = ntfs_cache::next_change_stamp();
  EXPECT_NE(post(body("edit", 0, 1)).console.find("Result length: 5"), std::string::npos);
}

TEST_F(QuickLauncherTest, InlineIconsAlignWithRows) {
  const Answer a = post(body("edit", 0, 19, R"(,"inline_icon":{"size":48})"));
  ASSERT_EQ(a.status, 200);
  const auto tree = nlohmann::json::parse(a.body, nullptr, false);
  ASSERT_FALSE(tree.is_discarded());
  const auto& rows = tree.at("data");
  const auto& icons = tree.at("icons");
  ASSERT_EQ(icons.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool folder = rows[i].at("folder").get<bool>();
    EXPECT_EQ(icons[i].is_null(), folder) << rows[i].at("full_path").get<std::string>();
    if (!folder) {
      EXPECT_EQ(icons[i].at("width").get<unsigned>(), 48u);
    }
  }
}

// Typing a word letter by letter narrows the previous hits; every keystroke must give exactly what a
// scan of the whole view gives.
TEST_F(QuickLauncherTest, NarrowingWhileTypingEqualsFullScans) {
  const unsigned seed = 54;
  std::mt19937 rng(seed);
  for (int i = 0; i < 1500; ++i) {
    static const char letters[] = "reportxa";
    std::string name;
    for (std::size_t n = 2 + rng() % 8; n > 0; --n) name += letters[rng() % 8];
    const char* ext[] = {"", ".desktop", ".sh", ".txt"};
    const fs::path file = root_ / "docs" / (name + ext[rng() % 4] + std::to_string(i));
    fs::create_directories(file.parent_path());
    std::ofstream(file) << i;
    if (rng() % 3 == 0) ::chmod(file.c_str(), 0755);
  }
  rescan();
  int narrowed = 0;
  for (const bool asc : {true, false}) {
    search::SearchResultCache warm;
    for (const char* typed : {"re", "rep", "repo", "repor", "report", "ra", "rat", "to", "tor"}) {
      records::SearchReqJson r;
      r.mode = "wildcard";
      r.search_content = typed;
      r.search_by = "name";
      r.sort_by = "modified";
      r.sort_asc = asc;
      const auto query = vandrelle::search::decode_search_query(r);
      search::SearchResultCache empty;
      auto step = search::run_name_search(r, query, *data_, lock_, warm, nullptr, /*ranked=*/true);
      auto full = search::run_name_search(r, query, *data_, lock_, empty, nullptr, /*ranked=*/true);
      ASSERT_TRUE(step && full);
      ASSERT_EQ(step->hits, full->hits) << "seed " << seed << " typed " << typed << " asc " << asc;
      narrowed += step->refined;
      ASSERT_TRUE(step->refine_info);
      step->refine_info->finished_at = std::chrono::steady_clock::now();
      warm.store(warm.generation(), search::cache_key(r),
                 {step->refine_info, std::make_shared<const search::HitList>(step->hits), "", 0});
    }
  }
  EXPECT_GE(narrowed, 8) << "typing on in the same word scans the previous hits";
}

TEST(FairPermitsTest, AThirdSearchWaitsForAPermit) {
  search::FairPermits permits(2);
  permits.acquire();
  permits.acquire();
  std::atomic<bool> third{false};
  std::thread waiter([&] {
    permits.acquire();
    third = true;
    permits.release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third.load()) << "both permits are taken";
  permits.release();
  waiter.join();
  EXPECT_TRUE(third.load());
  permits.release();
}

}  // namespace
}  // namespace vandrelle::com::launcher
