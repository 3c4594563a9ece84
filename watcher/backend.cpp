#include "watcher/backend.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <unistd.h>

namespace vandrelle::watcher {
namespace {

Backend backend_from_environment() {
  const char* v = std::getenv("VANDRELLE_WATCHER");
  if (v == nullptr) return Backend::automatic;
  if (std::strcmp(v, "fanotify") == 0) return Backend::fanotify;
  if (std::strcmp(v, "inotify") == 0) return Backend::inotify;
  return Backend::automatic;
}

std::size_t cap_from_environment() {
  const char* v = std::getenv("VANDRELLE_INOTIFY_WATCH_CAP");
  if (v == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end != v && *end == '\0' ? static_cast<std::size_t>(n) : 0;
}

std::atomic<Backend>& backend_setting() {
  static std::atomic<Backend> value{backend_from_environment()};
  return value;
}

std::atomic<std::size_t>& cap_setting() {
  static std::atomic<std::size_t> value{cap_from_environment()};
  return value;
}

// The limit of this process's user namespace. Inside a namespace of its own only that namespace's
// limit may change (those of the namespaces above it still hold). In the first namespace that file
// is read-only and the same value is fs.inotify.max_user_watches, the system's.
constexpr const char* kNamespaceLimitFile = "/proc/sys/user/max_inotify_watches";
constexpr const char* kSystemLimitFile = "/proc/sys/fs/inotify/max_user_watches";
// A watch costs the kernel about a kilobyte on 64-bit machines; 4 Mi of them stays well inside
// what a desktop can spare and covers the largest home folders.
constexpr long long kRaiseBound = 1LL << 22;

long long read_limit(const char* file) {
  long long value = 0;
  std::ifstream in(file);
  return (in >> value) ? value : 0;
}

bool write_limit(const char* file, long long value) {
  std::ofstream out(file);
  if (!(out << value << '\n')) return false;
  out.close();
  return static_cast<bool>(out);
}

// The first user namespace maps every id to itself; a process there may change the system's limit.
bool in_first_user_namespace() {
  std::ifstream in("/proc/self/uid_map");
  long long inside = -1, outside = -1, count = -1;
  return (in >> inside >> outside >> count) && inside == 0 && outside == 0 && count == 4294967295LL;
}

}  // namespace

Backend backend() { return backend_setting().load(); }
void set_backend(Backend value) { backend_setting().store(value); }

std::size_t inotify_watch_cap() { return cap_setting().load(); }
void set_inotify_watch_cap(std::size_t cap) { cap_setting().store(cap); }

bool raise_inotify_watch_limit() {
  static std::mutex mu;
  static bool refused = false;  // a raise that failed once fails again: not tried for every folder
  std::lock_guard lock(mu);
  if (refused || ::geteuid() != 0) return false;
  const long long now = read_limit(kNamespaceLimitFile);
  if (now <= 0 || now >= kRaiseBound) {
    refused = true;
    return false;
  }
  const long long want = now * 2 < kRaiseBound ? now * 2 : kRaiseBound;
  const bool raised = write_limit(kNamespaceLimitFile, want) ||
                      (in_first_user_namespace() && write_limit(kSystemLimitFile, want));
  if (!raised || read_limit(kNamespaceLimitFile) <= now) {
    refused = true;
    return false;
  }
  return true;
}

}  // namespace vandrelle::watcher
