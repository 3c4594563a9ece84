// Running the real daemon in tests: a launch folder, free ports, a started process and bounded
// waits for its answer, its exit and the release of its instance lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "base/unique_fd.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::testing {

std::string read_text(const std::filesystem::path& path);

// A port that was free a moment ago (bound to port 0 and released).
std::uint16_t free_port();

struct Daemon {
  pid_t pid = -1;
  std::filesystem::path output;  // standard output and error of the process
};

// Starts `vandrelle --mode daemon` with the launch folder `folder`; its output goes to
// folder/daemon-<tag>.log. A non-zero `open_file_limit` becomes the process's soft and hard limit
// of open files (so the daemon cannot raise it), for tests of what happens at that limit.
// `environment` is set in the started process only (name, value).
Daemon start_daemon(const std::filesystem::path& folder, const std::string& tag,
                    std::uint64_t open_file_limit = 0,
                    const std::vector<std::pair<std::string, std::string>>& environment = {});

// As start_daemon, in a user namespace of its own (root there, mapped to this process's user)
// whose inotify watch limit (user.max_inotify_watches) is `inotify_watches`. There the daemon may
// not mark whole file systems and raises nothing beyond this namespace. The process exits with
// status 126 when the namespace cannot be made.
Daemon start_daemon_in_user_namespace(
    const std::filesystem::path& folder, const std::string& tag, std::uint64_t inotify_watches,
    const std::vector<std::pair<std::string, std::string>>& environment = {});

// Puts a tmpfs of `size_mib` at `folder` in a mount namespace of the calling test process's own
// (daemons it starts later inherit it), made private so nothing leaks to the machine; false where
// the process may not (not root). Call while the process has one thread.
bool mount_private_tmpfs(const std::filesystem::path& folder, int size_mib);

// Waits for the process to end; -1 when it is still running after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit);

// True once no process holds the daemon's instance lock.
bool wait_lock_released(std::chrono::seconds limit);

// True once GET `url` answers 200.
bool wait_answer(const std::string& url, std::chrono::seconds limit);

// Logs in as root/test-pass on 127.0.0.1:port; "" on failure.
std::string login_token(std::uint16_t port);

// What `command` printed on its standard output, run by the shell ("" when it could not start).
std::string shell_output(const std::string& command);

// `text` as one URL path or query component: every byte but letters, digits and "-_.~" as %XX.
std::string percent_component(std::string_view text);

// True once `done()` holds, asked every 100 ms for at most the limit (base/testing/wait.hpp).
using base::testing::eventually;

// The folder for screenshots of the desktop tests: $VANDRELLE_WEB_ARTEFACTS, else
// ./desktop-artefacts; made when missing.
std::filesystem::path artefacts();

// A listening socket on `port` at every address (IPv6 with IPv4 mapped) that accepts nothing: a
// program that holds the port and never answers. Invalid when the port cannot be taken.
base::UniqueFd hold_port(std::uint16_t port);

// True in a test run inside a network namespace of its own (VANDRELLE_TEST_PRIVATE_NETWORK=1, set by
// the CTest entries that wrap the binary in `unshare -n`): only there may a case use ports 80 and 443.
bool in_private_network();

// The backend daemons that a desktop program launched from `folder` runs.
std::vector<pid_t> launched_daemons(const std::filesystem::path& folder);

// One of several daemons side by side on loopback, for the tests between peers: a folder of its
// own holding its launch folder (daemon/, the daemon's working folder with config/ and certs/),
// drive/ and home/ (its HOME), its own free ports and certificate. The files a test serves, shares,
// uploads or synchronises lie outside the launch folder: the daemon reaches nothing inside it.
// The fatal checks inside create() and start() end the calling test's SetUp or body.
class PeerDaemon {
 public:
  PeerDaemon() = default;
  PeerDaemon(const PeerDaemon&) = delete;
  PeerDaemon& operator=(const PeerDaemon&) = delete;
  // A test that ends early (a failed fatal check) leaves no daemon running behind it.
  ~PeerDaemon() { stop(); }

  // Makes the folders in a fresh "vandrelle-<prefix>-<name>-" folder and writes the launch
  // folder's config.json: server `name` on two free ports (plain and TLS), the password
  // "test-pass", the one drive dir/drive, several instances allowed and no browser opened.
  // `adjust` may change the config before it is written.
  void create(const std::string& prefix, const std::string& name,
              const std::function<void(settings::Config&)>& adjust = {});
  // Starts the daemon (its output in work/daemon-<tag>.log), waits for both listeners (peers use
  // the TLS one, which may come up a moment after the plain one) and logs in.
  void start(const std::string& tag);
  // Kills the daemon if it is still running and reaps it; harmless when it is not running.
  void stop();

  // `route` on this daemon with its token; JSON unless `headers` name another Content-Type.
  HttpResponse call(const std::string& method, const std::string& route, const std::string& body = "",
                    std::vector<std::string> headers = {}) const;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port); }

  // Registers `other` here as a remote server under `as` (its own name by default) with the
  // given transport protocol, logging in as root; the reply as it came.
  HttpResponse log_in_to(const PeerDaemon& other, int protocol, const std::string& as = "") const;
  // Mounts the drives of the registered remote server `other` here, with this daemon as the call
  // back; `auto_mount` is left out of the request when empty. The reply as it came.
  HttpResponse mount_from(const PeerDaemon& other, bool monitor = false,
                          std::optional<bool> auto_mount = false) const;

  std::string name;
  std::filesystem::path dir;   // the test's folder of this daemon
  std::filesystem::path work;  // its launch folder, dir/daemon
  std::uint16_t port = 0, tls_port = 0;
  Daemon daemon;
  std::string token;
  long call_timeout_seconds = 60;
  // Set in the started daemon besides HOME (name, value).
  std::vector<std::pair<std::string, std::string>> environment;

 private:
  std::unique_ptr<base::testing::TempDir> tmp_;
};

}  // namespace vandrelle::testing
