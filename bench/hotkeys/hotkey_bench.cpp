// Hot-key timings through XTest, one X connection pressing and watching; prints one figure a line.
//   hotkey_bench floor ROUNDS    the floor of grab-to-exec: a grabber process of its own holds
//                                Ctrl+Alt+K (with the lock-mask variants) and, on each KeyPress,
//                                forks and execs `true`; timed from the press to the child's exit.
//                                The chord must be free, so run it before the desktop program.
//   hotkey_bench window ROUNDS   the desktop program's Ctrl+Alt+K: from the press to the window
//                                titled "Vandrelle" viewable with the input focus inside it
//                                (MapNotify/FocusIn, checked again every millisecond); a second
//                                press hides it before the next round. One untimed round first,
//                                which also finds the window.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double median_us(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ctrl+Alt+K down and up again, in one flush; answers the time just before the presses went out.
std::int64_t press_chord(Display* d) {
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), alt = XKeysymToKeycode(d, XK_Alt_L),
                k = XKeysymToKeycode(d, XK_k);
  const std::int64_t start = now_ns();
  for (KeyCode code : {ctrl, alt, k}) XTestFakeKeyEvent(d, code, True, CurrentTime);
  for (KeyCode code : {k, alt, ctrl}) XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  return start;
}

bool grab_failed = false;
int note_grab_error(Display*, XErrorEvent*) {
  grab_failed = true;
  return 0;
}

// The grabber: reports "grabbed" (or exits 3 when the chord is taken), then for each press the
// monotonic time at which its `true` child was reaped, eight bytes on `out`.
[[noreturn]] void run_grabber(int out) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) ::_exit(2);
  XSetErrorHandler(note_grab_error);
  const Window root = DefaultRootWindow(d);
  const KeyCode k = XKeysymToKeycode(d, XK_k);
  for (unsigned lock : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
    XGrabKey(d, k, ControlMask | Mod1Mask | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  const char status = grab_failed ? 'x' : 'g';
  if (::write(out, &status, 1) != 1 || grab_failed) ::_exit(3);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != KeyPress) continue;
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("true", "true", nullptr);
      ::_exit(127);
    }
    ::waitpid(child, nullptr, 0);
    const std::int64_t done = now_ns();
    if (::write(out, &done, sizeof done) != sizeof done) ::_exit(0);
  }
}

int floor_bench(Display* d, int rounds) {
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t grabber = ::fork();
  if (grabber == 0) {
    ::close(fds[0]);
    run_grabber(fds[1]);
  }
  ::close(fds[1]);
  char status = 0;
  if (::read(fds[0], &status, 1) != 1 || status != 'g') {
    std::fprintf(stderr, "the grabber could not hold Ctrl+Alt+K\n");
    ::kill(grabber, SIGKILL);
    ::waitpid(grabber, nullptr, 0);
    return 1;
  }
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const std::int64_t start = press_chord(d);
    pollfd p{fds[0], POLLIN, 0};
    std::int64_t done = 0;
    if (::poll(&p, 1, 5000) != 1 || ::read(fds[0], &done, sizeof done) != sizeof done) {
      std::fprintf(stderr, "round %d: no exec within 5 s\n", r);
      continue;
    }
    times.push_back(static_cast<double>(done - start) / 1000.0);
    std::this_thread::sleep_for(30ms);
  }
  ::kill(grabber, SIGTERM);
  ::waitpid(grabber, nullptr, 0);
  std::printf("grab_to_exec_floor_us_median %.0f\n", median_us(times));
  std::printf("grab_to_exec_floor_rounds %zu\n", times.size());
  return times.empty() ? 1 : 0;
}

bool titled_vandrelle(Display* d, Window w) {
  char* name = nullptr;
  const bool match = XFetchName(d, w, &name) != 0 && name != nullptr && std::strcmp(name, "Vandrelle") == 0;
  if (name != nullptr) XFree(name);
  return match;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

// True when the input focus is `w` or one of its descendants.
bool focus_inside(Display* d, Window w) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  while (focus != None && focus != PointerRoot && focus != root) {
    if (focus == w) return true;
    Window r = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, focus, &r, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return false;
}

// The viewable window titled "Vandrelle" that holds the focus, searched through the whole tree.
std::optional<Window> find_shown(Display* d, Window w, int depth) {
  if (depth > 0 && titled_vandrelle(d, w) && viewable(d, w) && focus_inside(d, w)) return w;
  if (depth > 4) return std::nullopt;
  Window r = None, parent = None, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, w, &r, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_shown(d, children[i], depth + 1);
  if (children != nullptr) XFree(children);
  return found;
}

// Waits for `done` to hold, checking after every event and at least every millisecond.
template <class Done>
bool wait_until(Display* d, std::chrono::milliseconds limit, Done done) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
    if (done()) return true;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 1);
  }
  return false;
}

int window_bench(Display* d, int rounds) {
  // The untimed round: the window may not exist before its first show.
  std::optional<Window> window;
  press_chord(d);
  wait_until(d, 20s, [&] { return (window = find_shown(d, DefaultRootWindow(d), 0)).has_value(); });
  if (!window) {
    std::fprintf(stderr, "no focused window titled Vandrelle after the first press\n");
    return 1;
  }
  XSelectInput(d, *window, StructureNotifyMask | FocusChangeMask);
  const auto hide = [&] {
    press_chord(d);
    wait_until(d, 5s, [&] { return !viewable(d, *window); });
    std::this_thread::sleep_for(50ms);
  };
  hide();
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const std::int64_t start = press_chord(d);
    if (wait_until(d, 5s, [&] { return viewable(d, *window) && focus_inside(d, *window); }))
      times.push_back(static_cast<double>(now_ns() - start) / 1000.0);
    else
      std::fprintf(stderr, "round %d: not shown and focused within 5 s\n", r);
    hide();
  }
  std::printf("hotkey_press_to_main_window_focused_xtest_us_median %.0f\n", median_us(times));
  std::printf("hotkey_press_to_main_window_focused_xtest_rounds %zu\n", times.size());
  return times.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hotkey_bench floor|window [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "the X server has no XTEST\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int rc = mode == "floor" ? floor_bench(d, rounds) : mode == "window" ? window_bench(d, rounds) : 2;
  XCloseDisplay(d);
  return rc;
}
