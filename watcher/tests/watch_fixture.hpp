// Shared helpers for the live watcher tests: a real temporary folder, an event collector with
// bounded waits, and sentinel files that prove every earlier event has been delivered.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "watcher/event.hpp"
#include "watcher/watcher.hpp"

namespace vandrelle::watcher::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder for one test, removed with everything in it at the end of the scope.
using base::testing::TempDir;

inline void write_file(const std::string& path, const std::string& content = "x") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Thread-safe list of every event a watcher delivered.
class Collector {
 public:
  // No wake-up per event: on a loaded machine a waiter woken for each of thousands of events
  // hands the lock back and forth with the watcher's thread, a scheduler slice per event. Waiters
  // look every few milliseconds instead.
  void push(const Event& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }

  std::vector<Event> snapshot() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

  // Waits until `done(events)` holds; false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds timeout = 10s) {
    return base::testing::eventually(
        [&] {
          std::lock_guard lock(mu_);
          return done(events_);
        },
        timeout, std::chrono::milliseconds(5));
  }

  // Events only ever append, so each wake-up looks at the new ones alone: a flood of thousands of
  // events would otherwise cost a scan of the whole list per event, with the lock held against the
  // watcher's own thread.
  bool wait_event(EffectType effect, const std::string& path, std::chrono::milliseconds timeout = 10s) {
    std::size_t seen = 0;
    return wait_for(
        [&](const std::vector<Event>& es) {
          bool found = find(es, effect, path, seen).has_value();
          seen = es.size();
          return found;
        },
        timeout);
  }

  static std::optional<std::size_t> find(const std::vector<Event>& events, EffectType effect,
                                         const std::string& path, std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].effect == effect && events[i].path == path) return i;
    }
    return std::nullopt;
  }

  std::string dump() const {
    std::string out;
    for (const auto& e : snapshot()) out += "  " + describe(e) + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A temporary root with an open watcher on it.
class WatchFixture : public ::testing::Test {
 protected:
  void TearDown() override { watcher_.reset(); }

  // Opens the watcher on the root (after the test built its starting tree).
  void open_watcher() {
    auto w = Watcher::open(root_, [this](const Event& e) { events_.push(e); });
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher_.emplace(std::move(*w));
    ASSERT_TRUE(events_.wait_for([](const std::vector<Event>& es) { return !es.empty(); }));
  }

  // Creates a fresh sentinel file and waits for its create: events are delivered in order, so
  // everything caused before it has been delivered too. Returns the events up to the sentinel.
  // A busy machine may need longer than the default for a flood of events.
  std::vector<Event> settle(std::chrono::milliseconds timeout = 10s) {
    std::string path = root_ + "/.sentinel-" + std::to_string(++sentinels_);
    write_file(path);
    EXPECT_TRUE(events_.wait_event(EffectType::create, path, timeout)) << "sentinel never arrived\n"
                                                                       << events_.dump();
    auto all = events_.snapshot();
    auto at = Collector::find(all, EffectType::create, path);
    if (at) all.resize(*at);
    std::erase_if(all, [](const Event& e) { return e.path.find("/.sentinel-") != std::string::npos; });
    return all;
  }

  // Events after position `from` of what settle() returned.
  static std::vector<Event> since(const std::vector<Event>& events, std::size_t from) {
    return {events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end()};
  }

  // A folder outside the watched root, removed with the fixture.
  std::string outside_dir() { return extra_dirs_.emplace_back("vw-outside-").path().string(); }

  std::string p(const std::string& rel) const { return root_ + "/" + rel; }

  TempDir root_dir_{"vw-root-"};
  std::string root_ = root_dir_.path().string();
  std::deque<TempDir> extra_dirs_;
  Collector events_;
  std::optional<Watcher> watcher_;
  int sentinels_ = 0;
};

}  // namespace vandrelle::watcher::testing
