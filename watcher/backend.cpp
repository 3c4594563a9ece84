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

// The limit of this process's user namespace; in the first namespace it is the same value as
// fs.inotify.max_user_watches. Inside another namespace only that namespace's own limit changes
// (the limits of the namespaces above it still hold), never the system's.
constexpr const char* kLimitFile = "/proc/sys/user/max_inotify_watches";
// A watch costs the kernel about a kilobyte on 64-bit machines; 4 Mi of them stays well inside
// what a desktop can spare and covers the largest home folders.
constexpr long long kRaiseBound = 1LL << 22;

}  // namespace

Backend backend() { return backend_setting().load(); }
void set_backend(Backend value) { backend_setting().store(value); }

std::size_t inotify_watch_cap() { return cap_setting().load(); }
void set_inotify_watch_cap(std::size_t cap) { cap_setting().store(cap); }

bool raise_inotify_watch_limit() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (::geteuid() != 0) return false;
  long long now = 0;
  {
    std::ifstream in(kLimitFile);
    if (!(in >> now) || now <= 0) return false;
  }
  if (now >= kRaiseBound) return false;
  const long long want = now * 2 < kRaiseBound ? now * 2 : kRaiseBound;
  {
    std::ofstream out(kLimitFile);
    if (!(out << want << '\n')) return false;
    out.close();
    if (!out) return false;
  }
  long long after = 0;
  std::ifstream again(kLimitFile);
  return (again >> after) && after > now;
}

}  // namespace vandrelle::watcher
