#include "sift_simd/backend/log.hpp"

#include <memory>
#include <mutex>

#include "sift_simd/backend/messages.hpp"

namespace sift_simd {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const SiftLogSink>& sink_slot() {
  static std::shared_ptr<const SiftLogSink> sink;  // guarded by sink_mutex()
  return sink;
}

}  // namespace

void set_sift_log_sink(SiftLogSink sink) {
  auto next = sink ? std::make_shared<const SiftLogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

namespace backend {

void log_line(SiftLogLevel level, std::string_view message) {
  std::shared_ptr<const SiftLogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  // Called outside the lock so a sink may log or replace itself without deadlock.
  if (sink) (*sink)(level, messages::kLogTarget, message);
}

}  // namespace backend
}  // namespace sift_simd
