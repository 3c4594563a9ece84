// The context search's pick in the programs Debian ships, beside xdotool on the same window, on a
// plain X11 desktop without a portal: GNOME Files, Dolphin and kdialog's save dialog (Qt's own).
// Each try moves the window to the other of two folders, once by the peer and once by ours (which
// goes first alternates), and times it to the moment the window shows that folder, as an observer
// polling beside the drive sees it: the title of the window in front for the file managers, the
// dialog's "Look in" box for kdialog.
//
//   peer    xdotool: Ctrl+L (the file managers; kdialog's name field takes a path as it is), Ctrl+A
//           there for kdialog, the folder typed with `type --delay 0`, Return; a second Return when
//           the first has not moved the window after 1.5 s (a completion list took it)
//   pick    ours, the session captured before: the folder picked as the context window picks it
//   press   ours from the key press: the key press's whole capture (the window, the dialog or
//           file manager; the window's pixels, taken beside, are waited for by nothing but the
//           recognised text), then the pick, started once those pixels are in and the machine has
//           settled as between drives, as a person's pick always comes after them (the context
//           window has yet to open and take letters); the waits are not counted
//   press, pick at once: the same with the pick started the moment the session is published,
//           beside the pixels still being taken
// The file managers' captures must name the folder the window showed ("wrong captured folders"
// otherwise); each step of the press's capture is printed with its median.
// A save dialog gets its typed name back before each of our tries, and after the try that name
// must still be there ("wrong names" otherwise).
//
// Prints one line per figure. Run it through programs.sh (under dbus-run-session, xvfb-run and
// openbox). Usage: programs_bench [tries [program]] (default 20, all three programs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <xcb/xcb.h>

#include "base/testing/temp_dir.hpp"
#include "core/platform/command.hpp"
#include "desktop/context_chain/context_chain.hpp"
#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/tests/desktop_program.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/context_dialog/tests/qt_accessibility_bus.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/core/window_inspection.hpp"

namespace {

namespace fs = std::filesystem;
namespace cd = vandrelle::desktop::context_dialog;
namespace chain = vandrelle::desktop::context_chain;
namespace desktop = vandrelle::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTypedName = "report-2026.txt";

void run(const std::vector<std::string>& argv) {
  vandrelle::platform::Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.out = command.err = vandrelle::platform::Stdio::null;
  (void)vandrelle::platform::run_captured(command, 10s);
}

// The title of the window the window manager names active, over one X connection of its own.
class ActiveTitle {
 public:
  ActiveTitle() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    active_ = atom("_NET_ACTIVE_WINDOW");
    name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~ActiveTitle() { xcb_disconnect(c_); }
  std::string operator()() {
    const std::string id = property(root_, active_, XCB_ATOM_WINDOW);
    if (id.size() < 4) return {};
    xcb_window_t window = 0;
    std::memcpy(&window, id.data(), 4);
    return property(window, name_, utf8_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, name, type, 0, 1024), nullptr);
    std::string out;
    if (r && r->type == type)
      out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 static_cast<std::size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return out;
  }
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t active_ = 0, name_ = 0, utf8_ = 0;
};

// kdialog's window in front: whether its "Look in" box names `folder`, and its editable fields.
struct KdialogView {
  bool in_folder = false;
  std::vector<std::string> fields;
  std::string name_field;  // the node of the field holding the typed name, when one does
};
KdialogView read_kdialog() {
  auto view = desktop::testing::on_accessibility_bus<KdialogView>([](auto& loop, auto& bus) {
    cd::AtspiDialogAccess registry(loop, bus,
                                   std::string(vandrelle::desktop::atspi::kRegistryName) + "\n" +
                                       std::string(vandrelle::desktop::atspi::kRootPath));
    KdialogView out;
    for (const std::string& app : registry.children(registry.window())) {
      if (registry.name(app) != "kdialog") continue;
      for (const std::string& window : registry.children(app)) {
        if (!registry.has_state(window, cd::kStateActive)) continue;
        cd::AtspiDialogAccess access(loop, bus, window);
        auto nodes = access.snapshot(Clock::now() + 5s);
        if (!nodes) continue;
        for (const cd::DialogNode& n : *nodes) {
          if (n.role == cd::kRoleComboBox) out.fields.push_back("combo " + n.name);
          if (n.role != cd::kRoleText) continue;
          const std::string text = access.text(n.node).value_or("");
          if (out.name_field.empty()) out.name_field = n.node;
          out.fields.push_back(text);
        }
      }
    }
    return std::expected<KdialogView, std::string>(out);
  });
  return view ? *view : KdialogView{};
}
bool kdialog_shows(const std::string& folder) {
  const auto fields = read_kdialog().fields;
  return std::find(fields.begin(), fields.end(), "combo " + folder) != fields.end();
}
bool kdialog_keeps_name() {
  const auto fields = read_kdialog().fields;
  return std::find(fields.begin(), fields.end(), kTypedName) != fields.end();
}
void put_back_name() {
  const KdialogView view = read_kdialog();
  if (view.name_field.empty()) return;
  (void)desktop::testing::on_accessibility_bus<bool>([&](auto& loop, auto& bus) {
    cd::AtspiDialogAccess access(loop, bus, view.name_field);
    return std::expected<bool, std::string>(access.set_text_contents(view.name_field, kTypedName));
  });
}

