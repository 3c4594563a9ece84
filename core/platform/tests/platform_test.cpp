/*
 * Checks how a process finds the user it works for, builds that user's session environment and
 * starts programs for them, against the real kernel, user database and shell. Variables are
 * changed process-wide through ScopedEnv, so these cases must not run side by side in one process.
 * SessionFixture provides a runtime folder, a bus socket and a scripted systemctl, handed to the
 * code through SessionPlaces. Started children report back through output, exit status, files or
 * /proc. Some cases need root to switch identity; without it they skip or check the caller's own
 * identity instead.
 */
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "base/unique_fd.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"
#include "core/platform/session_launch.hpp"

namespace vandrelle::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentityVariables[] = {"VANDRELLE_REAL_UID",
                                              "VANDRELLE_REAL_GID",
                                              "VANDRELLE_REAL_USER",
                                              "VANDRELLE_REAL_HOME",
                                              "VANDRELLE_REAL_SHELL",
                                              "SUDO_UID",
                                              "SUDO_GID",
                                              "SUDO_USER",
                                              "PKEXEC_UID",
                                              "LOGNAME",
                                              "USER"};

// Sets variables for one case and puts the old environment back afterwards.
class ScopedEnv {
 public:
  // Clearing comes before setting, so a name in both lists ends up set: DISPLAY in the UnitCommand
  // case is removed and then becomes ":3". In each loop the comma operator saves the old value
  // before the change; the other order would save the new one.
  ScopedEnv(std::initializer_list<const char*> clear, std::map<std::string, std::string> set) {
    for (const char* name : clear) remember(name), ::unsetenv(name);
    for (const auto& [name, value] : set) remember(name), ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that was unset is removed again, not set to an empty text, because getenv tells the
  // two apart. Nested objects must end in reverse order of creation, as local variables do, or an
  // inner value would be put back last.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The first saved value wins. A second call for the same name would otherwise record the state
  // after unsetenv and lose the original.
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    // The text is copied at once, since the pointer from getenv may become invalid with the next
    // setenv or unsetenv.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // An entry without a value means the variable did not exist beforehand.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Starts a case from an environment that names no user, then adds what the case sets, so the
// identity of whoever runs the tests cannot leak into the result.
ScopedEnv identity_env(std::map<std::string, std::string> set) {
  // The returned object is built directly in the caller's variable. There is no temporary whose
  // destructor would restore the environment before the case has run.
  return ScopedEnv(
      {"VANDRELLE_REAL_UID", "VANDRELLE_REAL_GID", "VANDRELLE_REAL_USER", "VANDRELLE_REAL_HOME",
       "VANDRELLE_REAL_SHELL", "SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID", "LOGNAME", "USER"},
      std::move(set));
}

TEST(ReadEnvU32, AcceptsOnlyPlainDecimalInRange) {
  // 4294967295 is 2^32 - 1, the largest 32-bit value. 4294967296 must give no value: cut to 32
  // bits it would become 0, which is root's uid. One leading plus is accepted; a minus, blanks and
  // trailing letters are not.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {{"1000", 1000},
                                                                        {"+1000", 1000},
                                                                        {"4294967295", 4294967295u},
                                                                        {"0", 0},
                                                                        {"", std::nullopt},
                                                                        {"+", std::nullopt},
                                                                        {"-1", std::nullopt},
                                                                        {" 1000", std::nullopt},
                                                                        {"1000 ", std::nullopt},
                                                                        {"4294967296", std::nullopt},
                                                                        {"12a", std::nullopt},
                                                                        {"++1", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    ScopedEnv env({}, {{"VD_TEST_U32", text}});
    EXPECT_EQ(read_env_u32("VD_TEST_U32"), expected) << "'" << text << "'";
  }
  // An unset variable gives the same answer as an empty one.
  ScopedEnv unset({"VD_TEST_U32"}, {});
  EXPECT_EQ(read_env_u32("VD_TEST_U32"), std::nullopt);
}

// "nobody" exists on every Debian system; 3999999 is an id without an account.
TEST(ResolveRealUser, SourcesInOrder) {
  // Looked up rather than hard-coded, as the id is read from the user database of the machine at
  // hand. The ASSERT stops the case before the pointer-like result is used below.
  const auto nobody = lookup_user_by_name("nobody");
  ASSERT_TRUE(nobody);
  const std::string nid = std::to_string(nobody->uid);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::uint32_t> uid;  // none: no user
    std::string name;
  };
  // The sources are tried in the order elevation record, sudo, pkexec, LOGNAME, USER. A record
  // that is incomplete or contradicted is passed over: uid 0 beside a SUDO_UID of nobody yields
  // nobody. A pkexec id without an account ends the search instead, so USER cannot supply a
  // different person.
  const Case cases[] = {
      {"elevation record of an account",
       {{"VANDRELLE_REAL_UID", nid}, {"VANDRELLE_REAL_GID", nid}},
       nobody->uid,
       "nobody"},
      {"elevation record without an account takes the names from the variables",
       {{"VANDRELLE_REAL_UID", "3999999"},
        {"VANDRELLE_REAL_GID", "3999999"},
        {"VANDRELLE_REAL_USER", "alice"},
        {"VANDRELLE_REAL_HOME", "/home/alice"}},
       3999999u,
       "alice"},
      {"uid without gid falls to sudo",
       {{"VANDRELLE_REAL_UID", "3999999"}, {"SUDO_UID", nid}, {"SUDO_GID", nid}},
       nobody->uid,
       "nobody"},
      {"elevation record disagreeing with SUDO_UID is not believed",
       {{"VANDRELLE_REAL_UID", "0"}, {"VANDRELLE_REAL_GID", "0"}, {"SUDO_UID", nid}, {"SUDO_GID", nid}},
       nobody->uid,
       "nobody"},
      {"elevation record disagreeing with PKEXEC_UID is not believed",
       {{"VANDRELLE_REAL_UID", "0"}, {"VANDRELLE_REAL_GID", "0"}, {"PKEXEC_UID", nid}},
       nobody->uid,
       "nobody"},
      {"elevation name that the user database gives another uid is not believed",
       {{"VANDRELLE_REAL_UID", "3999999"},
        {"VANDRELLE_REAL_GID", "3999999"},
        {"VANDRELLE_REAL_USER", "nobody"},
        {"USER", "nobody"}},
       nobody->uid,
       "nobody"},
      {"sudo ids without an account take SUDO_USER",
       {{"SUDO_UID", "3999999"}, {"SUDO_GID", "5"}, {"SUDO_USER", "bob"}},
       3999999u,
       "bob"},
      {"pkexec id without an account gives nobody even with USER set",
       {{"PKEXEC_UID", "3999999"}, {"USER", "nobody"}},
       std::nullopt,
       ""},
      {"names in order", {{"LOGNAME", "no-such-user-x"}, {"USER", "nobody"}}, nobody->uid, "nobody"},
      {"unusable number counts as unset",
       {{"SUDO_UID", "-1"}, {"SUDO_GID", "5"}, {"USER", "nobody"}},
       nobody->uid,
       "nobody"},
  };
  for (const Case& c : cases) {
    // Lives until the end of the iteration, so the next case starts from the restored environment.
    auto env = identity_env(c.env);
    const auto user = resolve_real_user();
    // Presence is compared first and is fatal on a mismatch; after the continue below, both user
    // and c.uid are known to hold a value.
    ASSERT_EQ(user.has_value(), c.uid.has_value()) << c.what;
    if (!user) continue;
    EXPECT_EQ(user->uid, *c.uid) << c.what;
    EXPECT_EQ(user->name, c.name) << c.what;
  }
  {
    // The gid 77 differs from the uid on purpose, so a result that copied the uid into the group
    // would be noticed. No account and no shell variable exist for this id, hence the shell stays
    // without a value.
    auto env = identity_env({{"VANDRELLE_REAL_UID", "3999999"},
                             {"VANDRELLE_REAL_GID", "77"},
                             {"VANDRELLE_REAL_USER", "alice"},
                             {"VANDRELLE_REAL_HOME", "/home/alice"}});
    const auto user = resolve_real_user();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->home, std::optional<std::string>("/home/alice"));
    EXPECT_EQ(user->shell, std::nullopt);
    EXPECT_EQ(user->gid, 77u);
  }
  {
    // root's primary group is 0: the handed-over gid replaces it.
    auto env = identity_env({{"SUDO_UID", "0"}, {"SUDO_GID", "42"}});
    EXPECT_EQ(resolve_real_user()->gid, 42u);
  }
  // With no variable set, an ordinary process works for its own uid, while root gets no user,
  // since nothing tells on whose behalf it runs.
  auto env = identity_env({});
  if (::geteuid() == 0) {
    EXPECT_FALSE(resolve_real_user());
  } else {
    EXPECT_EQ(resolve_real_user()->uid, ::getuid());
  }
}

