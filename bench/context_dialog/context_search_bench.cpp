// The context search timed as a person meets it, beside xdotool on the same GTK open dialog, in one
// run (a save dialog cannot be the peer's: its typed folder gets GTK's completion from the folder's
// files, and Return then saves over that file): the desktop program runs in this process with a real daemon
// (its name index holding the files picked) under the X server and session bus the script gives it.
//
//   xdotool   Ctrl+L, Ctrl+A, the folder typed with `type --delay 0`, Return (and Return once more
//             when GTK's completion list took the first one), to the dialog's own folder report
//   names     Alt+Q over the dialog, three letters typed as soon as the search box has the focus, to
//             the first matching names on the page
//   filled    the same press, Enter on the first match (a file), to the dialog showing its folder
//             with the file's name in its location entry
// Every fill is checked: the dialog's folder and file must be the picked file's (a wrong name counts).
// Prints p50 and p99 of each over RUNS runs and the ratios to xdotool. Not a test.
//
// Usage (through run_bench.sh): context_search_bench RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/context_window_driver.hpp"
#include "app/tests/daemon_harness.hpp"
#include "base/testing/window_manager.hpp"
#include "core/settings/config_file.hpp"
#include "desktop/context_chain/context_chain.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/shell/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vandrelle::testing::eventually;
using vandrelle::testing::page_eval;
using vandrelle::testing::shell_output;
using vandrelle::testing::visible;

