#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/system_user.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/openfile/desktop_entry.hpp"
#include "core/com/openfile/openfile_routes.hpp"
#include "core/com/openfile/reveal.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::openfile {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

void write_file(const fs::path& path, std::string_view bytes, fs::perms perms = fs::perms(0644)) {
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopEntryTest, ExecLines) {
  const fs::path file = "/usr/share/applications/x.desktop";
  struct Case {
    std::string exec;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"sh -c 'echo a b' %F", {"sh", "-c", "echo a b"}},
      {"app '--title=My App' --desktop=%k", {"app", "--title=My App", "--desktop=" + file.string()}},
      {"app 100%%", {"app", "100%"}},
      {"%U", {}},
      {"my\\ app", {"my app"}},
      {"a \"b 'c' d\" 'e \"f\"'", {"a", "b 'c' d", "e \"f\""}},
      {"a '' \"\"  b", {"a", "b"}},
      {"tool %c --x", {"tool", "Name Here", "--x"}},
      {"tool %\xC3\xA4z", {"tool", "z"}},
      {"tool 'open", {"tool", "open"}},
      {"tool trail\\", {"tool", "trail"}},
      {"env GDK_SCALE=2 /opt/tool/bin/tool %U", {"env", "GDK_SCALE=2", "/opt/tool/bin/tool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(expand_exec_line(c.exec, std::string("Name Here"), file), c.args);
  }
}

TEST(DesktopEntryTest, FilesAndKeys) {
  TempDir dir;
  write_file(dir / "App.Desktop",
             "[Desktop Entry]\r\nExec = tool --x \r\nName=First\r\nName=Second\r\n"
             "Exec=tool --y\r\n[Desktop Action new]\r\nExec=other\r\n");
  write_file(dir / "app.desktop~", "[Desktop Entry]\nExec=x\n");
  write_file(dir / "none.desktop", "[Other]\nExec=x\n");
  write_file(dir / "run.desktop", "#!/bin/sh\n", fs::perms(0755));
  write_file(dir / "script", "#!/bin/sh\n", fs::perms(0755));
  write_file(dir / "one", "#", fs::perms(0755));
  write_file(dir / "elf",
             "\x7F"
             "ELF",
             fs::perms(0755));
  write_file(dir / "plain.sh", "#!/bin/sh\n");
  write_file(dir / ".desktop", "[Desktop Entry]\nExec=x\n");

  EXPECT_TRUE(is_desktop_entry_file(dir / "App.Desktop"));
  EXPECT_FALSE(is_desktop_entry_file(dir / "app.desktop~"));
  EXPECT_FALSE(is_desktop_entry_file(dir / ".desktop"));
  EXPECT_TRUE(is_desktop_entry_file(dir / "run.desktop"));
  EXPECT_FALSE(is_directly_executable(dir / "run.desktop"));
  EXPECT_TRUE(is_directly_executable(dir / "script"));
  EXPECT_TRUE(is_directly_executable(dir / "elf"));
  EXPECT_FALSE(is_directly_executable(dir / "one"));
  EXPECT_FALSE(is_directly_executable(dir / "plain.sh"));

  EXPECT_EQ(desktop_file_id("/usr/share/applications/org.example.App.desktop"), "org.example.App");
  EXPECT_EQ(desktop_file_id("/x/Tool.DESKTOP"), "Tool.DESKTOP");

  const auto entry = parse_desktop_entry(dir / "App.Desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->exec, "tool --y");
  EXPECT_EQ(entry->name, "First");
  EXPECT_EQ(parse_desktop_entry(dir / "none.desktop").error(),
            (OpenError{OpenFailure::entry, "Desktop entry missing Exec"}));
  EXPECT_FALSE(parse_desktop_entry(dir / "missing.desktop"));

  std::vector<fs::path> dirs;
  push_unique_path(dirs, "/usr/share/applications");
  push_unique_path(dirs, "/usr/share//applications");
  EXPECT_EQ(dirs.size(), 1u);

  EXPECT_EQ(file_manager_for_handler("org.gnome.Nautilus.desktop"), "nautilus");
  EXPECT_EQ(file_manager_for_handler("Thunar.desktop"), "thunar");
  EXPECT_EQ(file_manager_for_handler("pcmanfm.desktop"), std::nullopt);
}

struct Reply {
  int status = 0;
  std::string type;
  std::string body;
};

Reply call(const http::Handler& handler, std::string target, std::string body = {},
           std::string content_type = "application/json") {
  http::HttpRequest request;
  request.target = std::move(target);
  if (!content_type.empty()) request.headers.add("Content-Type", content_type);
  request.body = std::move(body);
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  return {reply.status, std::string(reply.headers.get("content-type").value_or("")), reply.body()};
}

TEST(OpenfileRoutesTest, Refusals) {
  const http::Handler open = openfile_handler();
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string body, type;
    int status;
    std::string content_type, reply;
  };
  const std::vector<Case> cases = {
      {"{\"path\":\"/tmp\",\"work_folder\":\"\"}", "application/json", 400, html, ""},
      {"{\"path\":\"/tmp\",\"work_folder\":\"\",\"admin\":false}", "text/plain", 400, html, ""},
      {"", "application/json", 400, html, ""},
      {"{\"path\":\"   \",\"work_folder\":\"\",\"admin\":false}", "application/json", 400,
       "application/json; charset=utf-8", "{\"error\":\"Path is empty.\"}"},
      {"[\"/no/such/path\",\"\",true]", "application/json", 404, "application/json; charset=utf-8",
       "{\"error\":\"Path does not exist.\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + c.type);
    const Reply reply = call(open, "/api/openfile", c.body, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.type, c.content_type);
    EXPECT_EQ(reply.body, c.reply);
  }
  const http::Handler locate = locate_handler();
  for (const std::string target : {"/api/locate", "/api/locate/?path=", "/api/locate?path=%2Fno%2Fsuch",
                                   "/api/locate?path=C%3A%2Fx%2Fy", "/api/locate?path=%25zz"}) {
    SCOPED_TRACE(target);
    const Reply reply = call(locate, target, "", "");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "Path not found");
    EXPECT_EQ(reply.type, "text/plain; charset=utf-8");
  }
}

// Real launches: as root, for a test user behind sudo, through the real gio and xdg-mime with a
// temporary XDG configuration whose applications are a recording script.
class SessionLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(
        base::testing::ensure_system_user("vandrelle-opn", "--no-create-home --shell /usr/sbin/nologin"));
    user_ = *platform::lookup_user_by_name("vandrelle-opn");
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* sub : {"bin", "data/applications", "config", "files", "work"})
      fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "files", fs::perms(0777));
    const std::string recorder =
        "#!/bin/sh\n{ echo \"prog:$(basename \"$0\")\"; echo \"uid:$(id -u)\"; "
        "echo \"cwd:$(pwd)\"; echo \"vars:$(env | grep -c '^VANDRELLE_')\"; "
        "for a in \"$@\"; do echo \"arg:$a\"; done; echo end; } >> " +
        record().string() + "\n";
    for (const char* name : {"recorder", "nautilus", "vi", "vim"})
      write_file(dir_ / "bin" / name, recorder, fs::perms(0755));
    const std::string bin = (dir_ / "bin").string();
    write_file(dir_ / "data/applications/rec.desktop",
               "[Desktop Entry]\nType=Application\nName=Rec\nExec=" + bin +
                   "/recorder --from-entry %f\n"
                   "MimeType=text/plain;\n");
    write_file(dir_ / "data/applications/vim.desktop",
               "[Desktop Entry]\nType=Application\nName=Vim\nExec=" + bin + "/vim --vim-entry\n");
    write_file(dir_ / "data/applications/org.gnome.Nautilus.desktop",
               "[Desktop Entry]\nType=Application\nName=Files\nExec=nautilus %U\n");
    write_file(
        dir_ / "config/mimeapps.list",
        "[Default Applications]\ntext/plain=rec.desktop\ninode/directory=org.gnome.Nautilus.desktop\n");
    write_file(dir_ / "files/-note.txt", "hello\n");
    set("SUDO_UID", std::to_string(user_.uid));
    set("SUDO_GID", std::to_string(user_.gid));
    set("SUDO_USER", user_.name);
    set("VANDRELLE_REAL_ENV_XDG_DATA_HOME", (dir_ / "data").string());
    set("VANDRELLE_REAL_ENV_XDG_CONFIG_HOME", (dir_ / "config").string());
    set("VANDRELLE_REAL_ENV_PATH", bin + ":/usr/bin:/bin");
    set("VANDRELLE_REAL_ENV_XDG_DATA_DIRS", "/nonexistent");
    set("VANDRELLE_SECRET_SWITCH", "1");
  }
  void TearDown() override {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  fs::path record() const { return dir_ / "files" / "record.txt"; }
  // The recorded runs so far, waiting (boundedly) until `runs` have ended: some starts are not
  // waited for.
  std::string recorded(int runs) const {
    for (int i = 0; i < 200; ++i) {
      const std::string text = read_file(record());
      int ends = 0;
      for (std::size_t at = text.find("end\n"); at != std::string::npos; at = text.find("end\n", at + 1))
        ++ends;
      if (ends >= runs) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_file(record());
  }
  std::string open(const fs::path& path, bool admin, const std::string& work = "") {
    const std::string body = "{\"path\":\"" + path.string() + "\",\"work_folder\":\"" + work +
                             "\",\"admin\":" + (admin ? "true" : "false") + "}";
    const Reply reply = call(openfile_handler(), "/api/openfile", body);
    return std::to_string(reply.status) + " " + reply.body;
  }

  TempDir dir_;
  platform::RealUser user_;
  std::vector<std::string> names_;
};

TEST_F(SessionLaunchTest, OpensWithTheDefaultApplicationAsTheUser) {
  const std::string ok = "200 {\"message\":\"Launched successfully.\",\"status\":\"success\"}";
  EXPECT_EQ(open(dir_ / "files/-note.txt", false), ok);
  const std::string uid = "uid:" + std::to_string(user_.uid) + "\n";
  EXPECT_EQ(recorded(1), "prog:recorder\n" + uid + "cwd:/\nvars:0\narg:--from-entry\narg:" +
                             (dir_ / "files/-note.txt").string() + "\nend\n");
  fs::remove(record());

  // A desktop entry is launched through the real gio, its field codes dropped.
  EXPECT_EQ(open(dir_ / "data/applications/rec.desktop", false), ok);
  EXPECT_EQ(recorded(1), "prog:recorder\n" + uid + "cwd:/\nvars:0\narg:--from-entry\nend\n");
  fs::remove(record());

  // "vi" is a program of its own: the entry of "vim", whose Exec merely contains its path, is not it.
  EXPECT_EQ(open(dir_ / "bin/vi", false), ok);
  EXPECT_EQ(recorded(1), "prog:vi\n" + uid + "cwd:/\nvars:0\nend\n");
  fs::remove(record());
  // ... while "vim" is started through its entry.
  EXPECT_EQ(open(dir_ / "bin/vim", false), ok);
  EXPECT_EQ(recorded(1), "prog:vim\n" + uid + "cwd:/\nvars:0\narg:--vim-entry\nend\n");
  fs::remove(record());

  // Running ("admin") is also done as the user, in the work folder, never as root.
  EXPECT_EQ(open(dir_ / "bin/vi", true, (dir_ / "work").string()), ok);
  EXPECT_EQ(recorded(1), "prog:vi\n" + uid + "cwd:" + (dir_ / "work").string() + "\nvars:0\nend\n");
}

TEST_F(SessionLaunchTest, LocateSelectsTheCanonicalPath) {
  fs::create_symlink(dir_ / "files", dir_ / "alias");
  const Reply reply =
      call(locate_handler(), "/api/locate/?path=" + (dir_ / "alias").string() + "%2F-note.txt", "", "");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "Path shown in file manager");
  EXPECT_EQ(recorded(1), "prog:nautilus\nuid:" + std::to_string(user_.uid) +
                             "\ncwd:/\nvars:0\narg:--select\narg:--\narg:" +
                             (dir_ / "files/-note.txt").string() + "\nend\n");
}

}  // namespace
}  // namespace vandrelle::com::openfile