TEST(SearchPathEntries, SkipsEmptyAndExcludedByComponent) {
  // An empty PATH entry means the working folder to a shell, so it is dropped. Of the others, the
  // first lies below the excluded folder and the last is that folder itself; /tmp/.mount_xy merely
  // begins with the same characters and stays.
  const auto entries = search_path_entries("/tmp/.mount_x/usr/bin::/usr/bin:/tmp/.mount_xy:/tmp/.mount_x",
                                           {fs::path("/tmp/.mount_x")});
  // The entries are views, not copies, so the searched text has to outlive them; a string literal
  // does.
  EXPECT_EQ(entries, (std::vector<std::string_view>{"/usr/bin", "/tmp/.mount_xy"}));
  EXPECT_TRUE(path_inside("/opt/app/bin", "/opt/app"));
  // A plain prefix test would say yes here, because "/opt/application" starts with "/opt/app". The
  // match has to end at a component boundary.
  EXPECT_FALSE(path_inside("/opt/application", "/opt/app"));
}

TEST(UnitNames, EscapedAndCut) {
  EXPECT_EQ(unit_name_part("Firefox"), "Firefox");
  // Each byte outside the permitted set becomes \x and two hex digits: the space is 20, the
  // parentheses are 28 and 29.
  EXPECT_EQ(unit_name_part("My Tool (2)"), "My\\x20Tool\\x20\\x282\\x29");
  // 60 letters are cut to 48, which bounds the length of the unit name.
  EXPECT_EQ(unit_name_part(std::string(60, 'a')), std::string(48, 'a'));
  // The escape works on bytes, not characters: the one letter encoded as C3 84 in UTF-8 gives two
  // escapes, in lower-case digits.
  EXPECT_EQ(unit_name_part("\xC3\x84rger"), "\\xc3\\x84rger");
  // An empty part would leave a hole in the unit name, so a fixed word takes its place; the scope
  // name in the next case shows it again.
  EXPECT_EQ(unit_name_part(""), "external");
}

