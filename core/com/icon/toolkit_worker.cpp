#include "core/com/icon/toolkit_worker.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "base/program_module.hpp"
#include "core/com/icon/icon_images.hpp"
#include "core/com/icon/icon_theme_files.hpp"
#include "core/com/icon/png_codec.hpp"
#include "core/com/icon/toolkit_calls.hpp"
#include "core/platform/fs_identity.hpp"

// Defined when the toolkit's calls are linked into the program (the toolkit's tests); the daemon
// loads them from their module instead.
extern "C" const vandrelle::com::icon::ToolkitCalls* vandrelle_toolkit_calls() __attribute__((weak));

namespace vandrelle::com::icon {

namespace {

// How long a request waits for a starting toolkit thread.
constexpr auto kDispatcherWait = std::chrono::milliseconds(350);
// A toolkit thread that has not installed its dispatcher this long after its start is taken for
// stuck (its start cannot be cancelled): requests no longer wait for it and take their icons from
// the theme's files, until it comes up after all.
constexpr auto kToolkitStartDeadline = std::chrono::seconds(5);

std::atomic<bool> g_installed{false};
std::atomic<std::uint64_t> g_jobs_posted{0};
std::once_flag g_start_once;
// When the toolkit thread was started (steady clock ticks); zero before.
std::atomic<std::chrono::steady_clock::rep> g_started_at{0};
std::atomic<bool> g_overdue_logged{false};

// Only touched on the toolkit thread. GTK's start is tried once: a second try after a failure
// would cost as much again on every job and could block just as the first did.
enum class GtkState : std::uint8_t { kUntried, kReady, kFailed };
GtkState g_gtk = GtkState::kUntried;
const ToolkitCalls* g_toolkit = nullptr;

// Every GTK call of the process's icons happens after this, on the toolkit thread. The toolkit's
// module is loaded here; one that cannot be is a toolkit that did not start.
bool ensure_gtk(std::string* why) {
  if (g_gtk == GtkState::kUntried) {
    std::string reason;
    const ToolkitCalls* calls = toolkit_calls(reason);
    g_gtk = calls != nullptr && calls->init(reason) ? GtkState::kReady : GtkState::kFailed;
    if (g_gtk == GtkState::kReady) g_toolkit = calls;
    if (why) *why = std::move(reason);
  }
  return g_gtk == GtkState::kReady;
}

// True once the toolkit thread has run past its deadline without installing the dispatcher.
bool toolkit_start_overdue() {
  const auto started = g_started_at.load(std::memory_order_acquire);
  if (started == 0 || main_thread_dispatcher_installed()) return false;
  const auto since = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started));
  if (since < kToolkitStartDeadline) return false;
  if (!g_overdue_logged.exchange(true))
    base::log(base::LogLevel::warning, "icon",
              "GTK background dispatcher has not started within 5 s; icons come from the icon theme's files");
  return true;
}

gboolean run_posted(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// An idle source attached to the default context is queued even when no thread owns the context
// yet, unlike g_main_context_invoke, which would run the job on the caller's thread in that case.
bool attach_job(std::function<void()> job) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(job)), free_posted);
  const guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id != 0;
}

// The toolkit thread as root acts with the real user's file rights; the guard lives as long as
// the thread, which is the process.
void take_user_identity() {
  auto user = platform::FsIdentity::file_route_user();
  if (!user || !*user) return;
  auto identity = platform::FsIdentity::enter(**user);
  if (!identity) {
    base::log(base::LogLevel::warning, "icon",
              "GTK background dispatcher identity warning: " + identity.error().message);
    return;
  }
  static std::optional<platform::FsIdentity> kept;
  kept.emplace(std::move(*identity));
}

void gtk_background_dispatcher() {
  g_started_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  take_user_identity();
  std::string why;
  if (!ensure_gtk(&why)) {
    base::log(base::LogLevel::warning, "icon",
              "GTK background dispatcher init warning: " +
                  (why.empty() ? std::string("cannot open display") : why));
  }
  g_installed.store(true, std::memory_order_release);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}

