// The C entry points: a thin shell over the inotify engine. Nothing may throw across them.
#include "watcher/wtr_watcher.h"

#include <cerrno>
#include <memory>
#include <new>

#include "watcher/inotify_engine.hpp"

using vandrelle::watcher::Event;
using vandrelle::watcher::InotifyEngine;

extern "C" void* wtr_watcher_open(char const* path, wtr_watcher_callback callback, void* context) {
  if (path == nullptr || callback == nullptr || *path == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  try {
    auto sink = [callback, context](const Event& event) {
      wtr_watcher_event out{};
      out.effect_time = event.effect_time_ns;
      out.path_name = event.path.c_str();
      out.associated_path_name = event.associated_path ? event.associated_path->c_str() : nullptr;
      out.effect_type = static_cast<std::int8_t>(event.effect);
      out.path_type = static_cast<std::int8_t>(event.path_type);
      callback(out, context);
    };
    auto engine = InotifyEngine::start(path, std::move(sink));
    if (!engine) {
      errno = engine.error().system_errno() != 0 ? engine.error().system_errno() : EINVAL;
      return nullptr;
    }
    return engine->release();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" bool wtr_watcher_close(void* watcher) {
  if (watcher == nullptr) return false;
  auto* engine = static_cast<InotifyEngine*>(watcher);
  engine->stop();
  delete engine;
  return true;
}