TEST(UnitCommand, ArgumentVectorsOfBothModes) {
  // The desktop variables of the session running the tests are cleared, since each one present
  // could add a --setenv argument and change the expected vector. DISPLAY alone is put back with a
  // known value.
  ScopedEnv env({"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                 "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"},
                {{"DISPLAY", ":3"}});
  Command command("xdg-open", {"/tmp/a b"});
  command.set("FOO", "1");
  command.cwd = "/tmp";
  const Command service = unit_command(command, std::nullopt, "Firefox", LaunchMode::service, 0xabc);
  EXPECT_EQ(service.program, "/usr/bin/systemd-run");
  // --setenv=FOO carries the name without its value; systemd-run then takes the value from its own
  // environment, which is why FOO must still be set on the returned command. DISPLAY is passed on
  // although the command never set it. The "--" ends the options, so a program or argument that
  // starts with a dash is not read as one. The number 0xabc appears as abc in the unit name.
  EXPECT_EQ(service.args, (std::vector<std::string>{"--user", "--quiet", "--collect", "--slice=app.slice",
                                                    "--expand-environment=no", "--service-type=exec",
                                                    "--property=ExitType=cgroup", "--same-dir",
                                                    "--unit=app-Firefox@abc.service", "--setenv=FOO",
                                                    "--setenv=DISPLAY", "--", "xdg-open", "/tmp/a b"}));
  EXPECT_EQ(service.cwd, fs::path("/tmp"));
  EXPECT_EQ(service.env_value("FOO"), "1");
  // A scope has no --setenv arguments because systemd-run executes the program itself there, and
  // its environment is simply inherited. The empty name becomes "external" and 0x1f becomes 1f.
  const Command scope = unit_command(command, std::nullopt, "", LaunchMode::scope, 0x1f);
  EXPECT_EQ(scope.args, (std::vector<std::string>{
                            "--user", "--quiet", "--collect", "--slice=app.slice", "--expand-environment=no",
                            "--scope", "--unit=app-external-1f.scope", "--", "xdg-open", "/tmp/a b"}));
}

void write_script(const fs::path& path, const std::string& body) {
  // The stream is a temporary that closes at the end of the statement. The script is therefore
  // complete, and no longer open for writing, when it is run; Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // Others may read and execute, because under root the script runs as a different user than the
  // one who wrote it.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A listening Unix socket standing for the user's session bus.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so the copy is bounded and ends with a zero byte.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // bind creates the socket file, and the file stays after the descriptor is closed. A failed
  // ASSERT leaves just this helper; the calling code goes on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// A made-up login session for one user. The shell text given to the constructor is the body of the
// fake systemctl, so each case decides what the service manager prints, how long it takes and with
// which status it ends.
struct SessionFixture {
  base::testing::TempDir dir{"vandrelle-session-"};
  SessionPlaces places;
  RealUser user;
  SessionFixture(const std::string& systemctl_body) {
    // Under root the fake systemctl runs as nobody, who has to be able to enter this folder to
    // reach it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "run");
    write_script(dir / "bin" / "systemctl", systemctl_body);
    // The search path holds the fixture's folder alone, so the machine's real systemctl cannot
    // answer in its place.
    places.search_path = (dir / "bin").string();
    places.runtime_root = dir / "run";
    // Short enough to cut off the hanging script of a later case quickly, long enough for a script
    // that merely prints.
    places.systemctl_limit = std::chrono::milliseconds(500);
    // As root the service manager is asked as the user; "nobody" stands for them.
    user = ::geteuid() == 0 ? *lookup_user_by_name("nobody") : *lookup_user_by_uid(::getuid());
    // Differs from the account's entry in the user database, so a HOME of this value can be traced
    // to the record that was passed in.
    user.home = "/home/session-user";
    user.shell = "/bin/sh";
    // The folder is named after the numeric uid, as below /run/user, with the bus socket directly
    // inside.
    fs::create_directories(dir / "run" / std::to_string(user.uid));
    make_socket(dir / "run" / std::to_string(user.uid) / "bus");
  }
  fs::path runtime() const { return dir / "run" / std::to_string(user.uid); }
};

TEST(SessionEnvironment, ServiceManagerLinesSavedCopiesAndRuntimeFolder) {
  // The doubled backslashes reach the shell as \n and \r, which printf turns into line breaks and
  // carriage returns. In the WHO line the single quotes are closed around "$USER", so the shell
  // fills in the name and the case can see for which user the script was run.
  SessionFixture session(
      "printf 'A=b=c\\nEMPTY=\\nSUDO_USER=root\\nPWD=/root\\nVANDRELLE_X=1\\nnoequals\\n"
      "XDG_CURRENT_DESKTOP=GNOME\\nDBUS_SESSION_BUS_ADDRESS=unix:path=/elsewhere\\nLANG=de_DE.UTF-8\\r\\n"
      "WHO='\"$USER\"'\\n'\n");
  // DISPLAY exists twice, as a saved copy ":1" and as this process's own ":0"; the saved copy has
  // to win. For the desktop and the language there is neither, so whatever the command ends up
  // with is not taken from this process.
  ScopedEnv env(
      {"VANDRELLE_REAL_ENV_XDG_CURRENT_DESKTOP", "XDG_CURRENT_DESKTOP", "VANDRELLE_REAL_ENV_LANG", "LANG"},
      {{"VANDRELLE_REAL_ENV_DISPLAY", ":1"}, {"DISPLAY", ":0"}, {"SUDO_UID", "5"}});
  Command command("true");
  load_user_session_environment(command, session.user, session.places);
  // The line is split at its first equals sign, so a value may contain more of them.
  EXPECT_EQ(command.env_value("A"), "b=c");
  EXPECT_EQ(command.env_value("WHO"), session.user.name);
  // The carriage return before the line break is not part of the value.
  EXPECT_EQ(command.env_value("LANG"), "de_DE.UTF-8");
  // Lines that are printed but not taken over: an empty value, the manager's working folder and
  // the program's own prefix.
  EXPECT_FALSE(command.env.contains("EMPTY"));
  EXPECT_FALSE(command.env.contains("PWD"));
  EXPECT_FALSE(command.env.contains("VANDRELLE_X"));
  // SUDO_USER came from the service manager and SUDO_UID is set in this process; neither may reach
  // a program started for the user.
  EXPECT_EQ(command.env_value("SUDO_USER"), std::nullopt);
  EXPECT_EQ(command.env_value("SUDO_UID"), std::nullopt);
  EXPECT_EQ(command.env_value("DISPLAY"), ":1");
  EXPECT_EQ(command.env_value("HOME"), "/home/session-user");
  EXPECT_EQ(command.env_value("XDG_RUNTIME_DIR"), session.runtime().string());
  // The address of the socket in the user's runtime folder replaces the /elsewhere that the
  // service manager printed.
  EXPECT_EQ(command.env_value("DBUS_SESSION_BUS_ADDRESS"),
            "unix:path=" + (session.runtime() / "bus").string());
  // The service manager's desktop is dropped without a saved copy: the session step never
  // trusts it over what the elevation saw (and as root, root's own never applies).
  EXPECT_EQ(command.env_value("XDG_CURRENT_DESKTOP"), std::nullopt);
}

TEST(SessionEnvironment, HungServiceManagerIsSkippedInBoundedTime) {
  // The script sleeps 20 seconds against a limit of 500 milliseconds. The 5 seconds allowed below
  // leave room for a slow machine and still prove that the script was not waited for.
  SessionFixture session("/bin/sleep 20\necho A=late\n");
  Command command("true");
  const auto started = std::chrono::steady_clock::now();
  load_user_session_environment(command, session.user, session.places);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(command.env.contains("A"));
  // The steps after the service manager still run when it is given up.
  EXPECT_EQ(command.env_value("XDG_RUNTIME_DIR"), session.runtime().string());
}

TEST(SessionEnvironment, FailingServiceManagerLeavesOnlyTheAccountSteps) {
  // The script prints a usable line and then fails; the exit status decides, so the line is
  // discarded.
  SessionFixture session("echo A=1\nexit 3\n");
  fs::remove(session.runtime() / "bus");
  Command command("true");
  load_user_session_environment(command, session.user, session.places);
  EXPECT_FALSE(command.env.contains("A"));
  EXPECT_EQ(command.env_value("SHELL"), "/bin/sh");
  // An address from elsewhere is permitted here; it must just not point into this runtime folder,
  // whose socket is gone. The contains test comes first, so a missing entry is not dereferenced.
  EXPECT_FALSE(command.env.contains("DBUS_SESSION_BUS_ADDRESS") &&
               command.env_value("DBUS_SESSION_BUS_ADDRESS")->find(session.runtime().string()) !=
                   std::string::npos);
}

// Root at the desktop (the desktop program run as root, and the daemon it started): the programs
// started for them get this process's session home and XDG folders, not the account's; for another
// user root's own never apply.
TEST(SessionEnvironment, RootAtTheDesktopKeepsTheSessionsHomeAndFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The failing service manager contributes nothing, which leaves this process's environment and
  // the account as the sources to tell apart.
  SessionFixture session("exit 3\n");
  // The saved copies are cleared so that the plain variables set beside them are what root's case
  // has to pick up.
  ScopedEnv env({"VANDRELLE_REAL_ENV_XDG_CONFIG_HOME", "VANDRELLE_REAL_ENV_XDG_DATA_HOME"},
                {{"HOME", "/tmp/session-home"},
                 {"XDG_CONFIG_HOME", "/tmp/session-home/.config"},
                 {"XDG_DATA_HOME", "/tmp/session-home/.local/share"}});
  RealUser root = *lookup_user_by_uid(0);
  // If the account's home were the same folder, the HOME check below would pass whichever source
  // was used.
  ASSERT_NE(root.home, std::optional<std::string>("/tmp/session-home"));
  Command as_root("true");
  load_user_session_environment(as_root, root, session.places);
  EXPECT_EQ(as_root.env_value("HOME"), "/tmp/session-home");
  EXPECT_EQ(as_root.env_value("XDG_CONFIG_HOME"), "/tmp/session-home/.config");
  EXPECT_EQ(as_root.env_value("XDG_DATA_HOME"), "/tmp/session-home/.local/share");

  // Under root session.user is nobody, so the same environment must now be ignored: HOME comes
  // from the user record and the XDG folder is left out.
  Command as_other("true");
  load_user_session_environment(as_other, session.user, session.places);
  EXPECT_EQ(as_other.env_value("HOME"), "/home/session-user");
  EXPECT_EQ(as_other.env_value("XDG_CONFIG_HOME"), std::nullopt);
}

TEST(CleanChild, DropsDaemonVariablesAndSwitchesIdentityAsRoot) {
  base::testing::TempDir dir{"vandrelle-child-"};
  // As root the child runs as nobody and writes its two result files here, so others need write
  // permission.
  fs::permissions(dir.path(), fs::perms::all);
  ScopedEnv env(
      {},
      {{"VANDRELLE_SECRET_MARK", "1"}, {"APPIMAGE", "/x.AppImage"}, {"VANDRELLE_REAL_ENV_DISPLAY", ":7"}});
  const auto nobody = lookup_user_by_name("nobody");
  std::optional<RealUser> user;
  // Switching to another uid takes root, so otherwise the command stays without a user and the
  // child is expected to report the caller's uid.
  if (::geteuid() == 0) user = nobody;
  Command command("/bin/sh", {"-c", "id -u > out; env > env"});
  command.cwd = dir.path();
  SessionPlaces places;
  // This folder is never created, so no runtime folder or bus of the machine enters the result.
  places.runtime_root = dir / "no-runtime";
  clean_child_environment(command, user, places);
  auto child = start_command(command);
  ASSERT_TRUE(child) << child.error().message;
  // The files are read after the child has ended; earlier they could be missing or half written.
  ASSERT_EQ(wait_child(child->pid), 0);
  std::ifstream out(dir / "out");
  std::string uid;
  out >> uid;
  EXPECT_EQ(uid, std::to_string(user ? user->uid : ::getuid()));
  std::stringstream text;
  text << std::ifstream(dir / "env").rdbuf();
  // Searching for the prefix covers both the marker and the saved DISPLAY copy, which must arrive
  // under its plain name instead.
  EXPECT_EQ(text.str().find("VANDRELLE_"), std::string::npos);
  EXPECT_EQ(text.str().find("APPIMAGE"), std::string::npos);
  if (user) {
    EXPECT_NE(text.str().find("DISPLAY=:7\n"), std::string::npos);
  }
}

// The daemon keeps its toolkit off the accessibility bus; the programs it starts for the person keep
// theirs, unless the person's own session turns it off too.
TEST(CleanChild, TheDaemonsAccessibilitySwitchStaysWithTheDaemon) {
  ScopedEnv env({}, {{"NO_AT_BRIDGE", "1"}});
  Command plain("true");
  clean_child_environment(plain, std::nullopt);
  EXPECT_EQ(plain.env_value("NO_AT_BRIDGE"), std::nullopt);
  // The finished environment is checked as well, because the variable is set in this very process
  // and a child could still inherit it although the command does not mention it.
  const auto child = child_environment(plain);
  EXPECT_EQ(std::find(child.begin(), child.end(), "NO_AT_BRIDGE=1"), child.end());

  SessionFixture without("echo LANG=C\n");
  Command for_user("true");
  load_user_session_environment(for_user, without.user, without.places);
  EXPECT_EQ(for_user.env_value("NO_AT_BRIDGE"), std::nullopt);

  // Here the user's own service manager prints the variable, so it is kept even though the
  // daemon's copy of the same value is dropped.
  SessionFixture with("printf 'NO_AT_BRIDGE=1\\n'\n");
  Command chosen("true");
  clean_child_environment(chosen, with.user, with.places);
  EXPECT_EQ(chosen.env_value("NO_AT_BRIDGE"), "1") << "the person's own session sets it";
}

TEST(StartCommand, ReportsStartFailuresAsErrors) {
  Command missing("/nonexistent/program");
  const auto started = start_command(missing);
  ASSERT_FALSE(started);
  // A program that cannot be executed is reported by the start itself with the errno value, not
  // later as an exit status of the child.
  EXPECT_EQ(started.error(), os_error(ENOENT));
  Command bad_dir("/bin/true");
  // /bin/true exists, so the missing working folder is the one thing that can make this start
  // fail.
  bad_dir.cwd = "/nonexistent-folder";
  EXPECT_FALSE(start_command(bad_dir));
  // A name that no PATH folder has is not looked up in the working folder, where anyone who can
  // write there could have put a program of that name.
  base::testing::TempDir dir{"vandrelle-path-"};
  const std::filesystem::path planted = dir / "vandrelle-planted-tool";
  std::ofstream(planted) << "#!/bin/sh\ntouch ran\n";
  // The file is made executable so that nothing but the search rule keeps it from running.
  std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
  // The name has no slash, so it is searched in PATH; the PATH set on the command does not contain
  // the folder with the script.
  Command by_name("vandrelle-planted-tool");
  by_name.cwd = dir.path();
  by_name.set("PATH", "/usr/bin:/bin");
  const auto planted_start = start_command(by_name);
  ASSERT_FALSE(planted_start);
  EXPECT_EQ(planted_start.error(), os_error(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  // /bin/false does start, so no system call has failed: the error number is 0 and the text
  // carries the exit status.
  const auto direct = launch_in_user_scope(Command("/bin/false"), std::nullopt, "x", LaunchMode::scope);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), (OsError{0, "desktop opener exited with exit status: 1"}));
}

// A descriptor the caller opened without close-on-exec (as the server's listeners are) does not
// reach the child unless the command asks to keep the others; start failures still report.
TEST(StartCommand, ClosesInheritedDescriptorsUnlessAskedToKeepThem) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // Besides catching a failed open, this makes sure the number is not one of the standard streams,
  // which the child has in any case.
  ASSERT_GE(leaked, 3);
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo open || echo closed";
  // The run that keeps the descriptors must print "open". It proves that the probe can see the
  // leak, without which "closed" would mean little.
  for (const bool close_others : {false, true}) {
    Command command("/bin/sh", {"-c", probe});
    command.close_other_fds = close_others;
    const auto run = run_captured(command, std::chrono::seconds(20));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->out, close_others ? "closed\n" : "open\n");
  }
  // A command that leaves the setting alone behaves like close_other_fds = true.
  EXPECT_EQ(run_captured(Command("/bin/sh", {"-c", probe}), std::chrono::seconds(20))->out, "closed\n");
  EXPECT_FALSE(start_command(Command("/nonexistent/program")));
  ::close(leaked);
}

