// The C entry points: the whole-file-system backend where it can serve the root, else the inotify
// backend. Nothing may throw across them.
#include "watcher/wtr_watcher.h"

#include <cerrno>
#include <memory>
#include <new>

#include "watcher/backend.hpp"
#include "watcher/fanotify_engine.hpp"
#include "watcher/inotify_engine.hpp"

using vandrelle::watcher::Backend;
using vandrelle::watcher::Error;
using vandrelle::watcher::Event;
using vandrelle::watcher::FanotifyEngine;
using vandrelle::watcher::InotifyEngine;

namespace {

// What the opaque pointer refers to. A handle returned by open has exactly one of the two engines
// set.
struct Handle {
  std::unique_ptr<FanotifyEngine> fanotify;
  std::unique_ptr<InotifyEngine> inotify;
};

// Gives errors without a system code EINVAL, so a failed start does not report errno 0.
int errno_of(const Error& error) { return error.system_errno() != 0 ? error.system_errno() : EINVAL; }

}  // namespace

extern "C" void* wtr_watcher_open(char const* path, wtr_watcher_callback callback, void* context) {
  if (path == nullptr || callback == nullptr || *path == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  try {
    // Converts an event to the C struct. The text pointers borrow from `event`, so they hold only
    // for the duration of the call.
    auto sink = [callback, context](const Event& event) {
      wtr_watcher_event out{};
      out.effect_time = event.effect_time_ns;
      out.path_name = event.path.c_str();
      out.associated_path_name = event.associated_path ? event.associated_path->c_str() : nullptr;
      out.effect_type = static_cast<std::int8_t>(event.effect);
      out.path_type = static_cast<std::int8_t>(event.path_type);
      callback(out, context);
    };
    auto handle = std::make_unique<Handle>();
    const Backend wanted = vandrelle::watcher::backend();
    vandrelle::watcher::EngineOptions options;
    if (wanted != Backend::inotify) {
      // The sink is passed as a copy here because the inotify engine may still need it; there it
      // is moved.
      auto fan = FanotifyEngine::start(path, sink);
      if (fan) {
        handle->fanotify = std::move(*fan);
        return handle.release();
      }
      const auto code = fan.error().code();
      // No fallback if fanotify was explicitly asked for, or if the error is one of these three
      // codes. For example, a missing root returns here with not_found instead of starting
      // inotify. Other failures go on to inotify and keep their message as the reason.
      if (wanted == Backend::fanotify || code == Error::Code::not_found ||
          code == Error::Code::access_denied || code == Error::Code::invalid_argument) {
        errno = errno_of(fan.error());
        return nullptr;
      }
      options.fallback_reason = fan.error().message();
    } else {
      options.fallback_reason = "inotify chosen by VANDRELLE_WATCHER";
    }
    auto engine = InotifyEngine::start(path, std::move(sink), std::move(options));
    if (!engine) {
      errno = errno_of(engine.error());
      return nullptr;
    }
    handle->inotify = std::move(*engine);
    return handle.release();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

// Stops whichever engine is set, then frees the handle, so a handle may be closed only once.
extern "C" bool wtr_watcher_close(void* watcher) {
  if (watcher == nullptr) return false;
  auto* handle = static_cast<Handle*>(watcher);
  if (handle->fanotify) handle->fanotify->stop();
  if (handle->inotify) handle->inotify->stop();
  delete handle;
  return true;
}
