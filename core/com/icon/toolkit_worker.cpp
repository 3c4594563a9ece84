#include "core/com/icon/toolkit_worker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "core/com/icon/icon_images.hpp"
#include "core/com/icon/png_codec.hpp"
#include "core/platform/fs_identity.hpp"

namespace vandrelle::com::icon {

namespace {

std::atomic<bool> g_installed{false};
std::atomic<std::uint64_t> g_jobs_posted{0};
std::once_flag g_start_once;
// Only touched on the toolkit thread.
bool g_gtk_ready = false;

// Every GTK call of the process's icons happens after this, on the toolkit thread.
bool ensure_gtk(GError** error) {
  if (g_gtk_ready) return true;
  g_gtk_ready = gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, error) != FALSE;
  return g_gtk_ready;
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
  take_user_identity();
  GError* error = nullptr;
  if (!ensure_gtk(&error)) {
    base::log(base::LogLevel::warning, "icon",
              std::string("GTK background dispatcher init warning: ") +
                  (error ? error->message : "cannot open display"));
    if (error) g_error_free(error);
  }
  g_installed.store(true, std::memory_order_release);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}

std::optional<IconPixels> theme_icon_of_content_type(const std::string& path, std::uint32_t size) {
  GFile* file = g_file_new_for_path(path.c_str());
  // Only the content type is read: "*" would also ask for thumbnails, ownership and the like,
  // which costs time per file and changes nothing here.
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                      nullptr, nullptr);
  g_object_unref(file);
  if (!info) return std::nullopt;
  std::optional<IconPixels> out;
  if (const char* type = g_file_info_get_content_type(info)) {
    GIcon* icon = g_content_type_get_icon(type);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme && G_IS_THEMED_ICON(icon)) {
      for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name) {
        GdkPixbuf* pix = gtk_icon_theme_load_icon(theme, *name, static_cast<int>(size),
                                                  static_cast<GtkIconLookupFlags>(0), nullptr);
        if (!pix) continue;
        // Converted, not copied: theme icons may have 3 channels or padded rows.
        out = pixbuf_to_rgba(pix);
        g_object_unref(pix);
        break;
      }
    }
    g_object_unref(icon);
  }
  g_object_unref(info);
  return out;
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
  if (is_desktop_file(path)) {
    if (auto pixels = lookup_desktop_entry_icon(path, size)) return std::move(*pixels);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return IconFailure{"Path does not exist"};
  if (size == 0) return IconFailure{"Null icon size"};
  if (!ensure_gtk(nullptr) || gdk_screen_get_default() == nullptr) return IconFailure{"Failed to get icon"};
  if (auto pixels = theme_icon_of_content_type(path, size)) return std::move(*pixels);
  return IconFailure{"Failed to get icon"};
}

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
  while (!main_thread_dispatcher_installed()) {
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(350)) {
      if (!main_thread_dispatcher_installed()) return Unavailable::NotInitialized;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return run_on_main_thread(path, size);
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
