#include "watcher/inotify_engine.hpp"

#include <system_error>

#include "watcher/inotify_loop.hpp"

namespace vandrelle::watcher {

std::expected<std::unique_ptr<InotifyEngine>, Error> InotifyEngine::start(std::string root, Sink sink,
                                                                          EngineOptions options) {
  if (root.empty()) return std::unexpected(Error::invalid_argument("empty root path"));
  if (!sink) return std::unexpected(Error::invalid_argument("no event sink"));
  auto loop = std::make_shared<InotifyLoop>(std::move(root), std::move(sink), options);
  if (auto error = loop->set_up()) return std::unexpected(std::move(*error));
  std::unique_ptr<InotifyEngine> engine(new InotifyEngine());
  engine->initial_watch_count_ = loop->watch_count();
  engine->loop_ = loop;
  try {
    engine->thread_ = std::thread([loop] { loop->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::from_errno(e.code().value(), "starting the watcher thread"));
  }
  return engine;
}

void InotifyEngine::stop() {
  if (!thread_.joinable()) return;
  if (loop_->on_own_thread()) {
    // Stopped from inside the sink: the running call is the last one; the thread owns the loop
    // from here on and frees it when it ends.
    loop_->mute();
    loop_->request_stop();
    thread_.detach();
    return;
  }
  loop_->request_stop();
  thread_.join();
}

InotifyEngine::~InotifyEngine() { stop(); }

}  // namespace vandrelle::watcher