// A helper that ends with its caller is killed once the thread that started it is gone (a killed
// daemon's threads all are); any other child lives on.
TEST(StartCommand, AHelperEndsWithTheThreadThatStartedIt) {
  for (const bool ends_with_caller : {true, false}) {
    pid_t child = -1;
    // Linux sends the parent-death signal when the thread that created the child exits, not when
    // the whole process does. A short-lived thread can therefore play the caller that goes away.
    std::thread caller([&] {
      Command command("sleep", {"60"});
      command.ends_with_caller = ends_with_caller;
      if (auto started = start_command(command)) child = started->pid;
    });
    // After the join the thread is gone and its write to child can be read without a lock. The
    // value is still -1 if the start failed.
    caller.join();
    ASSERT_GT(child, 0);
    int status = 0;
    if (ends_with_caller) {
      // WNOHANG returns 0 while the child runs and its pid once it has ended, which also reaps it.
      // The sleep lasts 60 seconds, so an end within 20 cannot be its normal one.
      ASSERT_TRUE(base::testing::eventually(
          "the helper's end", [&] { return ::waitpid(child, &status, WNOHANG) == child; },
          std::chrono::seconds(20)));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      // A result of 0 means still running. The child is then killed and reaped here, so that no
      // process outlives the case.
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child lives on";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
}

// The signal lines of a process's status ("SigBlk", "SigIgn", "SigCgt") as masks.
std::map<std::string, unsigned long long> signal_masks(const std::string& status) {
  std::map<std::string, unsigned long long> masks;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 matches at the start of the line alone, so it serves as a prefix test.
    if (line.rfind("Sig", 0) != 0 || line.find(':') == std::string::npos) continue;
    // The part after the colon is read as hexadecimal and leading blanks are skipped: "SigBlk:", a
    // tab and 0000000000004000 give 0x4000, which is bit(SIGTERM). The SigQ line is not a mask;
    // its number ends at the slash and the entry is not used.
    masks[line.substr(0, line.find(':'))] = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  }
  return masks;
}

// Signal numbers start at 1, so signal n sits in bit n - 1: SIGTERM, 15, gives 1 << 14 = 0x4000.
// The constant is 64 bits wide to have room for the real-time signals.
unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// The child starts with no signal blocked and none of the caller's caught, whatever the calling thread blocks
// or the process handles; an ignored signal stays ignored, as across any exec. The caller keeps its own mask
// and handlers.
TEST(StartCommand, TheChildStartsWithPlainSignalsAndTheCallerKeepsItsOwn) {
  struct sigaction handled {
  }, ignored{}, old_usr1{}, old_usr2{};
  // The handler does nothing; its address is what the last check compares.
  handled.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &old_usr2), 0);
  ::sigset_t term, before;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  // Blocks SIGTERM in this thread alone and keeps the former mask for the restore.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);

  // grep is started directly and reads its own status, so no shell in between can change the
  // signal settings first.
  const auto run =
      run_captured(Command("/bin/grep", {"^Sig", "/proc/self/status"}), std::chrono::seconds(20));

  ::sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, &before, &after);
  // Each call puts the old setting back and hands out the one it replaces, so reading and
  // restoring are one step. This happens before the ASSERT on the run, which would otherwise leave
  // the handlers and the mask changed for later cases.
  struct sigaction usr1_after {};
  ::sigaction(SIGUSR1, &old_usr1, &usr1_after);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(run) << run.error().message;
  auto masks = signal_masks(run->out);
  EXPECT_EQ(masks["SigBlk"], 0U) << run->out;
  EXPECT_EQ(masks["SigCgt"] & (bit(SIGUSR1) | bit(SIGUSR2)), 0U) << run->out;  // grep catches SIGSEGV itself
  // Both signals are masked out of the result, and SIGUSR2 alone may remain: it was ignored,
  // whereas SIGUSR1 had a handler and falls back to its default.
  EXPECT_EQ(masks["SigIgn"] & (bit(SIGUSR1) | bit(SIGUSR2)), bit(SIGUSR2)) << run->out;
  EXPECT_EQ(::sigismember(&after, SIGTERM), 1) << "the caller's mask is its own again";
  EXPECT_EQ(usr1_after.sa_handler, handled.sa_handler) << "the caller's handler stays";
}

