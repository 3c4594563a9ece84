#include "core/http/login_throttle.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

namespace vandrelle::http {

namespace {

struct Failures {
  unsigned count = 0;
  LoginThrottle::Clock::time_point last;
  bool per_address = false;  // which free allowance applies
};

// The two kinds of key live in one table; the prefix keeps an address from meeting a pair, and the
// NUL byte (which no address text holds) keeps the pair's two parts apart.
std::string address_key(std::string_view address) { return "a:" + throttle_address(address); }
std::string pair_key(std::string_view address, std::string_view username) {
  std::string key = "p:" + throttle_address(address);
  key.push_back('\0');
  key.append(username);
  return key;
}

// A user name comes from the client: only printable ASCII reaches the log, and not too much of it.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 64)) out.push_back(c >= 0x20 && c < 0x7F && c != '"' ? c : '?');
  if (text.size() > 64) out += "...";
  return out;
}

std::string shown_address(std::string_view address) {
  return address.empty() ? std::string("an unknown address") : throttle_address(address);
}

}  // namespace

std::string throttle_address(std::string_view address) {
  in6_addr v6{};
  const std::string text(address);
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  // The loopback address and IPv4 peers seen through an IPv6 socket are one host each.
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_V4MAPPED(&v6)) return text;
  std::memset(v6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

struct LoginThrottle::Rep {
  ThrottleLimits limits;
  mutable std::mutex mu;
  std::unordered_map<std::string, Failures> table;  // GUARDED_BY(mu)

  bool quiet(const Failures& f, Clock::time_point now) const { return now - f.last >= limits.quiet_period; }
  unsigned free_failures(const Failures& f) const {
    return f.per_address ? limits.free_failures_per_address : limits.free_failures_per_name;
  }

  // How long a key is held after its last failure.
  Clock::duration hold(const Failures& f) const {
    const unsigned allowed = free_failures(f);
    if (f.count <= allowed) return Clock::duration::zero();
    const unsigned doublings = std::min(f.count - allowed - 1, 20u);
    const auto delay = limits.first_delay * (1LL << doublings);
    return std::min<Clock::duration>(delay, limits.max_delay);
  }

  bool held(const std::string& key, Clock::time_point now) const {  // REQUIRES(mu)
    const auto it = table.find(key);
    if (it == table.end() || quiet(it->second, now)) return false;
    return now < it->second.last + hold(it->second);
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
  bool count(const std::string& key, bool per_address, Clock::time_point now,
             unsigned& total) {  // REQUIRES(mu)
    auto it = table.find(key);
    if (it == table.end()) {
      make_room(now);
      it = table.emplace(key, Failures{0, now, per_address}).first;
    } else if (quiet(it->second, now)) {
      it->second = Failures{0, now, per_address};
    }
    ++it->second.count;
    it->second.last = now;
    total = it->second.count;
    return it->second.count == free_failures(it->second) + 1;
  }
};

LoginThrottle::LoginThrottle(ThrottleLimits limits) : rep_(std::make_unique<Rep>()) { rep_->limits = limits; }

LoginThrottle::~LoginThrottle() = default;

bool LoginThrottle::admits(std::string_view address, std::string_view username, Clock::time_point now) const {
  std::lock_guard lock(rep_->mu);
  return !rep_->held(address_key(address), now) && !rep_->held(pair_key(address, username), now);
}

std::optional<std::string> LoginThrottle::record_failure(std::string_view address, std::string_view username,
                                                         Clock::time_point now) {
  std::lock_guard lock(rep_->mu);
  unsigned by_address = 0, by_pair = 0;
  const bool pair_starts = rep_->count(pair_key(address, username), false, now, by_pair);
  const bool address_starts = rep_->count(address_key(address), true, now, by_address);
  // One line per burst: the pair's when it starts (one name guessed), else the address's (a
  // guesser cycling names).
  if (pair_starts)
    return fmt::format(
        "{} failed logins for the user name \"{}\" from {}; further logins with it from there "
        "are delayed",
        by_pair, printable(username), shown_address(address));
  if (address_starts)
    return fmt::format("{} failed logins from {}; further logins from there are delayed", by_address,
                       shown_address(address));
  return std::nullopt;
}

void LoginThrottle::record_success(std::string_view address, std::string_view username) {
  std::lock_guard lock(rep_->mu);
  rep_->table.erase(address_key(address));
  rep_->table.erase(pair_key(address, username));
}

std::size_t LoginThrottle::tracked_keys() const {
  std::lock_guard lock(rep_->mu);
  return rep_->table.size();
}

}  // namespace vandrelle::http
