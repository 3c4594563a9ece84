// ctxdialog: the context search in a file dialog, from the shell.
//
//   ctxdialog demo    opens the GTK test dialog (save mode, "report-2026.txt" typed as its name) on
//                     a folder of its own under a window manager, captures it as the context-search
//                     key does, prints the session's JSON, then picks the folder "x" (which holds
//                     "report-2025.txt") and then the file "x/report.pdf" in that session, printing
//                     after each where the dialog is by GTK's own report ("folder ..." and
//                     "name ..." lines): the folder keeps the typed name, the file brings its own.
//   ctxdialog capture [PATH]
//                     captures whatever is in front as the context-search key does (a file dialog,
//                     GNOME Files, Dolphin, another file manager) and prints the session's JSON and
//                     the folders open in file managers ("open ..." lines); with PATH, picks it as the
//                     context window would (into the dialog, or shown in the file manager) and prints
//                     "picked" or the reason it could not be.
//   ctxdialog bench   drives whichever file dialog is in front, one request per input line:
//                     "capture" (the worker's capture, kept for the lines after it), "fill PATH"
//                     (that capture moved to PATH) and "press PATH" (capture, session and the
//                     selection applied at once); answers "ok" or "error TEXT" per line. The
//                     figures in bench/context_dialog time these against the dialog's own report.
//   ctxdialog snapshot [RUNS]
//                     walks the file dialog in front RUNS times (default 20) with the keyboard
//                     route's level-at-a-time snapshot and with the capture's node-at-a-time walk;
//                     prints "nodes N", whether both saw the same nodes in the same order, and the
//                     p50 of each in milliseconds.
//
// Run it under a display with a session bus, e.g. `dbus-run-session -- xvfb-run -a ctxdialog demo`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/window_manager.hpp"
#include "desktop/context_chain/context_chain.hpp"
#include "desktop/context_chain/dialog_location.hpp"
#include "desktop/context_chain/dialog_walk.hpp"
#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cd = vandrelle::desktop::context_dialog;
namespace chain = vandrelle::desktop::context_chain;
using vandrelle::desktop::ContextSession;
using vandrelle::desktop::ContextSessionMode;

// A program started with an argument vector (never through a shell); its exit status, or -1.
int run(const std::vector<std::string>& argv, bool quiet = true) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      std::FILE* null = std::fopen("/dev/null", "w");
      if (null) ::dup2(::fileno(null), 1), ::dup2(::fileno(null), 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of a string key in the dialog's one-line report; empty when absent or null.
std::string report_value(const std::string& report, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const std::size_t at = report.find(start);
  if (at == std::string::npos) return {};
  const std::size_t end = report.find('"', at + start.size());
  return end == std::string::npos ? std::string() : report.substr(at + start.size(), end - at - start.size());
}

void install() {
  chain::install_dialog_capture();
  chain::install_dialog_location();
  cd::install_file_dialog_services();
}

// The key press's capture and publication: the session the context window would receive.
std::optional<ContextSession> press_capture() {
  chain::ChainCapture captured;
  captured.context = cd::capture_linux_context(cd::CaptureControl{});
  if (captured.context.session.mode != ContextSessionMode::dialog_search) return std::nullopt;
  return chain::publish_chain_capture(std::move(captured));
}

int demo() {
  char pattern[] = "/tmp/vandrelle-ctxdialog-XXXXXX";
  if (!::mkdtemp(pattern)) return std::perror("mkdtemp"), 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "start");
  fs::create_directories(dir / "x");
  std::ofstream(dir / "x/report.pdf") << "pdf";
  std::ofstream(dir / "x/report-2025.txt") << "last year";
  int status = 1;
  {
    // A window manager of our own when the display has none, so that windows can be activated.
    std::optional<vandrelle::base::testing::WindowManager> manager;
    if (!vandrelle::base::testing::window_manager_is_up()) manager.emplace();
    vandrelle::desktop::testing::GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "save", dir / "start",
                                                            "report-2026.txt");
    if (dialog.wait_line("ready").empty()) {
      std::cerr << "ctxdialog: the GTK test dialog did not start\n";
    } else {
      install();
      std::optional<ContextSession> session;
      for (int attempt = 0; attempt < 20 && !session; ++attempt) {
        run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Save File$", "windowactivate",
             "--sync"});
        session = press_capture();
        if (!session) std::this_thread::sleep_for(300ms);
      }
      if (!session) {
        std::cerr << "ctxdialog: no file dialog was captured\n";
      } else {
        std::cout << vandrelle::desktop::write_context_session_json(*session) << "\n";
        status = 0;
        for (const fs::path& picked : {dir / "x", dir / "x/report.pdf"}) {
          auto applied = vandrelle::desktop::apply_session_selection(session->session_id, picked.string(),
                                                                     /*confirm=*/false, /*keep_open=*/true);
          if (!applied) {
            std::cerr << "ctxdialog: " << applied.error().message << "\n";
            status = 1;
            break;
          }
          const std::string report = dialog.report();
          std::cout << "picked " << picked.string() << "\nfolder " << report_value(report, "folder")
                    << "\nname " << report_value(report, "name") << "\n";
        }
      }
      vandrelle::desktop::reset_context_sessions();
      cd::set_dialog_operations({});
    }
  }
  fs::remove_all(dir);
  return status;
}

