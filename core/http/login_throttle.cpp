#include "core/com/login/login_throttle.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace vandrelle::com::login {

namespace {

struct Failures {
  unsigned count = 0;
  LoginThrottle::Clock::time_point last;
};

// The two kinds of key live in one table; the prefix keeps an address from meeting a user name.
std::string address_key(std::string_view address) { return "a:" + std::string(address); }
std::string user_key(std::string_view username) { return "u:" + std::string(username); }

// A user name comes from the client: only printable ASCII reaches the log, and not too much of it.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 64)) out.push_back(c >= 0x20 && c < 0x7F && c != '"' ? c : '?');
  if (text.size() > 64) out += "...";
  return out;
}

}  // namespace

struct LoginThrottle::Rep {
  ThrottleLimits limits;
  mutable std::mutex mu;
  std::unordered_map<std::string, Failures> table;  // GUARDED_BY(mu)

  bool quiet(const Failures& f, Clock::time_point now) const { return now - f.last >= limits.quiet_period; }

  // How long a key with `count` failures is held after its last one.
  Clock::duration hold(unsigned count) const {
    if (count <= limits.free_failures) return Clock::duration::zero();
    const unsigned doublings = std::min(count - limits.free_failures - 1, 20u);
    const auto delay = limits.first_delay * (1LL << doublings);
    return std::min<Clock::duration>(delay, limits.max_delay);
  }

  bool held(const std::string& key, Clock::time_point now) const {  // REQUIRES(mu)
    const auto it = table.find(key);
    if (it == table.end() || quiet(it->second, now)) return false;
    return now < it->second.last + hold(it->second.count);
  }

  // Makes room for one more key: quiet keys go first, then the stalest half.
  void make_room(Clock::time_point now) {  // REQUIRES(mu)
    if (table.size() < limits.max_keys) return;
    std::erase_if(table, [&](const auto& entry) { return quiet(entry.second, now); });
    if (table.size() < limits.max_keys) return;
    std::vector<Clock::time_point> times;
    times.reserve(table.size());
    for (const auto& entry : table) times.push_back(entry.second.last);
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const Clock::time_point cut = *middle;
    std::erase_if(table, [&](const auto& entry) { return entry.second.last <= cut; });
  }

  // Counts one failure on `key`; true when this failure starts holding it.
  bool count(const std::string& key, Clock::time_point now, unsigned& total) {  // REQUIRES(mu)
    auto it = table.find(key);
    if (it == table.end()) {
      make_room(now);
      it = table.emplace(key, Failures{}).first;
    } else if (quiet(it->second, now)) {
      it->second = Failures{};
    }
    ++it->second.count;
    it->second.last = now;
    total = it->second.count;
    return it->second.count == limits.free_failures + 1;
  }
};

LoginThrottle::LoginThrottle(ThrottleLimits limits) : rep_(std::make_unique<Rep>()) { rep_->limits = limits; }

LoginThrottle::~LoginThrottle() = default;

bool LoginThrottle::admits(std::string_view address, std::string_view username, Clock::time_point now) const {
  std::lock_guard lock(rep_->mu);
  return !rep_->held(address_key(address), now) && !rep_->held(user_key(username), now);
}

std::optional<std::string> LoginThrottle::record_failure(std::string_view address, std::string_view username,
                                                         Clock::time_point now) {
  std::lock_guard lock(rep_->mu);
  unsigned by_address = 0, by_user = 0;
  const bool address_starts = rep_->count(address_key(address), now, by_address);
  const bool user_starts = rep_->count(user_key(username), now, by_user);
  // One line per burst: the address's burst when it starts, else the user name's (a guesser
  // spreading over many addresses).
  if (address_starts)
    return fmt::format("{} failed logins from {}; further logins from there are delayed", by_address,
                       address.empty() ? "an unknown address" : address);
  if (user_starts)
    return fmt::format("{} failed logins for the user name \"{}\"; further logins with it are delayed",
                       by_user, printable(username));
  return std::nullopt;
}

void LoginThrottle::record_success(std::string_view address, std::string_view username) {
  std::lock_guard lock(rep_->mu);
  rep_->table.erase(address_key(address));
  rep_->table.erase(user_key(username));
}

std::size_t LoginThrottle::tracked_keys() const {
  std::lock_guard lock(rep_->mu);
  return rep_->table.size();
}

}  // namespace vandrelle::com::login
