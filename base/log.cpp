#include "base/log.hpp"

#include <atomic>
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

void write_to_console(const LogLine& line) {
  std::FILE* stream = line.level <= LogLevel::info ? stdout : stderr;
  // One write per line, so lines of concurrent threads do not interleave.
  std::string whole(line.text);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace vandrelle::base
