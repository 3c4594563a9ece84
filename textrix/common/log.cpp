#include "textrix/common/log.hpp"

#include <memory>
#include <mutex>

namespace textrix {
namespace {

// The sink is swapped rarely and read on every line: a shared_ptr copied under a short lock keeps
// a sink alive while a line is being written even if another thread replaces it. Both objects are
// leaked on purpose: detached engine threads (the meta watcher) may still log while static
// destructors run at process exit.
std::mutex& sink_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const LogSink>& sink_slot() {
  static auto* slot = new std::shared_ptr<const LogSink>;
  return *slot;
}

}  // namespace

void set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

void log_line(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace textrix