// The names of the theme icons of the path's content type, the most specific first.
std::vector<std::string> content_type_icon_names(const std::string& path) {
  std::vector<std::string> names;
  GFile* file = g_file_new_for_path(path.c_str());
  // Only the content type is read: "*" would also ask for thumbnails, ownership and the like,
  // which costs time per file and changes nothing here.
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  g_object_unref(file);
  if (!info) return names;
  if (const char* type = g_file_info_get_content_type(info)) {
    GIcon* icon = g_content_type_get_icon(type);
    if (G_IS_THEMED_ICON(icon)) {
      for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name)
        names.emplace_back(*name);
    }
    g_object_unref(icon);
  }
  g_object_unref(info);
  return names;
}

// The toolkit's theme; toolkit thread only, and only once GTK runs with a screen.
std::optional<IconPixels> load_toolkit_theme_icon(const std::string& name, std::uint32_t size) {
  GdkPixbuf* pix = g_toolkit->theme_icon(name, static_cast<int>(size));
  if (!pix) return std::nullopt;
  // Converted, not copied: theme icons may have 3 channels or padded rows.
  IconPixels out = pixbuf_to_rgba(pix);
  g_object_unref(pix);
  return out;
}

// The icon job with a given theme: desktop entries by their "Icon" key, else the theme icon of the
// path's content type. No theme: desktop entries still get what lies beside them.
std::variant<IconPixels, IconFailure> icon_job(const std::string& path, std::uint32_t size,
                                               const ThemeIconLoader& theme) {
  if (is_desktop_file(path)) {
    if (auto pixels = lookup_desktop_entry_icon(path, size, theme)) return std::move(*pixels);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return IconFailure{"Path does not exist"};
  if (size == 0) return IconFailure{"Null icon size"};
  if (!theme) return IconFailure{"Failed to get icon"};
  for (const std::string& name : content_type_icon_names(path)) {
    if (auto pixels = theme(name, size)) return std::move(*pixels);
  }
  return IconFailure{"Failed to get icon"};
}

// The job from the theme's files, on the calling thread: as root with the real user's rights, as
// the toolkit thread reads files.
std::variant<IconPixels, IconFailure> theme_file_icon_job_as_user(const std::string& path,
                                                                  std::uint32_t size) {
  std::optional<platform::FsIdentity> identity;
  auto user = platform::FsIdentity::file_route_user();
  // Fail closed: a file is never read with rights other than the ones the toolkit thread has.
  if (!user) return IconFailure{"Failed to get icon"};
  if (*user) {
    auto entered = platform::FsIdentity::enter(**user);
    if (!entered) return IconFailure{"Failed to get icon"};
    identity.emplace(std::move(*entered));
  }
  return theme_file_icon_job(path, size);
}
}  // namespace

std::string_view unavailable_name(Unavailable reason) {
  switch (reason) {
    case Unavailable::NotInitialized:
      return "NotInitialized";
    case Unavailable::SendFailed:
      return "SendFailed";
    case Unavailable::Canceled:
      return "Canceled";
  }
  return "Canceled";
}

std::variant<IconPixels, IconFailure> main_thread_icon_job(const std::string& path, std::uint32_t size) {
  // Without a display GTK has no screen and so no theme; the theme's files still give the icons.
  if (!ensure_gtk(nullptr) || !g_toolkit->has_screen()) return theme_file_icon_job(path, size);
  return icon_job(path, size, load_toolkit_theme_icon);
}

std::variant<IconPixels, IconFailure> theme_file_icon_job(const std::string& path, std::uint32_t size) {
  // Read afresh for each job: a fallback, so a theme installed or chosen meanwhile counts at once.
  const IconThemeFiles files(toolkit_icon_theme_places());
  return icon_job(path, size, [&files](const std::string& name, std::uint32_t at) {
    return load_theme_file_icon(files, name, at);
  });
}