std::string file_name(int i) {
  return std::string(1, static_cast<char>('a' + i % 25)) + "q" + std::to_string(i / 25) + "-notes.txt";
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

void line(const char* name, const std::vector<double>& v) {
  std::printf("%s: p50 %.1f ms, p99 %.1f ms over %zu runs\n", name, quantile(v, 0.5), quantile(v, 0.99),
              v.size());
}

std::string value_of(const std::string& report, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const auto at = report.find(start);
  if (at == std::string::npos) return {};
  return report.substr(at + start.size(), report.find('"', at + start.size()) - at - start.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (!std::getenv("DISPLAY")) return std::fputs("needs an X display (run_bench.sh gives one)\n", stderr), 2;
  char pattern[] = "/tmp/vandrelle-ctxbench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::uint16_t port = vandrelle::testing::write_desktop_launch_folder(dir, [](auto& config) {
    config.hide_desktop_window_on_startup = true;
    config.hot_keys = std::vector<vandrelle::settings::HotKeyItem>{{"context_search", "Alt+Q", ""}};
  });
  if (port == 0) return std::fputs("config not written\n", stderr), 1;
  for (const char* sub : {"drive/start", "drive/a", "drive/b"}) fs::create_directories(dir / sub);
  // Each run picks its own file, in a or b by turns; its first three letters find it alone, and the
  // files of a folder share no first letter (GTK would complete the peer's typed folder to it).
  for (int i = 0; i < runs; ++i) std::ofstream(dir / "drive" / (i % 2 ? "a" : "b") / file_name(i)) << "x";
  const vandrelle::base::testing::WindowManager window_manager;
  auto daemon = vandrelle::testing::start_daemon(dir, "bench");
  if (!vandrelle::testing::wait_answer("http://127.0.0.1:" + std::to_string(port) + "/api/ver", 60s))
    return std::fputs("the daemon did not answer\n", stderr), 1;
  const std::string token = vandrelle::testing::login_token(port);
  if (!vandrelle::testing::enter_desktop_launch_folder(dir)) return 1;

  vandrelle::desktop::testing::GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "open", dir / "drive/start");
  if (dialog.wait_line("ready").empty()) return std::fputs("the dialog did not start\n", stderr), 1;
  std::vector<double> peer, peer_once, names, filled;
  int second_returns = 0, lost = 0, wrong = 0, failed = 0;
  std::thread driver([&] {
    const auto activate_dialog = [] {
      shell_output(
          "xdotool search --sync --onlyvisible --name '^Open File$' windowactivate --sync >/dev/null 2>&1");
    };
    // The peer first, on the same dialog.
    for (int i = 0; i < runs; ++i) {
      activate_dialog();
      const std::string folder = (dir / "drive" / (i % 2 ? "a" : "b")).string();
      const auto t0 = Clock::now();
      shell_output("xdotool key --clearmodifiers ctrl+l key ctrl+a type --delay 0 '" + folder + "/'");
      shell_output("xdotool key Return");
      // A second Return only once the first has had time to change the folder: sent while GTK is
      // still loading it, it would press Open.
      bool once = true;
      if (dialog.wait_line("folder-changed " + folder, 700ms).empty()) {
        once = false;
        ++second_returns;
        shell_output("xdotool key Return");
        if (dialog.wait_line("folder-changed " + folder, 10s).empty()) {
          ++lost;
          continue;
        }
      }
      peer.push_back(ms_since(t0));
      if (once) peer_once.push_back(peer.back());
    }
    // Ours: the key, three letters, Enter.
    bool logged_in = false;
    for (int i = 0; i < runs; ++i) {
      const std::string name = file_name(i);
      const std::string folder = (dir / "drive" / (i % 2 ? "a" : "b")).string();
      activate_dialog();
      const auto t0 = Clock::now();
      shell_output("xdotool key --clearmodifiers alt+q");
      if (!eventually([] { return visible("Context Search"); }, 30s, 5ms)) {
        ++failed;
        continue;
      }
      if (!logged_in) {
        vandrelle::testing::log_context_page_in(port, token);
        logged_in = true;
      }
      if (!eventually(vandrelle::testing::search_box_focused, 30s, 5ms)) {
        ++failed;
        continue;
      }
      shell_output("xdotool type --delay 0 '" + name.substr(0, 3) + "'");
      const std::string first = "(document.querySelector('[role=option]') || {}).textContent || ''";
      if (!eventually([&] { return page_eval(first).find(name) != std::string::npos; }, 30s, 5ms)) {
        ++failed;
        continue;
      }
      if (i > 0) names.push_back(ms_since(t0));  // the first run logs the page in
      shell_output("xdotool key Return");
      const std::string notice =
          "(document.querySelector('[data-testid=context-notice]') || {}).textContent || ''";
      if (!eventually([&] { return page_eval(notice).starts_with("Sent to the dialog:"); }, 60s, 5ms)) {
        ++failed;
        continue;
      }
      const double done = ms_since(t0);
      const std::string report = dialog.report();
      if (value_of(report, "folder") != folder ||
          value_of(report, "uri") != "file://" + folder + "/" + name) {
        ++wrong;
        std::fprintf(stderr, "wrong: wanted %s/%s, the dialog has %s\n", folder.c_str(), name.c_str(),
                     report.c_str());
      }
      if (i > 0) filled.push_back(done);
      eventually([] { return !visible("Context Search"); }, 10s, 5ms);
    }
    vandrelle::desktop::post_to_main([] { vandrelle::desktop::quit_from_tray(); });
  });
  char arg0[] = "vandrelle";
  char* args[] = {arg0, nullptr};
  vandrelle::desktop::run_desktop_main(1, args, vandrelle::desktop::context_chain::install_context_chain);
  driver.join();

  line("xdotool: Ctrl+L, Ctrl+A, the folder typed, Return, to the dialog's folder report", peer);
  line("xdotool, the runs where one Return was enough", peer_once);
  line("ours: Alt+Q, three letters, to the first matching names on the page", names);
  line("ours: Alt+Q, three letters, Enter, to the folder and name filled", filled);
  if (!peer.empty()) {
    const double p = quantile(peer, 0.5);
    std::printf("ratio press to names / xdotool p50: %.2fx (aim at most 1.5x)\n", quantile(names, 0.5) / p);
    std::printf("ratio press to name filled / xdotool p50: %.2fx (aim at most 1.5x)\n",
                quantile(filled, 0.5) / p);
  }
  std::printf(
      "xdotool: %d runs needed a second Return (timed with it), %d lost; ours: %d failed, %d wrong names\n",
      second_returns, lost, failed, wrong);
  ::kill(daemon.pid, SIGKILL);
  ::waitpid(daemon.pid, nullptr, 0);
  fs::remove_all(dir);
  return wrong == 0 && failed == 0 ? 0 : 1;
}