// Starts from many threads at once each get their own program, arguments and output.
TEST(StartCommand, ConcurrentStartsKeepTheirOwnArguments) {
  constexpr int kThreads = 8, kEach = 12;
  // Shared by all threads and written under mu; the main thread reads it after the joins.
  std::vector<std::string> wrong;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        // The word after the script becomes $0 and the next one $1. The script prints the word
        // from the environment and then from the argument, so "3-7" must come back as "3-73-7"; a
        // mix-up of either part between threads shows.
        Command command("/bin/sh", {"-c", "printf %s \"$WORD\" \"$1\"", "sh", word});
        command.set("WORD", word);
        const auto run = run_captured(command, std::chrono::seconds(30));
        // Taken after the run has finished, so the starts really overlap and just the bookkeeping
        // is serialized.
        const std::lock_guard lock(mu);
        if (!run || run->status != 0 || run->out != word + word) wrong.push_back(word);
      }
    });
  for (auto& thread : threads) thread.join();
  // The streamed text is evaluated on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
}

// As root, the identity switch is the child's alone: every thread of the caller keeps its ids and
// groups, while the child runs with the asked ones.
TEST(StartCommand, AnIdentitySwitchLeavesTheCallersThreadsAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto nobody = lookup_user_by_name("nobody");
  ASSERT_TRUE(nobody);
  // The kernel keeps ids per thread, so each entry below /proc/self/task is read separately.
  const auto ids_of_threads = [] {
    std::vector<std::string> lines;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
          lines.push_back(line);
    }
    // The order in which the folder lists the threads is not fixed; sorting makes the two
    // snapshots comparable.
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::atomic<bool> stop{false};
  // A second thread that lives through both snapshots. The setuid family of the C library changes
  // every thread of a process, which would show here if the caller used it on itself.
  std::thread busy([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  const auto before = ids_of_threads();
  Command command("/bin/sh", {"-c", "id -u; id -g; id -G"});
  // The fields are the supplementary groups, the gid and the uid. With a single group in the list,
  // id -G prints the same one number as id -g.
  command.identity = Identity{{nobody->gid}, nobody->gid, nobody->uid};
  const auto run = run_captured(command, std::chrono::seconds(20));
  // Taken before the busy thread is told to stop, so both snapshots hold the same threads.
  const auto after = ids_of_threads();
  stop = true;
  busy.join();
  ASSERT_TRUE(run) << run.error().message;
  const std::string gid = std::to_string(nobody->gid);
  EXPECT_EQ(run->out, std::to_string(nobody->uid) + "\n" + gid + "\n" + gid + "\n");
  EXPECT_EQ(after, before);
  EXPECT_EQ(::geteuid(), 0U);
}

// A detached start (the restart and update scripts) runs in a session of its own, in its folder,
// with the null device as its streams and no descriptor of the caller; a failed start is the
// errno value of the step that failed.
TEST(StartDetached, RunsInItsOwnSessionWithNothingOfTheCaller) {
  base::testing::TempDir dir{"vandrelle-detached-"};
  const base::UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked.get(), 3);
  // $$ is the detached program itself; its streams are read before the report's redirection.
  const std::string script =
      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
      "{ awk '{print $6}' /proc/$$/stat; pwd; echo \"$streams\"; "
      "[ -e /proc/$$/fd/" +
      std::to_string(leaked.get()) +
      " ] && echo leaked || echo closed; } > report.tmp && mv report.tmp report";
  Command command("sh", {"-c", script});
  command.cwd = dir.path();
  const auto started = start_detached(command);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(base::testing::eventually(
      "the detached script's report", [&] { return fs::exists(dir / "report"); }, std::chrono::seconds(20)));
  std::stringstream report;
  report << std::ifstream(dir / "report").rdbuf();
  // The session id equals the returned pid exactly when the program leads a session of its own.
  // The folder, the three streams and the state of the leaked descriptor follow.
  EXPECT_EQ(report.str(), std::to_string(*started) + "\n" + dir.path().string() +
                              "\n/dev/null\n/dev/null\n/dev/null\nclosed\n");

  const auto missing = start_detached(Command("/nonexistent/program"));
  ASSERT_FALSE(missing);
  // The error is the bare errno number here, whereas start_command returns an OsError.
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(Ownership, RootHandsNewFoldersToTheUserAndNeverFollowsLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testing::TempDir dir{"vandrelle-own-"};
  const auto nobody = *lookup_user_by_name("nobody");
  fs::create_directories(dir / "home");
  ASSERT_EQ(::chown((dir / "home").c_str(), nobody.uid, nobody.gid), 0);
  // No variable names a user, and root then resolves to none, so what points to nobody is the
  // ownership of home.
  auto env = identity_env({});
  ASSERT_TRUE(create_dir_all_for_real_user(dir / "home" / "a" / "b"));
  struct stat st;
  // Both levels are new, and each must be handed over, not just the last one.
  for (const char* level : {"home/a", "home/a/b"}) {
    ASSERT_EQ(::stat((dir / level).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid) << level;
  }
  // A root-owned target behind a link stays root's.
  std::ofstream(dir / "root-file") << "x";
  // Root creates the link, so the link and its target both start out as root's.
  fs::create_symlink(dir / "root-file", dir / "home" / "link");
  ASSERT_TRUE(chown_root_owned_tree(dir / "home", nobody.uid, nobody.gid));
  ASSERT_TRUE(chown_to_real_user(dir / "home" / "link"));
  // stat follows the link to the target, while the lstat below looks at the link itself; neither
  // may have changed owner, although both calls above succeed.
  ASSERT_EQ(::stat((dir / "root-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((dir / "home" / "link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // A folder that exists and belongs to root is handed over itself, its content is not.
  fs::create_directories(dir / "home" / "c");
  std::ofstream(dir / "home" / "c" / "inner") << "x";
  ASSERT_TRUE(create_dir_all_for_real_user(dir / "home" / "c"));
  ASSERT_EQ(::stat((dir / "home" / "c").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody.uid);
  // The handover does not descend, so a file already inside keeps its owner.
  ASSERT_EQ(::stat((dir / "home" / "c" / "inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // A missing path is an error, with the errno value kept.
  EXPECT_EQ(chown_path(dir / "missing", 5, 5).error(), os_error(ENOENT));
}

}  // namespace
}  // namespace vandrelle::platform
