/*
 * Sets up the loop's watches on the caller's thread before a second thread shares the loop, so a
 * root that cannot be watched fails the start itself.
 */
#include "watcher/inotify_engine.hpp"

#include "watcher/inotify_loop.hpp"
#include "watcher/loop_thread.hpp"

namespace vandrelle::watcher {

std::expected<std::unique_ptr<InotifyEngine>, Error> InotifyEngine::start(std::string root, Sink sink,
                                                                          EngineOptions options) {
  if (root.empty()) return std::unexpected(Error::invalid_argument("empty root path"));
  if (!sink) return std::unexpected(Error::invalid_argument("no event sink"));
  auto loop = std::make_shared<InotifyLoop>(std::move(root), std::move(sink), options);
  if (auto error = loop->set_up()) return std::unexpected(std::move(*error));
  std::unique_ptr<InotifyEngine> engine(new InotifyEngine());
  // Read before the thread starts, since the thread then adds and drops watches.
  engine->initial_watch_count_ = loop->watch_count();
  // Set before the thread starts: if that fails, the engine's destructor runs stop(), which
  // dereferences loop_.
  engine->loop_ = loop;
  if (auto error = start_loop_thread(engine->thread_, loop)) return std::unexpected(std::move(*error));
  return engine;
}

void InotifyEngine::stop() { stop_loop_thread(thread_, *loop_); }

// After an explicit stop() this is a second call on the same thread_.
InotifyEngine::~InotifyEngine() { stop(); }

}  // namespace vandrelle::watcher
