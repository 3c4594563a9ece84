#include "desktop/core/commands.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/core/export_file.hpp"
#include "desktop/core/flags.hpp"
#include "desktop/core/main_window_state.hpp"

namespace vandrelle::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FakeHost : public CommandHost {
 public:
  bool window_exists(std::string_view label) override { return label == "main" || label == "contextsearch"; }
  void set_always_on_top(std::string_view label, bool on) override { on_top.emplace_back(label, on); }
  std::expected<void, DesktopError> hide_window(std::string_view label, std::string_view reason) override {
    hidden.emplace_back(label, reason);
    return {};
  }
  void deliver_main_action(const PendingMainWindowAction& action) override { delivered.push_back(action); }
  void request_exit() override { ++exits; }
  std::expected<void, DesktopError> initialize_context_window_geometry(
      bool full, const std::optional<LegacyContextSizes>& legacy) override {
    layouts.emplace_back(full, legacy.has_value());
    return {};
  }
  void set_context_window_layout_mode(bool full) override { layouts.emplace_back(full, false); }
  bool suspend_when_hidden() override { return suspend; }
  std::uint16_t local_port() override { return 8123; }
  void schedule_main_release(std::uint64_t epoch, Checkpoint checkpoint) override {
    releases.emplace_back(epoch, std::move(checkpoint));
  }
  bool suspend = true;
  std::vector<std::pair<std::uint64_t, Checkpoint>> releases;

  std::vector<std::pair<std::string, bool>> on_top;
  std::vector<std::pair<std::string, std::string>> hidden;
  std::vector<PendingMainWindowAction> delivered;
  int exits = 0;
  std::vector<std::pair<bool, bool>> layouts;  // full, legacy sizes given
};

