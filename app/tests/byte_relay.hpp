// A byte relay on 127.0.0.1 to a daemon's plain port that keeps what its clients sent and what they
// were answered: a test points one daemon's login at the relay's origin and reads what went over
// the wire (a session id a daemon registered, or whether any request of a kind was sent at all).
// It may also replace texts of equal length on the way, both ways, so that a daemon looks to its
// peer like one that does not know something (a capability, a header).
//
// One thread accepts; each connection gets two pumps. The destructor cuts every connection and
// joins the threads. sent() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vandrelle::testing {

class ByteRelay {
 public:
  // Each `from` is replaced by its `to`, which must be as long (the messages' lengths stay right).
  using Replacements = std::vector<std::pair<std::string, std::string>>;
  explicit ByteRelay(std::uint16_t target, Replacements replacements = {});
  ~ByteRelay();
  ByteRelay(const ByteRelay&) = delete;
  ByteRelay& operator=(const ByteRelay&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every byte the clients sent so far, in arrival order per connection (before any replacement).
  std::string sent() const;
  // Every byte the clients were answered so far, likewise.
  std::string answered() const;
  // Forgets what was sent so far (a test measures one step of its own).
  void clear();

 private:
  void run();
  void pump(int from, int to, bool keep);

  std::uint16_t target_;
  Replacements replacements_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string sent_;      // GUARDED_BY(mu_)
  std::string answered_;  // GUARDED_BY(mu_)
  std::vector<int> fds_;  // only the accept thread adds, before the destructor reads
  std::vector<std::thread> pumps_;
  std::thread thread_;
};

}  // namespace vandrelle::testing
