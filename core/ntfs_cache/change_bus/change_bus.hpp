// The change bus: what the live index applied, handed on to everything that follows file changes
// (content indexing, visual and audio search, folder sync, the instances that mounted this one).
//
// Each follower has a queue and a thread of its own: one that takes its time (text extraction, a
// picture being described) holds up neither the index nor another follower. Every follower sees
// every publication made after it subscribed, in one order, the same for all of them; publications
// are shared, not copied per follower.
//
//   ChangeBus bus;
//   auto content = bus.subscribe("content-live", [](const AppliedChanges& c) { ... });
//   LiveHooks hooks; hooks.changes = &bus;   // the live index publishes what it applied
//   ...
//   bus.stop();   // or content.end(): what was queued is handled first, nothing is dropped
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ntfs_cache/index_ops.hpp"

namespace vandrelle::ntfs_cache {

// The records one event or message produced for one drive, in the order they were applied, and
// that drive's number when they were.
using OpBatch = std::pair<std::vector<IndexOp>, std::uint8_t>;

// One step of the live index: its records, drive by drive, and the paths they touched, for the
// followers that go by path rather than by entry.
struct AppliedChanges {
  std::vector<OpBatch> batches;                                    // in the order applied
  std::vector<std::string> removed_paths;                          // as they were named
  std::vector<std::pair<std::string, std::string>> renamed_paths;  // (before, after)
  std::vector<std::string> changed_paths;                          // as they are named now
  bool empty() const {
    return batches.empty() && removed_paths.empty() && renamed_paths.empty() && changed_paths.empty();
  }
};

class ChangeBus {
  struct Follower;

 public:
  using Handler = std::function<void(const AppliedChanges&)>;

  // A follower's place on the bus. Ending it (or letting it go) stops its queue taking new
  // publications, lets its thread handle what was queued and waits for that thread.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { end(); }
    // Idempotent.
    void end();
    explicit operator bool() const { return follower_ != nullptr; }

   private:
    friend class ChangeBus;
    explicit Subscription(std::shared_ptr<Follower> f) : follower_(std::move(f)) {}
    std::shared_ptr<Follower> follower_;
  };

  ChangeBus() = default;
  ~ChangeBus() { stop(); }
  ChangeBus(const ChangeBus&) = delete;
  ChangeBus& operator=(const ChangeBus&) = delete;

  // Starts a follower on a thread named `name` (the first 15 bytes). A handler that throws loses
  // that one publication, which is logged; the follower goes on with the next.
  [[nodiscard]] Subscription subscribe(std::string name, Handler handler);

  // Queues `changes` for every follower and returns without waiting for any. Empty changes are
  // not published. False once the bus has stopped (the changes are dropped).
  bool publish(AppliedChanges changes);

  // Takes no more publications; every follower handles what was queued for it, then its thread
  // ends. Returns once they all have. Idempotent.
  void stop();

  // Returns once every follower has handled everything published before the call.
  void wait_idle();

 private:
  std::mutex mu_;
  bool stopped_ = false;                              // GUARDED_BY(mu_)
  std::vector<std::shared_ptr<Follower>> followers_;  // GUARDED_BY(mu_)
};

}  // namespace vandrelle::ntfs_cache
