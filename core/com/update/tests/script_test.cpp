#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/update/apply_script.hpp"
#include "core/com/update/tests/update_fixture.hpp"
#include "core/com/update/update_routes.hpp"

namespace vandrelle::com::update {
namespace {

namespace fs = std::filesystem;

UpdateContext context_at(const fs::path& root, PackageKind kind = PackageKind::standard) {
  UpdateContext context;
  context.install_root = root;
  context.kind = kind;
  context.package_name = "Vandrelle-desktop-linux-x86_64.zip";
  return context;
}

// The whole script for a root and items with spaces and quotes, byte for byte against the recorded
// text (re-record with VANDRELLE_UPDATE_GOLDEN=1 when the script is meant to change).
TEST(ScriptTest, TextMatchesTheRecordedScript) {
  base::testing::TempDir dir("vandrelle-update-");
  // The restart target is checked on disk, so the odd root is made for real and named in the text
  // through a fixed link-free spelling.
  const fs::path root = dir / "Van drelle's \"home\"";
  fs::create_directories(root);
  testing::write_bytes(root / "Vandrelle", "old");
  ScriptInputs inputs;
  inputs.processes = {{4242, 987654}, {77, 1}};
  inputs.elevated = true;
  inputs.environment = {{"VANDRELLE_REAL_USER", "o'brien"}, {"VANDRELLE_ELEVATED", "1"}};
  const auto text = build_update_script(context_at(root), "2.38.0",
                                        {"Vandrelle", "lib dir", "it's \"quoted\"", "resources"}, inputs);
  ASSERT_TRUE(text) << text.error().message;
  std::string normalised = *text;
  for (std::size_t at; (at = normalised.find(dir.path().string())) != std::string::npos;)
    normalised.replace(at, dir.path().string().size(), "/TMP");
  const fs::path golden = fs::path(VANDRELLE_UPDATE_TEST_SOURCE) / "apply_update.golden";
  if (std::getenv("VANDRELLE_UPDATE_GOLDEN") != nullptr) testing::write_bytes(golden, normalised);
  EXPECT_EQ(normalised, testing::read_bytes(golden));

  // Not elevated: the desktop program is the restart; the AppImage kind restarts the AppImage.
  inputs.elevated = false;
  const auto plain = build_update_script(context_at(root), "2.38.0", {"Vandrelle"}, inputs);
  EXPECT_NE(plain->find("\nVANDRELLE_LAUNCH_CWD='/"), std::string::npos);
  EXPECT_NE(plain->find("/Vandrelle' >/dev/null 2>&1 &\nexit 0\n"), std::string::npos);
  const auto appimage =
      build_update_script(context_at(dir / "nowhere", PackageKind::appimage), "2.38.0", {"x"}, inputs);
  ASSERT_TRUE(appimage);
  EXPECT_NE(
      appimage->find("\nnohup '" + (dir / "nowhere/Vandrelle.AppImage").string() + "' >/dev/null 2>&1 &\n"),
      std::string::npos);

  const auto missing = build_update_script(context_at(dir / "nowhere"), "2.38.0", {"x"}, inputs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "restart target does not exist: " + (dir / "nowhere/Vandrelle").string());
}

TEST(ScriptTest, ManagedItemsAddTheProgramNames) {
  EXPECT_EQ(managed_items({"b", "Vandrelle", "a b"}),
            (std::vector<std::string>{"Vandrelle", "Vandrelle.AppImage", "Vandrelle.app", "Vandrelle.exe",
                                      "a b", "b"}));
}

int run_script(const fs::path& script, const std::string& path_prefix = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!path_prefix.empty()) ::setenv("PATH", (path_prefix + ":" + std::getenv("PATH")).c_str(), 1);
    ::execl("/bin/sh", "/bin/sh", script.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fixture install root: the old program, a user's settings, a data file that the package does
// not name, and a staged new version with a folder and a name with spaces.
struct Installation {
  base::testing::TempDir dir{"vandrelle-update-"};
  fs::path root = dir / "install";
  fs::path folder = root / ".update/2.38.0";
  Installation() {
    testing::write_bytes(root / "Vandrelle", "#!/bin/sh\necho old\n");
    testing::write_bytes(root / "Vandrelle.AppImage", "old appimage");
    testing::write_bytes(root / "config/config.json", "{\"keep\": true}");
    testing::write_bytes(root / "resources/old.txt", "old resource");
    // The new program records that it was started, and from where.
    testing::write_bytes(folder / "staging/Vandrelle",
                         "#!/bin/sh\npwd > started\necho \"$VANDRELLE_LAUNCH_CWD\" >> started\n");
    testing::write_bytes(folder / "staging/resources/new.txt", "new resource");
    testing::write_bytes(folder / "staging/read me.txt", "spaces");
    testing::write_bytes(folder / "apply.lock", "");
  }
  fs::path script() {
    ScriptInputs inputs;
    inputs.processes = {{::getpid(), 1}};  // a start time that is not ours: never waited for or stopped
    const auto text =
        build_update_script(context_at(root), "2.38.0", {"Vandrelle", "read me.txt", "resources"}, inputs);
    EXPECT_TRUE(text);
    EXPECT_TRUE(write_update_script(folder / "apply_update.sh", *text));
    return folder / "apply_update.sh";
  }
};

TEST(ScriptTest, InstallsKeepsTheBackupAndRestarts) {
  Installation install;
  ASSERT_EQ(run_script(install.script()), 0);
  const fs::path root = install.root;
  EXPECT_EQ(testing::read_bytes(root / "resources/new.txt"), "new resource");
  EXPECT_FALSE(fs::exists(root / "resources/old.txt"));
  EXPECT_EQ(testing::read_bytes(root / "read me.txt"), "spaces");
  EXPECT_FALSE(fs::exists(root / "Vandrelle.AppImage"));  // a program name the package lacks goes
  EXPECT_EQ(testing::read_bytes(root / "config/config.json"), "{\"keep\": true}");
  EXPECT_NE(::access((root / "Vandrelle").c_str(), X_OK), -1);
  // The old program stays in the backup until the restarted daemon confirms.
  EXPECT_EQ(testing::read_bytes(install.folder / "backup/Vandrelle"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(testing::read_bytes(install.folder / "backup/Vandrelle.AppImage"), "old appimage");
  EXPECT_FALSE(fs::exists(install.folder / "staging"));
  EXPECT_FALSE(fs::exists(install.folder / "apply.lock"));
  EXPECT_TRUE(fs::exists(install.folder / "installed"));
  // The restarted program creates the file before it writes its lines: wait for the whole text.
  const std::string started = root.string() + "\n" + root.string() + "\n";
  for (int i = 0; i < 100 && testing::read_bytes(root / "started") != started; ++i) ::usleep(50000);
  EXPECT_EQ(testing::read_bytes(root / "started"), started);

  finish_installed_updates(root);
  EXPECT_FALSE(fs::exists(install.folder / "backup"));
  EXPECT_FALSE(fs::exists(install.folder / "installed"));
  EXPECT_TRUE(fs::exists(install.folder / "apply_update.sh"));
}

// The second staged move fails: everything the backup holds goes back and nothing restarts.
TEST(ScriptTest, FailedMoveRollsBack) {
  Installation install;
  const fs::path fake = install.dir / "fake-bin";
  testing::write_bytes(fake / "mv",
                       "#!/bin/sh\ncase \"$1\" in *staging/read*) exit 1;; esac\nexec /bin/mv \"$@\"\n");
  ::chmod((fake / "mv").c_str(), 0755);
  ASSERT_EQ(run_script(install.script(), fake.string()), 1);
  const fs::path root = install.root;
  EXPECT_EQ(testing::read_bytes(root / "Vandrelle"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(testing::read_bytes(root / "Vandrelle.AppImage"), "old appimage");
  EXPECT_EQ(testing::read_bytes(root / "resources/old.txt"), "old resource");
  EXPECT_EQ(testing::read_bytes(root / "config/config.json"), "{\"keep\": true}");
  EXPECT_FALSE(fs::exists(install.folder / "installed"));
  EXPECT_FALSE(fs::exists(install.folder / "apply.lock"));
  ::usleep(300000);
  EXPECT_FALSE(fs::exists(root / "started"));
}

}  // namespace
}  // namespace vandrelle::com::update