std::optional<CommandAnswer> call(FakeHost& host, const std::string& name, const json& args,
                                  const std::string& label = "main") {
  return invoke_dispatcher({name, &args, label, ""}, host);
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    const char* in;
    const char* out;  // null: an error
  };
  const Case cases[] = {
      {"", ""},          {"YQ==", "a"},     {"YWI=", "ab"},    {"YWJj", "abc"},    {"YQ", nullptr},
      {"YQ=", nullptr},  {"YR==", nullptr}, {"YWJ=", nullptr}, {"Y Q==", nullptr}, {"YQ==YQ==", nullptr},
      {"=YQ=", nullptr}, {"YQ=a", nullptr}, {"Y-_=", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = decode_base64_strict(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  // The first fault, said with its byte and offset.
  const std::pair<const char*, const char*> faults[] = {
      {"YQ", "Invalid input length."},
      {"Y Q=", "Invalid byte 32, offset 1."},
      {"YQ==YQ==", "Invalid byte 61, offset 2."},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const auto& [in, message] : faults)
    EXPECT_EQ(decode_base64_strict(in).error().message(), message) << in;
}

TEST(ExportNameTest, CleaningAndNumbering) {
  EXPECT_EQ(clean_export_name("a/b:c?.csv"), "a_b_c_.csv");
  EXPECT_EQ(clean_export_name("   "), "vandrelle-export.txt");
  EXPECT_EQ(clean_export_name("\u3000 x\ty \u00a0"), "x_y");
  EXPECT_EQ(clean_export_name("a\"*<>\\|\x7f\xc2\x85z"), "a________z");
  EXPECT_EQ(clean_export_name(".."), "..");
  EXPECT_EQ(numbered_export_name("report.csv", "3"), "report-3.csv");
  EXPECT_EQ(numbered_export_name(".bashrc", "1"), ".bashrc-1");
  EXPECT_EQ(numbered_export_name("notes.", "1"), "notes-1.");
  EXPECT_EQ(numbered_export_name("archive.tar.gz", "2"), "archive.tar-2.gz");
  EXPECT_EQ(numbered_export_name("..", "1"), "vandrelle-export-1");
}

class SaveExportTest : public ::testing::Test {
 protected:
  SaveExportTest() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SaveExportTest() override {
    for (const auto& [name, value] : saved_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home/.config").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    fs::create_directories(dir_ / "home/.config");
    std::ofstream(dir_ / "home/.config/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  }
  fs::path downloads() const { return dir_ / "home/Downloads"; }
  std::string save(const std::string& name, const std::string& b64 = "aGk=") {
    const auto answer = call(host_, "save_export_file", {{"file_name", name}, {"content_base64", b64}});
    EXPECT_TRUE(answer.has_value());
    if (!*answer) return "error: " + answer->error().message;
    return fs::path((*answer)->get<std::string>()).lexically_relative(dir_ / "home").string();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  base::testing::TempDir dir_;
  FakeHost host_;
};

TEST_F(SaveExportTest, CollisionsTakeTheNextNameAndNeverTruncate) {
  fs::create_directories(downloads());
  for (const char* existing : {"report.csv", "report-1.csv", "report-2.csv", ".bashrc", "notes."})
    std::ofstream(downloads() / existing) << "old";
  EXPECT_EQ(save("report.csv"), "Downloads/report-3.csv");
  EXPECT_EQ(save(".bashrc"), "Downloads/.bashrc-1");
  EXPECT_EQ(save("notes."), "Downloads/notes-1.");
  EXPECT_EQ(save("a/b:c?.csv"), "Downloads/a_b_c_.csv");
  EXPECT_EQ(save("  "), "Downloads/vandrelle-export.txt");
  EXPECT_EQ(*base::read_file(downloads() / "report.csv"), "old");
  EXPECT_EQ(*base::read_file(downloads() / "report-3.csv"), "hi");
}

TEST_F(SaveExportTest, ManyCollisionsStillCreateANewFile) {
  fs::create_directories(downloads());
  std::ofstream(downloads() / "x.txt") << "old";
  for (int n = 1; n <= 9999; ++n) std::ofstream(downloads() / ("x-" + std::to_string(n) + ".txt")) << "old";
  const std::string saved = save("x.txt");
  EXPECT_TRUE(saved.starts_with("Downloads/x-")) << saved;
  EXPECT_EQ(*base::read_file(dir_ / "home" / saved), "hi");
  EXPECT_EQ(*base::read_file(downloads() / "x-9999.txt"), "old");
}

// Each folder's failure in order, in the words of its own step.
TEST(SaveExportMessageTest, EachFolderSaysWhichStepFailed) {
  const ExportSaveError error{{{true, "/a", std::error_code(ENOTDIR, std::system_category())},
                               {false, "/b/r.txt", std::error_code(EACCES, std::generic_category())}}};
  EXPECT_EQ(
      error.message(),
      "Failed to save export file in all fallback directories: create dir failed (/a): Not a directory | "
      "write failed (/b/r.txt): Permission denied");
}

TEST_F(SaveExportTest, ReadOnlyFoldersFallThroughAndFailuresAreListed) {
  if (::geteuid() == 0) {
    // Root writes into read-only folders; a file in place of the folder fails for anyone.
    std::ofstream(downloads()) << "not a folder";
  } else {
    fs::create_directories(downloads());
    fs::permissions(downloads(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_EQ(save("r.txt"), "Documents/r.txt");
  const auto bad = call(host_, "save_export_file", {{"file_name", "r.txt"}, {"content_base64", "aGk"}});
  ASSERT_FALSE(*bad);
  EXPECT_TRUE(bad->error().message.starts_with("Invalid export payload: ")) << bad->error().message;
  EXPECT_FALSE(fs::exists(dir_ / "home/Documents/r-1.txt"));

  // Every candidate blocked (each lies below a plain file): each failure is listed, in order.
  std::ofstream(dir_ / "plain") << "";
  ::setenv("HOME", (dir_ / "plain/home").c_str(), 1);
  ::setenv("TMPDIR", (dir_ / "plain/tmp").c_str(), 1);
  const auto all = call(host_, "save_export_file", {{"file_name", "r.txt"}, {"content_base64", "aGk="}});
  ASSERT_FALSE(*all);
  const std::string& message = all->error().message;
  const std::string home = (dir_ / "plain/home").string();
  EXPECT_EQ(message.rfind("Failed to save export file in all fallback directories: create dir failed (" +
                              home + "/Downloads): ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find(" | create dir failed (" + home + "/Documents): "), std::string::npos) << message;
  EXPECT_NE(message.find(" | create dir failed (" + (dir_ / "plain/tmp").string() + "): "), std::string::npos)
      << message;
}

TEST(DispatcherTest, NamesArgumentsAndNull) {
  FakeHost host;
  EXPECT_FALSE(call(host, "Save_export_file", json::object()).has_value());
  EXPECT_FALSE(call(host, "save_export_file ", json::object()).has_value());
  EXPECT_FALSE(call(host, "get_context_session", {{"session_id", "x"}}).has_value());
  EXPECT_EQ(not_found_message("x"), "Command x not found");

  // The first bad argument ends the call and is named with the command.
  const auto missing = call(host, "save_export_file", {{"content_base64", 5}});
  ASSERT_FALSE(*missing);
  EXPECT_NE(missing->error().message.find("`file_name`"), std::string::npos) << missing->error().message;
  EXPECT_NE(missing->error().message.find("`save_export_file`"), std::string::npos);
  const auto wrong = call(host, "save_export_file", {{"file_name", "a"}, {"content_base64", 5}});
  EXPECT_NE(wrong->error().message.find("`content_base64`"), std::string::npos) << wrong->error().message;
  const auto ctx =
      call(host, "show_native_file_context_menu", {{"paths", {"a"}}, {"client_x", 1}, {"client_y", 2}});
  EXPECT_EQ(ctx->error().message, "Native file context menu is only available on Windows.");
  const auto big = call(host, "show_native_file_context_menu", {{"paths", {"a"}}, {"client_x", 1LL << 40}});
  EXPECT_NE(big->error().message.find("`client_x`"), std::string::npos);
  EXPECT_EQ(call(host, "open_macos_permission", {{"permission", "x"}})->error().message, "macOS only");
  EXPECT_NE(call(host, "open_macos_permission", json::object())->error().message.find("`permission`"),
            std::string::npos);
  EXPECT_EQ(**call(host, "set_desktop_window_memory_usage_target", {{"low", true}, {"reason", nullptr}}),
            json());
  const auto perms = **call(host, "get_macos_permissions", json::object());
  EXPECT_EQ(perms.dump().substr(0, 20), R"({"accessibility":nul)");  // keys present
  EXPECT_EQ(perms["supported"], false);

  // null equals missing: hide_context_window without a label hides "contextsearch".
  g_main_window_hidden_by_user = false;
  EXPECT_EQ(**call(host, "hide_context_window", {{"window_label", nullptr}}), json());
  ASSERT_EQ(host.hidden.size(), 1u);
  EXPECT_EQ(host.hidden[0].first, "contextsearch");
  EXPECT_EQ(host.hidden[0].second, "hide context window command");
  EXPECT_FALSE(g_main_window_hidden_by_user);
  EXPECT_EQ(**call(host, "hide_context_window", {{"window_label", "main"}}), json());
  EXPECT_TRUE(g_main_window_hidden_by_user);
  EXPECT_EQ(call(host, "hide_context_window", {{"window_label", "nope"}})->error().message,
            "Window not found: nope");

  EXPECT_EQ(call(host, "open_external_url", {{"url", "https://other.example/"}})->error().message,
            "Unsupported external url");
  EXPECT_EQ(call(host, "open_external_url", {{"url", "https://vandrelle.example.evil/"}})->error().message,
            "Unsupported external url");
}

TEST(MainWindowPageStateTest, OnlyTheNewestActionIsDeliveredWhenReady) {
  FakeHost host;
  MainWindowPageState& state = main_window_page_state();
  state.mark_loading();
  EXPECT_FALSE(state.queue({std::string("/a"), std::nullopt, false}));
  EXPECT_FALSE(state.queue({std::string("/b"), std::string("{}"), true}));
  // From another window: nothing happens.
  EXPECT_EQ(**call(host, "desktop_window_ready", json::object(), "contextsearch"), json());
  EXPECT_TRUE(host.delivered.empty());
  EXPECT_EQ(**call(host, "desktop_window_ready", json::object(), "main"), json());
  ASSERT_EQ(host.delivered.size(), 1u);
  EXPECT_EQ(host.delivered[0].route, "/b");
  // Ready: a new action goes at once; a hide drops a held one.
  EXPECT_TRUE(state.queue({std::nullopt, std::nullopt, true}));
  state.mark_loading();
  EXPECT_FALSE(state.queue({std::string("/c"), std::nullopt, false}));
  state.clear_pending();
  EXPECT_FALSE(state.mark_ready());
}

TEST(RelaunchLineTest, QuotesEveryValue) {
  EXPECT_EQ(
      relaunch_command_line("/home/o'neil", "/opt/v"),
      "sleep 2 && cd '/home/o'\\''neil' && VANDRELLE_LAUNCH_CWD='/home/o'\\''neil' '/opt/v' >/dev/null 2>&1");
  EXPECT_EQ(relaunch_command_line("", "/v"),
            "sleep 2 && cd '' && VANDRELLE_LAUNCH_CWD='' '/v' >/dev/null 2>&1");
}

TEST(CommandsTest, ContextLayoutCommands) {
  FakeHost host;
  // Only the context window may call them; the text names it whatever window called.
  auto r = call(host, "initialize_context_window_geometry", json{{"mode", "full"}}, "main");
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message, "Window geometry initialization is only available for contextsearch");
  r = call(host, "set_context_window_layout_mode", json{{"mode", "full"}}, "main");
  EXPECT_EQ(r->error().message, "Window layout switching is only available for contextsearch");
  EXPECT_TRUE(host.layouts.empty());

  struct Case {
    const char* name;
    json args;
    std::optional<std::pair<bool, bool>> layout;  // none: an argument error
  };
  const Case cases[] = {
      {"set_context_window_layout_mode", json{{"mode", " COMPACT "}}, std::pair{false, false}},
      {"set_context_window_layout_mode", json{{"mode", "compact2"}}, std::pair{true, false}},
      {"set_context_window_layout_mode", json::object(), std::nullopt},
      {"initialize_context_window_geometry", json{{"mode", "compact"}, {"legacy_sizes", nullptr}},
       std::pair{false, false}},
      {"initialize_context_window_geometry",
       json{{"mode", "full"}, {"legacy_sizes", json{{"full", json::array({1300, 900})}}}},
       std::pair{true, true}},
      {"initialize_context_window_geometry", json{{"mode", "full"}, {"legacy_sizes", 5}}, std::nullopt},
  };
  for (const Case& c : cases) {
    host.layouts.clear();
    r = call(host, c.name, c.args, "contextsearch");
    ASSERT_TRUE(r) << c.args;
    if (!c.layout) {
      ASSERT_FALSE(*r) << c.args;
      EXPECT_EQ(r->error().message.rfind("invalid args `", 0), 0u) << r->error().message;
      EXPECT_TRUE(host.layouts.empty());
      continue;
    }
    ASSERT_TRUE(*r) << r->error().message;
    ASSERT_EQ(host.layouts.size(), 1u) << c.args;
    EXPECT_EQ(host.layouts[0], *c.layout) << c.args;
  }
}

TEST(CommandsTest, MainWindowCheckpoint) {
  FakeHost host;
  IdleState& idle = idle_state();
  idle.main_window_epoch = 0;
  const std::uint64_t hidden = *advance_main_window_epoch(idle, false);
  const json cp{{"route", "/search"}, {"views", json{{"/search", json{{"q", "x"}}}}}};
  const auto offer = [&](const std::string& label, const std::string& url, std::uint64_t epoch) {
    CommandCall c{"checkpoint_hidden_main_window", nullptr, label, url};
    const json args{{"epoch", epoch}, {"checkpoint", cp}};
    c.args = &args;
    return invoke_dispatcher(c, host);
  };
  // Another window, another origin, or with the setting off: dropped, answered null all the same.
  EXPECT_EQ(offer("contextsearch", "http://127.0.0.1:8123/search", hidden)->value(), json(nullptr));
  EXPECT_EQ(offer("main", "http://127.0.0.1:9999/search", hidden)->value(), json(nullptr));
  host.suspend = false;
  EXPECT_EQ(offer("main", "http://127.0.0.1:8123/search", hidden)->value(), json(nullptr));
  EXPECT_TRUE(host.releases.empty());
  host.suspend = true;
  EXPECT_EQ(offer("main", "http://127.0.0.1:8123/search", hidden)->value(), json(nullptr));
  ASSERT_EQ(host.releases.size(), 1u);
  EXPECT_EQ(host.releases[0].first, hidden + 1);
  EXPECT_EQ(offer("main", "http://127.0.0.1:8123/search", hidden)->value(), json(nullptr));
  EXPECT_EQ(host.releases.size(), 1u) << "one checkpoint per hidden epoch";
  const json bad{{"epoch", -1}, {"checkpoint", cp}};
  EXPECT_FALSE(*call(host, "checkpoint_hidden_main_window", bad));

  // The main page takes the stored checkpoint back once; another window gets null and leaves it.
  {
    std::lock_guard lock(idle.checkpoint_mutex);
    idle.checkpoint = Checkpoint{"/search", json::object()};
  }
  const json none = json::object();
  CommandCall take{"take_main_window_checkpoint", &none, "contextsearch",
                   "http://127.0.0.1:8123/context-search"};
  EXPECT_EQ(invoke_dispatcher(take, host)->value(), json(nullptr));
  take.window_label = "main";
  take.page_url = "http://127.0.0.1:8123/search";
  EXPECT_EQ(invoke_dispatcher(take, host)->value(), (json{{"route", "/search"}, {"views", json::object()}}));
  EXPECT_EQ(invoke_dispatcher(take, host)->value(), json(nullptr));
}

}  // namespace
}  // namespace vandrelle::desktop