// Runs `drive` beside an observer polling `shown` every 5 ms: the time from the start to the first
// poll that saw it (none when it did not within 10 s); `drive` answers whether it succeeded.
struct Timed {
  std::optional<double> ms;
  bool drive_ok = false;
};
Timed time_until(const std::function<bool()>& drive, const std::function<bool()>& shown) {
  Timed out;
  const auto t0 = Clock::now();
  std::thread driver([&] { out.drive_ok = drive(); });
  const auto end = t0 + 10s;
  while (Clock::now() < end) {
    if (shown()) {
      out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  driver.join();
  return out;
}

struct Series {
  std::vector<double> ms;
  int failed = 0, wrong_names = 0, second_return = 0;
  double p(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size() - 1) + 0.5))];
  }
};

struct Program {
  const char* label;
  const char* binary;
  std::vector<std::string> args;  // after the binary; the start folder is added
  bool dialog;
};

// The key press's capture and publication; with `pixels`, the capture is kept there so that the
// caller can wait for the window's pixels taken beside it.
desktop::ContextSession press_capture(cd::CaptureTrace* trace = nullptr,
                                      chain::ChainCapture* pixels = nullptr) {
  chain::ChainCapture captured =
      chain::capture_for_key_press(std::make_shared<std::atomic<bool>>(false), Clock::now() + 20s);
  if (trace) *trace = captured.trace;
  if (pixels) pixels->pixels = captured.pixels;
  return chain::publish_chain_capture(std::move(captured));
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool pick(const desktop::ContextSession& session, const std::string& folder, bool dialog) {
  if (dialog) return desktop::apply_session_selection(session.session_id, folder, false, true).has_value();
  auto handled = desktop::dispatch_context_item_action(session.session_id, folder, true,
                                                       desktop::ContextItemAction::open);
  return handled && *handled;
}

void bench(const Program& program, const fs::path& dir, int tries) {
  if (::access(program.binary, X_OK) != 0) {
    std::printf("%s: not installed\n", program.label);
    return;
  }
  std::vector<std::string> args = program.args;
  args.push_back((dir / "start").string());
  desktop::testing::DesktopProgram running(dir / "home", program.binary, args,
                                           {{"QT_QPA_PLATFORMTHEME", std::nullopt}});
  ActiveTitle title;
  const std::string suffix = std::string(program.label) == "Dolphin" ? " \u2014 Dolphin" : "";
  const auto shows = [&](const fs::path& folder) {
    return program.dialog ? kdialog_shows(folder.string()) : title() == folder.filename().string() + suffix;
  };
  const std::string pid = std::to_string(running.pid());
  const auto raise = [&] {
    run({"xdotool", "search", "--onlyvisible", "--pid", pid, "windowactivate", "--sync"});
  };
  for (int i = 0; i < 150 && !shows(dir / "start"); ++i) {
    raise();
    std::this_thread::sleep_for(200ms);
  }
  if (!shows(dir / "start")) {
    std::printf("%s: the window did not come up\n", program.label);
    return;
  }
  if (program.dialog) run({"xdotool", "type", "--delay", "20", kTypedName});
  std::this_thread::sleep_for(500ms);
  // The session the picks without a key press use: the latest one captured (a file dialog keeps
  // only the dialog of its latest capture).
  desktop::ContextSession latest = press_capture();

  Series peer, picked, pressed, pressed_at_once;
  std::vector<cd::CaptureTrace> traces;
  int wrong_folders = 0;
  fs::path shown = dir / "start";
  for (int i = 0; i < tries; ++i) {
    const bool ours_first = i % 2 == 1;
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours = (turn == 0) == ours_first;
      // Each drive moves the window to the folder it is not in.
      const fs::path target = dir / (((i * 2 + turn) % 2 == 0) ? "a" : "b");
      raise();
      std::this_thread::sleep_for(300ms);  // the window settles between drives (not timed)
      if (!ours) {
        bool again = false;
        const Timed t = time_until(
            [&] {
              run({"xdotool", "key", "--clearmodifiers", program.dialog ? "ctrl+a" : "ctrl+l"});
              run({"xdotool", "type", "--delay", "0", target.string() + "/"});
              run({"xdotool", "key", "Return"});
              for (int k = 0; k < 30 && !shows(target); ++k) std::this_thread::sleep_for(50ms);
              if (!shows(target)) {
                again = true;
                run({"xdotool", "key", "Return"});
              }
              return true;
            },
            [&] { return shows(target); });
        if (t.ms) {
          peer.ms.push_back(*t.ms);
          shown = target;
        } else {
          ++peer.failed;
        }
        peer.second_return += again;
        continue;
      }
      if (program.dialog) {
        put_back_name();
        std::this_thread::sleep_for(100ms);
      }
      // Every other try of ours starts at the key press (every other of those picking at once);
      // the others reuse the first session.
      const bool from_press = i % 2 == 0;
      const bool at_once = i % 4 == 2;
      std::optional<double> capture_ms;
      if (from_press) {
        const auto c0 = Clock::now();
        cd::CaptureTrace trace;
        chain::ChainCapture pixels;
        latest = press_capture(&trace, &pixels);
        capture_ms = ms_of(Clock::now() - c0);
        // The pixels' screenshot program is gone then; the machine settles as between drives
        // (not timed), as it would while the context window opens and takes the letters.
        if (!at_once) {
          chain::wait_for_window_pixels(pixels);
          std::this_thread::sleep_for(300ms);
        }
        traces.push_back(std::move(trace));
        if (!program.dialog && latest.scope_path != shown.string()) {
          ++wrong_folders;
          std::printf("%s: the capture named %s for %s\n", program.label,
                      latest.scope_path.value_or("no folder").c_str(), shown.c_str());
        }
      }
      const Timed t = time_until([&] { return pick(latest, target.string(), program.dialog); },
                                 [&] { return shows(target); });
      Series& into = from_press ? (at_once ? pressed_at_once : pressed) : picked;
      if (t.ms && t.drive_ok) {
        into.ms.push_back(*t.ms + capture_ms.value_or(0));
        shown = target;
      } else {
        ++into.failed;
      }
      if (program.dialog && !kdialog_keeps_name()) ++into.wrong_names;
    }
  }
  const auto line = [&](const char* what, const Series& s) {
    std::printf("%s %s: %zu of %zu in the right folder, p50 %.1f ms, p90 %.1f ms", program.label, what,
                s.ms.size(), s.ms.size() + static_cast<std::size_t>(s.failed), s.p(0.5), s.p(0.9));
    if (program.dialog && &s != &peer) std::printf(", %d wrong names", s.wrong_names);
    if (&s == &peer) std::printf(", %d needed a second Return", s.second_return);
    std::printf("\n");
  };
  line("xdotool", peer);
  line("pick", picked);
  line("press", pressed);
  line("press, pick at once", pressed_at_once);
  if (!program.dialog) std::printf("%s: %d wrong captured folders\n", program.label, wrong_folders);
  // Each step's median over the presses that ran it (the window's pixels only where they came
  // before the context was captured), in the order the steps first appeared.
  std::vector<std::string_view> names;
  for (const cd::CaptureTrace& trace : traces)
    for (const cd::CaptureStep& step : trace)
      if (std::find(names.begin(), names.end(), step.name) == names.end()) names.push_back(step.name);
  if (!names.empty()) {
    std::printf("%s capture steps (p50):", program.label);
    for (std::string_view name : names) {
      Series step;
      for (const cd::CaptureTrace& trace : traces)
        for (const cd::CaptureStep& s : trace)
          if (s.name == name) step.ms.push_back(ms_of(s.took));
      std::printf(" %.*s %.1f ms (%zu)", static_cast<int>(name.size()), name.data(), step.p(0.5),
                  step.ms.size());
    }
    std::printf("\n");
  }
  if (peer.p(0.5) > 0)
    std::printf(
        "%s ratio to xdotool p50: pick %.2fx, press %.2fx (aim at most 1.5x), press with the pick at "
        "once %.2fx\n",
        program.label, picked.p(0.5) / peer.p(0.5), pressed.p(0.5) / peer.p(0.5),
        pressed_at_once.p(0.5) / peer.p(0.5));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int tries = argc > 1 ? std::atoi(argv[1]) : 20;
  desktop::InspectionServices inspection;
  chain::install_context_chain(inspection);
  cd::install_file_dialog_services();
  cd::install_open_folder_reader();
  cd::install_file_manager_handoff();
  // Qt programs find an accessibility bus that is already running only through the root window.
  desktop::testing::publish_accessibility_bus();
  const vandrelle::base::testing::TempDir temp("vandrelle-programs-bench-");
  const fs::path dir = temp.path();
  for (const char* sub : {"home", "start", "a", "b"}) fs::create_directories(dir / sub);
  // Two files in each folder, so that a typed folder has no single completion for Return to take.
  for (const char* f : {"a/one.txt", "a/two.txt", "b/one.txt", "b/two.txt"}) std::ofstream(dir / f) << "x";
  const Program programs[] = {
      {"GNOME Files", "/usr/bin/nautilus", {"--new-window"}, false},
      {"Dolphin", "/usr/bin/dolphin", {"--new-window"}, false},
      {"kdialog", "/usr/bin/kdialog", {"--getsavefilename"}, true},
  };
  // An optional second argument names the one program to time ("GNOME Files", "Dolphin", "kdialog").
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Program& program : programs)
    if (only.empty() || only == program.label) bench(program, dir, tries);
  return 0;
}