int capture(const std::optional<std::string>& pick) {
  vandrelle::desktop::InspectionServices inspection;
  chain::install_context_chain(inspection);
  cd::install_file_dialog_services();
  cd::install_open_folder_reader();
  cd::install_file_manager_handoff();
  chain::ChainCapture captured;
  captured.context = cd::capture_linux_context(cd::CaptureControl{});
  const ContextSession session = chain::publish_chain_capture(std::move(captured));
  std::cout << vandrelle::desktop::write_context_session_json(session) << "\n";
  if (pick) {
    std::error_code ec;
    const bool folder = fs::is_directory(*pick, ec);
    std::expected<void, vandrelle::desktop::DesktopError> done;
    if (session.mode == ContextSessionMode::dialog_search) {
      done = vandrelle::desktop::apply_session_selection(session.session_id, *pick, false, true);
    } else {
      auto handled = vandrelle::desktop::dispatch_context_item_action(
          session.session_id, *pick, folder,
          folder ? vandrelle::desktop::ContextItemAction::open
                 : vandrelle::desktop::ContextItemAction::locate);
      if (!handled)
        done = std::unexpected(handled.error());
      else if (!*handled)
        done = vandrelle::desktop::desktop_failure(
            vandrelle::desktop::DesktopError::Kind::failed,
            "not handled by the window; the page opens a new file-manager window");
    }
    std::cout << (done ? std::string("picked ") + *pick : "not picked: " + done.error().message) << "\n";
  }
  auto open = cd::request_open_folders();
  if (!open) {
    std::cerr << "ctxdialog: " << open.error().message << "\n";
    return 1;
  }
  for (const std::string& folder : open->folders) std::cout << "open " << folder << "\n";
  if (open->message) std::cout << "message " << *open->message << "\n";
  return session.mode == ContextSessionMode::unsupported ? 1 : 0;
}

int bench() {
  install();
  std::optional<std::uint64_t> capture_id;
  for (std::string line; std::getline(std::cin, line);) {
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string path = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::string error;
    if (verb == "capture") {
      auto captured = cd::request_dialog_capture();
      if (captured && *captured)
        capture_id = (*captured)->capture_id;
      else
        error = captured ? "no file dialog is in front" : captured.error().message;
    } else if (verb == "fill") {
      if (!capture_id) {
        error = "no capture yet";
      } else if (auto moved = cd::request_dialog_navigation(*capture_id, path); !moved) {
        error = moved.error().message;
      }
    } else if (verb == "press") {
      auto session = press_capture();
      if (!session) {
        error = "no file dialog is in front";
      } else if (auto applied =
                     vandrelle::desktop::apply_session_selection(session->session_id, path, false, true);
                 !applied) {
        error = applied.error().message;
      }
    } else {
      error = "unknown request: " + verb;
    }
    std::cout << (error.empty() ? "ok" : "error " + error) << std::endl;
  }
  vandrelle::desktop::reset_context_sessions();
  cd::set_dialog_operations({});
  return 0;
}

double p50_ms(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int snapshot(int runs) {
  auto found = chain::find_active_file_dialog(cd::Clock::now() + 6s, static_cast<std::uint64_t>(::getpid()));
  if (!found || !*found) {
    std::cerr << "ctxdialog: " << (found ? std::string("no file dialog is in front") : found.error().message)
              << "\n";
    return 1;
  }
  const std::string window = (*found)->window;
  auto result = vandrelle::desktop::atspi::run_with_deadline<int>(
      120s, "timed out", [&](vandrelle::desktop::atspi::Loop& loop) -> std::expected<int, std::string> {
        auto bus = vandrelle::desktop::atspi::open_accessibility_bus(loop);
        if (!bus) return std::unexpected(bus.error().message);
        cd::AtspiDialogAccess access(loop, **bus, window);
        const auto root = vandrelle::desktop::AccessibleRef::from_key(window);
        std::vector<double> ours, walk;
        bool same = true;
        std::size_t count = 0;
        for (int i = 0; i < runs; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          auto a = access.snapshot(cd::Clock::now() + 10s);
          auto t1 = std::chrono::steady_clock::now();
          auto b = chain::walk_accessible_tree(loop, **bus, *root, cd::Clock::now() + 10s);
          auto t2 = std::chrono::steady_clock::now();
          if (!a || !b) return std::unexpected(!a ? a.error().message : b.error().message);
          ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          walk.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
          count = a->size();
          same = same && *a == b->nodes;
        }
        std::printf("nodes %zu\nsame nodes %s\nlevel-at-a-time p50 %.1f ms\nnode-at-a-time p50 %.1f ms\n",
                    count, same ? "yes" : "no", p50_ms(ours), p50_ms(walk));
        return same ? 0 : 1;
      });
  if (!result) {
    std::cerr << "ctxdialog: " << result.error() << "\n";
    return 1;
  }
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "demo") return demo();
  if (command == "capture") return capture(argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt);
  if (command == "bench") return bench();
  if (command == "snapshot") return snapshot(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  std::cerr << "usage: ctxdialog demo|capture [PATH]|bench|snapshot [RUNS]\n";
  return 2;
}
