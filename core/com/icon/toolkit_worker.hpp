// The desktop toolkit's thread in the daemon. GTK, GIO's content types and gdk-pixbuf's theme
// loading are used from one thread only: the one that runs the default GLib main context. The
// daemon has none at start; the first icon request that needs one starts it (the "GTK background
// dispatcher"), which initialises GTK, installs the main-thread dispatcher (jobs posted to the
// default main context, run one at a time in posting order) and runs the main loop for the rest of
// the process.
//
// The thread never joins the accessibility bus (the daemon entry keeps it off before any thread
// starts: platform/daemon_environment.hpp). Its start has a deadline all the same: a request waits
// at most 350 ms for a starting thread, and none waits any more once the thread is 5 s late. A
// request the toolkit cannot take in time, and every job when GTK cannot start (no display), gets
// its icon from the icon theme's files instead (icon_theme_files.hpp), found as GTK finds them.
//
// When the daemon runs as root the toolkit thread takes the real user's file-system identity for
// its whole life (setfsuid/setfsgid are per thread): image loaders never parse files as root, and a
// path the user cannot reach is answered as missing.
//
// Every function here is safe to call from any thread except main_thread_icon_job (toolkit thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/com/icon/icon_types.hpp"

namespace vandrelle::com::icon {

// Why a job could not run on the toolkit thread.
enum class Unavailable : std::uint8_t { NotInitialized, SendFailed, Canceled };
std::string_view unavailable_name(Unavailable reason);

// Pixels, the job's failure message, or why it did not run.
using MainThreadAnswer = std::variant<IconPixels, IconFailure, Unavailable>;

// The icon of one local path through the toolkit thread, encoded as PNG. Failures: "GTK main
// thread unavailable: <reason>", "Failed to get icon and fallback: <job message>", and those of
// encode_icon_png. `size` is clamped.
IconOutcome fetch_local_icon(const std::string& path, std::uint32_t size);

// One icon job; starts the dispatcher when none is installed and waits up to 350 ms for it (not at
// all once its start is overdue). Without a dispatcher by then the job runs on the calling thread
// from the theme's files (as root with the real user's rights): NotInitialized is never answered.
MainThreadAnswer request_main_thread_icon(const std::string& path, std::uint32_t size);

// Posts one icon job and waits for its reply; NotInitialized without a dispatcher.
MainThreadAnswer run_on_main_thread(const std::string& path, std::uint32_t size);

// Runs on the toolkit thread: desktop entries by their "Icon" key, else the theme icon of the
// path's content type; from the theme's files when GTK did not start. Failures: "Path does not
// exist", "Null icon size", "Failed to get icon".
std::variant<IconPixels, IconFailure> main_thread_icon_job(const std::string& path, std::uint32_t size);

// The same job without the toolkit, from the icon theme's files; any thread, with that thread's
// file rights. The same failures.
std::variant<IconPixels, IconFailure> theme_file_icon_job(const std::string& path, std::uint32_t size);

// Starts the dispatcher thread once per process; later calls do nothing.
void start_gtk_background_dispatcher();
bool main_thread_dispatcher_installed();

// Posts any closure to the toolkit thread; false when no dispatcher is installed.
bool post_to_main_thread(std::function<void()> job);

// Icon jobs posted since the process started (for tests and the bench: one job per distinct key).
std::uint64_t main_thread_icon_jobs_posted();

}  // namespace vandrelle::com::icon
