#include "desktop/core/idle.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop {
namespace {

using nlohmann::json;

// A views object whose compact text is exactly `bytes` long.
json views_of_size(std::size_t bytes) {
  // {"a":"..."} has 8 bytes of frame.
  return json{{"a", std::string(bytes - 8, 'x')}};
}

TEST(IdleTest, CheckpointValidation) {
  struct Case {
    const char* what;
    json value;
    bool valid;
  };
  const Case cases[] = {
      {"search", json{{"route", "/search"}, {"views", json::object()}}, true},
      {"array form", json::array({"/quick-launcher", json{{"/quick-launcher", 1}}}), true},
      {"other route", json{{"route", "/settings"}, {"views", json::object()}}, false},
      {"views an array", json{{"route", "/search"}, {"views", json::array()}}, false},
      {"exactly 64 KiB", json{{"route", "/launcher-panel"}, {"views", views_of_size(65536)}}, true},
      {"one byte more", json{{"route", "/search"}, {"views", views_of_size(65537)}}, false},
  };
  for (const auto& c : cases) {
    auto cp = checkpoint_from_json(c.value);
    ASSERT_TRUE(cp) << c.what;
    EXPECT_EQ(is_valid_checkpoint(*cp), c.valid) << c.what;
  }
  EXPECT_EQ(checkpoint_from_json(json{{"views", json::object()}}).error().message, "missing field `route`");
  EXPECT_EQ(checkpoint_from_json(json::array({"/search"})).error().message, "fewer elements in array");
  EXPECT_EQ(serialize_checkpoint({"/search", json{{"b", 1}}}), R"({"route":"/search","views":{"b":1}})");
}

TEST(IdleTest, EpochsAndTheCheckpointStore) {
  IdleState s;
  EXPECT_EQ(advance_main_window_epoch(s, false), 3u);
  EXPECT_EQ(advance_main_window_epoch(s, true), std::nullopt);
  EXPECT_EQ(s.main_window_epoch.load(), 4u);
  EXPECT_EQ(advance_main_window_epoch(s, false), 7u);
  const Checkpoint cp{"/search", json::object()};
  EXPECT_FALSE(accept_main_checkpoint(s, 3, cp));  // stale
  EXPECT_FALSE(accept_main_checkpoint(s, 7, Checkpoint{"/settings", json::object()}));
  EXPECT_TRUE(accept_main_checkpoint(s, 7, cp));
  EXPECT_EQ(s.main_window_epoch.load(), 8u);
  EXPECT_FALSE(accept_main_checkpoint(s, 7, cp));  // once

  EXPECT_EQ(main_window_start_route(s), "/");
  s.checkpoint = cp;
  EXPECT_EQ(main_window_start_route(s), "/search");
  EXPECT_EQ(take_checkpoint(s), cp);
  EXPECT_EQ(take_checkpoint(s), std::nullopt);

  {
    ContextOperationGuard guard;
    EXPECT_EQ(idle_state().context_operations_in_flight.load(), 1u);
  }
  EXPECT_EQ(idle_state().context_operations_in_flight.load(), 0u);
}

TEST(IdleTest, LocalPageAddresses) {
  EXPECT_TRUE(is_local_page_url("http://127.0.0.1:8080/search", 8080));
  EXPECT_TRUE(is_local_page_url("http://127.0.0.1/search", 80));
  EXPECT_FALSE(is_local_page_url("http://127.0.0.1:8081/search", 8080));
  EXPECT_FALSE(is_local_page_url("http://127.0.0.1.evil:8080/", 8080));
  EXPECT_FALSE(is_local_page_url("https://127.0.0.1:8080/", 8080));
  EXPECT_FALSE(is_local_page_url("http://localhost:8080/", 8080));
  EXPECT_EQ(plain_url_path("http://127.0.0.1:8080/search"), "/search");
  EXPECT_EQ(plain_url_path("http://127.0.0.1:8080"), "/");
  EXPECT_EQ(plain_url_path("http://127.0.0.1:8080/search?q=1"), std::nullopt);
  EXPECT_EQ(plain_url_path("http://127.0.0.1:8080/search#x"), std::nullopt);
}

// Puts `text` into a datagram pair and names the receiving end in the variable.
int offer(const std::string& text, const std::string& pid_part, bool name_descriptor = true) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  if (!text.empty()) {
    EXPECT_EQ(::send(pair[1], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  ::close(pair[1]);
  ::setenv("VANDRELLE_IDLE_HANDOFF",
           (pid_part + ":" + (name_descriptor ? "+" : "") + std::to_string(pair[0])).c_str(), 1);
  return pair[0];
}

TEST(IdleTest, HandoffIsTakenOnlyWhenItIsOurs) {
  const std::string me = std::to_string(::getpid());
  offer(R"({"route":"/search","views":{"/search":{"q":"x"}}})", me);
  auto h = consume_idle_handoff();
  EXPECT_EQ(std::getenv("VANDRELLE_IDLE_HANDOFF"), nullptr);
  ASSERT_TRUE(h && h->checkpoint);
  EXPECT_EQ(h->checkpoint->route, "/search");

  offer("null", me);
  h = consume_idle_handoff();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->checkpoint);

  // Another process, an invalid checkpoint, nothing sent, a descriptor that is not our socket.
  const int other = offer("null", std::to_string(::getpid() + 1));
  EXPECT_FALSE(consume_idle_handoff());
  EXPECT_EQ(std::getenv("VANDRELLE_IDLE_HANDOFF"), nullptr);
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "a hand-off for another process leaves the descriptor alone";
  ::close(other);
  offer(R"({"route":"/settings","views":{}})", me);
  EXPECT_FALSE(consume_idle_handoff());
  offer("", me);
  EXPECT_FALSE(consume_idle_handoff());
  ::setenv("VANDRELLE_IDLE_HANDOFF", (me + ":2").c_str(), 1);
  EXPECT_FALSE(consume_idle_handoff());
  base::testing::TempDir dir;
  const int file = ::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::setenv("VANDRELLE_IDLE_HANDOFF", (me + ":" + std::to_string(file)).c_str(), 1);
  EXPECT_FALSE(consume_idle_handoff());
  EXPECT_NE(::fcntl(file, F_GETFD), -1);
  ::close(file);
}

// A cold shell still stops the daemon that the warm image launched: the fact travels beside the
// hand-off and counts only with a valid one.
TEST(IdleTest, LaunchedDaemonIsRememberedAcrossTheRestart) {
  const std::string me = std::to_string(::getpid());
  offer("null", me);
  ::setenv("VANDRELLE_IDLE_BACKEND_LAUNCHED", "1", 1);
  auto h = consume_idle_handoff();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->backend_launched_here);
  EXPECT_EQ(std::getenv("VANDRELLE_IDLE_BACKEND_LAUNCHED"), nullptr);

  offer("null", me);
  h = consume_idle_handoff();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->backend_launched_here);

