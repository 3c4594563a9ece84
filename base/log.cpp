#include "base/log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vandrelle::base {
namespace {

struct Installed {
  LogHook hook;
  LogLevel min_level;
};

// The hook is replaced rarely and read on every line: a shared_ptr taken under a short lock keeps a
// hook alive while a line is written even if another thread replaces it. Both objects are leaked on
// purpose: detached threads may still log while static destructors run at process exit.
std::mutex& hook_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const Installed>& hook_slot() {
  static auto* slot = new std::shared_ptr<const Installed>(
      std::make_shared<const Installed>(Installed{write_to_console, LogLevel::info}));
  return *slot;
}
// The level test runs before any formatting, so it must not take the lock.
std::atomic<int>& min_level_now() {
  static std::atomic<int> level{static_cast<int>(LogLevel::info)};
  return level;
}

std::shared_ptr<const Installed> current() {
  std::lock_guard lock(hook_mutex());
  return hook_slot();
}

}  // namespace

void set_log_hook(LogHook hook, LogLevel min_level) {
  auto next = std::make_shared<const Installed>(Installed{std::move(hook), min_level});
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
  min_level_now().store(static_cast<int>(min_level), std::memory_order_relaxed);
}

void reset_log_hook() { set_log_hook(write_to_console, LogLevel::info); }

bool log_enabled(LogLevel level) {
  return static_cast<int>(level) >= min_level_now().load(std::memory_order_relaxed);
}

void log(LogLevel level, std::string_view target, std::string_view text) {
  const auto installed = current();
  if (!installed->hook || static_cast<int>(level) < static_cast<int>(installed->min_level)) return;
  installed->hook(LogLine{level, target, text});
}

namespace {

// The lines waiting for one console stream, written by one thread at a time: a thread whose line
// finds another thread writing leaves it to that thread, which writes every line that arrived
// meanwhile in its next write. So a busy process (a server logging each request from many threads)
// makes one system call per batch instead of per line, and its threads never queue on the stream's
// lock; a lone line is still written before its call returns.
struct ConsoleBatch {
  std::mutex mu;
  std::condition_variable drained;
  std::string pending;   // GUARDED_BY(mu)
  bool writing = false;  // GUARDED_BY(mu)
};

// Past this many waiting bytes a caller waits for the writer (a stalled reader of a pipe holds
// the writer in its write), as every caller did when each wrote its own line.
constexpr std::size_t kMaxPendingBytes = 1u << 20;

ConsoleBatch& batch_for(std::FILE* stream) {
  // Leaked on purpose, like the hook: threads may log while static destructors run.
  static auto* out = new ConsoleBatch;
  static auto* err = new ConsoleBatch;
  return stream == stdout ? *out : *err;
}

}  // namespace

void write_to_console(const LogLine& line) {
  std::FILE* stream = line.level <= LogLevel::info ? stdout : stderr;
  ConsoleBatch& batch = batch_for(stream);
  std::unique_lock lock(batch.mu);
  batch.drained.wait(lock, [&] { return batch.pending.size() < kMaxPendingBytes; });
  batch.pending.append(line.text);
  batch.pending.push_back('\n');
  if (batch.writing) return;
  batch.writing = true;
  std::string out;
  while (!batch.pending.empty()) {
    out.swap(batch.pending);
    lock.unlock();
    batch.drained.notify_all();
    // Whole lines only, so lines of concurrent threads never interleave.
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
    out.clear();
    lock.lock();
  }
  batch.writing = false;
}

}  // namespace vandrelle::base
