// The one executable's entry: chooses the mode from the command line. "--vandrelle-desktop-backend",
// or "--mode daemon" / "--mode=daemon" (any letter case), runs the backend daemon;
// "--vandrelle-clipboard-helper" as the first argument runs the clipboard helper; anything else
// starts the desktop program, which first answers "--version", "--help" and an unknown option.
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <unistd.h>

#if VANDRELLE_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>

// Freed pages go back to the system a second after they were last used instead of ten: a long
// transfer (a folder sync's thousands of pushes on the server's threads) otherwise keeps every
// arena's last ten seconds of scratch resident while it lasts. The background threads do the
// returning. Eight arenas instead of four a core: the daemon runs some sixty threads, most of them
// idle, and each arena keeps its own free pages and partly used runs. Objects above 1 KiB skip
// the per-thread caches, which otherwise hold up to twenty freed objects of every size class up to
// 32 KiB on every thread that ever handled a request (the server's receive buffers, a push's
// records). In a folder sync of 10,000 files this took the receiving daemon's peak from 99-104 to
// 77-81 MiB, no slower. MALLOC_CONF still overrides this.
const char* malloc_conf = "dirty_decay_ms:1000,narenas:8,tcache_max:1024";
#endif

#include "app/desktop_module.hpp"
#include "app/mode.hpp"
#include "app/ocr_module.hpp"
#include "base/memory_release.hpp"
#include "core/com/clipboard/clipboard_helper.hpp"
#include "core/daemon/backend_start.hpp"
#include "core/daemon/native_log.hpp"
#include "core/daemon/prestart.hpp"
#include "core/daemon/relaunch.hpp"

namespace {

// jemalloc is the process allocator; its background threads return freed memory to the system
// while the daemon idles.
void enable_jemalloc_background_threads() {
#if VANDRELLE_WITH_JEMALLOC
  bool enable = true;
  if (const int err = mallctl("background_thread", nullptr, nullptr, &enable, sizeof enable); err != 0) {
    std::fprintf(stderr, "Failed to enable jemalloc background threads: error %d\n", err);
  }
#endif
}

// Purges the unused pages of every arena at once. Background threads return them too, but only as
// they age (seconds to minutes), while a search that compiled a large pattern set on every core can
// leave hundreds of megabytes behind in one go.
void purge_jemalloc_arenas() {
#if VANDRELLE_WITH_JEMALLOC
  static const std::string name = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
#endif
}

void jemalloc_thread_cache_off() {
#if VANDRELLE_WITH_JEMALLOC
  bool enabled = false;
  mallctl("thread.tcache.enabled", nullptr, nullptr, &enabled, sizeof enabled);
#endif
}

int run_daemon() {
  vandrelle::base::set_memory_releaser(purge_jemalloc_arenas);
  vandrelle::base::set_thread_cache_off(jemalloc_thread_cache_off);
  vandrelle::daemon::install_daemon_log_hook();
  // The OCR handler names of document extraction read pictures through the engine pool, in the
  // text recognition module that the first picture loads.
  vandrelle::app::install_ocr_module_recognizer();
  std::fprintf(stderr, "Vandrelle Desktop backend daemon starting\n");
  const auto stopped = [](const vandrelle::daemon::DaemonStop& stop) {
    if (!stop.message.empty())
      std::fprintf(stderr, "Vandrelle desktop backend daemon exited: %s\n", stop.message.c_str());
    return stop.exit_status;
  };
  auto address = vandrelle::daemon::prepare_daemon_environment();
  if (!address) return stopped(address.error());
  if (auto started = vandrelle::daemon::backend_start(); !started) return stopped(started.error());
  return 0;
}

int print_and_end(std::FILE* stream, const std::string& text, int status) {
  std::fputs(text.c_str(), stream);
  return std::fflush(stream) == 0 ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  vandrelle::daemon::remember_process_arguments(argc, argv);
  const auto mode = vandrelle::app::select_mode(std::span<char*>(argv, static_cast<std::size_t>(argc)));
  if (mode != vandrelle::app::Mode::kClipboardHelper) enable_jemalloc_background_threads();
  switch (mode) {
    case vandrelle::app::Mode::kDaemon:
      return run_daemon();
    case vandrelle::app::Mode::kClipboardHelper: {
      const auto outcome = vandrelle::com::clipboard::run_clipboard_helper(argc, argv);
      if (outcome.kind != vandrelle::com::clipboard::HelperOutcome::Kind::kFailed) return 0;
      std::fprintf(stderr, "%s\n", outcome.error.c_str());
      return 2;
    }
    case vandrelle::app::Mode::kDesktop: {
      using Kind = vandrelle::app::DesktopArguments::Kind;
      // Answered before the desktop entry, the settings or a window are made.
      const auto asked =
          vandrelle::app::read_desktop_arguments(std::span<char*>(argv, static_cast<std::size_t>(argc)));
      if (asked.kind == Kind::version) return print_and_end(stdout, vandrelle::app::version_text(), 0);
      if (asked.kind == Kind::help) return print_and_end(stdout, vandrelle::app::usage_text(), 0);
      if (asked.kind == Kind::refused) return print_and_end(stderr, asked.refusal + "\n", 2);
      std::string why;
      const int status = vandrelle::app::run_desktop_module(argc, argv, why);
      return print_and_end(stderr, why + "\n", status);
    }
  }
  return 1;
}