const ToolkitCalls* toolkit_calls(std::string& why) {
  static const std::expected<const ToolkitCalls*, std::string> loaded =
      []() -> std::expected<const ToolkitCalls*, std::string> {
    if (vandrelle_toolkit_calls != nullptr) return vandrelle_toolkit_calls();
    auto entry = base::open_program_module(kToolkitModuleName, kToolkitEntryName);
    if (!entry) return std::unexpected("the toolkit is not available: " + entry.error().message);
    return reinterpret_cast<const ToolkitCalls* (*)()>(*entry)();
  }();
  if (loaded) return *loaded;
  why = loaded.error();
  return nullptr;
}

const ToolkitCalls* running_toolkit() { return g_gtk == GtkState::kReady ? g_toolkit : nullptr; }

bool main_thread_dispatcher_installed() { return g_installed.load(std::memory_order_acquire); }

bool post_to_main_thread(std::function<void()> job) {
  if (!main_thread_dispatcher_installed()) return false;
  return attach_job(std::move(job));
}

void start_gtk_background_dispatcher() {
  std::call_once(g_start_once, [] {
    try {
      std::thread(gtk_background_dispatcher).detach();
    } catch (const std::system_error&) {
      // No thread: every request answers NotInitialized after its wait.
    }
  });
}

std::uint64_t main_thread_icon_jobs_posted() { return g_jobs_posted.load(std::memory_order_relaxed); }

MainThreadAnswer run_on_main_thread(const std::string& path, std::uint32_t size) {
  if (!main_thread_dispatcher_installed()) return Unavailable::NotInitialized;
  auto reply = std::make_shared<std::promise<std::variant<IconPixels, IconFailure>>>();
  auto answer = reply->get_future();
  const bool posted = attach_job([reply, path, size] {
    try {
      reply->set_value(main_thread_icon_job(path, size));
    } catch (...) {
      // The promise stays unset and is dropped with the job: the waiter sees Canceled.
    }
  });
  if (!posted) return Unavailable::SendFailed;
  g_jobs_posted.fetch_add(1, std::memory_order_relaxed);
  reply.reset();  // only the job holds the sending side now
  try {
    auto value = answer.get();
    if (auto* pixels = std::get_if<IconPixels>(&value)) return std::move(*pixels);
    return std::get<IconFailure>(std::move(value));
  } catch (const std::future_error&) {
    return Unavailable::Canceled;
  }
}

MainThreadAnswer request_main_thread_icon(const std::string& path, std::uint32_t size) {
  MainThreadAnswer answer = run_on_main_thread(path, size);
  const auto* reason = std::get_if<Unavailable>(&answer);
  if (!reason || *reason != Unavailable::NotInitialized) return answer;
  if (!main_thread_dispatcher_installed()) start_gtk_background_dispatcher();
  const auto started = std::chrono::steady_clock::now();
  while (!main_thread_dispatcher_installed() && !toolkit_start_overdue() &&
         std::chrono::steady_clock::now() - started < kDispatcherWait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (main_thread_dispatcher_installed()) return run_on_main_thread(path, size);
  // Not started in time (a loaded machine), or not at all: the person still gets the icon the
  // theme's files hold, instead of a placeholder for as long as the toolkit is late.
  std::variant<IconPixels, IconFailure> job = theme_file_icon_job_as_user(path, size);
  if (auto* pixels = std::get_if<IconPixels>(&job)) return std::move(*pixels);
  return std::get<IconFailure>(std::move(job));
}

IconOutcome fetch_local_icon(const std::string& path, std::uint32_t size) {
  MainThreadAnswer answer = request_main_thread_icon(path, clamp_icon_size(size));
  if (auto* pixels = std::get_if<IconPixels>(&answer)) return encode_icon_png(*pixels);
  if (auto* failure = std::get_if<IconFailure>(&answer))
    return IconFailure{"Failed to get icon and fallback: " + failure->message};
  return IconFailure{"GTK main thread unavailable: " +
                     std::string(unavailable_name(std::get<Unavailable>(answer)))};
}

}  // namespace vandrelle::com::icon