  // Without a valid hand-off (an ordinary start) the variable is removed and not believed.
  ::setenv("VANDRELLE_IDLE_BACKEND_LAUNCHED", "1", 1);
  ::setenv("VANDRELLE_IDLE_HANDOFF", (me + ":2").c_str(), 1);
  EXPECT_FALSE(consume_idle_handoff());
  EXPECT_EQ(std::getenv("VANDRELLE_IDLE_BACKEND_LAUNCHED"), nullptr);

  // The restart sets it only when asked, and never passes on an inherited one.
  base::testing::TempDir dir;
  for (const bool launched : {true, false}) {
    const auto out = dir.path() / "out";
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("VANDRELLE_IDLE_BACKEND_LAUNCHED", "stale", 1);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::close(fd);
      relaunch_as_cold_shell(std::nullopt, "/bin/sh", {"-c", "echo \"[$VANDRELLE_IDLE_BACKEND_LAUNCHED]\""},
                             launched);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, launched ? "[1]\n" : "[]\n");
  }
}

TEST(IdleTest, RestartKeepsOnlyStandardDescriptorsAndTheHandoff) {
  base::testing::TempDir dir;
  const auto out = dir.path() / "out";
  // A stray descriptor without close-on-exec must not reach the new image.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string script =
        "echo pid=$$ var=$VANDRELLE_IDLE_HANDOFF; ls /proc/self/fd; "
        "echo arg=$1";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    const std::string error = relaunch_as_cold_shell(Checkpoint{"/search", nlohmann::json::object()},
                                                     "/bin/sh", {"-c", script, "sh", "x y"});
    ::_exit(error.empty() ? 3 : 4);
  }
  ::close(stray);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("pid=" + std::to_string(child) + " var=" + std::to_string(child) + ":"),
            std::string::npos)
      << text;
  // ls shows 0, 1, 2, the hand-off end and its own directory descriptor: five entries.
  std::istringstream lines(text.substr(text.find('\n') + 1));
  std::vector<std::string> fds;
  for (std::string l; std::getline(lines, l) && l.rfind("arg=", 0) != 0;) fds.push_back(l);
  EXPECT_EQ(fds.size(), 5u) << text;
  EXPECT_NE(text.find("arg=x y"), std::string::npos) << text;

  // Too large: refused before anything happens.
  EXPECT_EQ(relaunch_as_cold_shell(Checkpoint{"/search", json{{"a", std::string(kMaxHandoffBytes, 'x')}}},
                                   "/bin/sh", {}),
            "idle checkpoint too large");
  // A failed exec returns and the caller keeps running.
  EXPECT_NE(relaunch_as_cold_shell(std::nullopt, (dir.path() / "missing").string(), {}).find("execve"),
            std::string::npos);
}

}  // namespace
}  // namespace vandrelle::desktop
