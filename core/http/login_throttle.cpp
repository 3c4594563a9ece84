#include "core/http/login_throttle.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <fmt/format.h>

namespace vandrelle::http {

namespace {

using Clock = LoginThrottle::Clock;

// The window over which the failures of all sources are watched.
constexpr std::chrono::seconds kAlarmWindow{60};

enum class KeyKind : std::uint8_t { pair, address, source };

struct Failures {
  unsigned count = 0;    // failures since the key last started from nothing
  unsigned pending = 0;  // checks admitted and not yet decided
  Clock::time_point last;
  KeyKind kind = KeyKind::pair;
};

// An address as parsed: an IPv4 address (also one seen through an IPv6 socket) in its four bytes,
// or an IPv6 address in its sixteen; nothing for a text that is neither.
struct Parsed {
  bool v4 = false;
  in_addr a4{};
  in6_addr a6{};
};

std::optional<Parsed> parse_address(std::string_view address) {
  const std::string text(address);
  Parsed out;
  if (::inet_pton(AF_INET, text.c_str(), &out.a4) == 1) {
    out.v4 = true;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &out.a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&out.a6)) {
    out.v4 = true;
    std::memcpy(&out.a4, out.a6.s6_addr + 12, 4);
  }
  return out;
}

std::string v4_text(const in_addr& a) {
  char out[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, out, sizeof out);
  return out;
}

std::string v6_text(const in6_addr& a) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, out, sizeof out);
  return out;
}

// The three kinds of key live in one table; the prefix keeps them apart, and the NUL byte (which no
// address text holds) keeps the pair's two parts apart.
std::string pair_key(const std::string& address, std::string_view username) {
  std::string key = "p:" + address;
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

std::string shown(std::string_view counted) {
  if (counted.empty()) return "an unknown address";
  if (counted == "loopback") return "the loopback addresses";
  return std::string(counted);
}

}  // namespace

std::string throttle_address(std::string_view address) {
  const auto parsed = parse_address(address);
  if (!parsed) return std::string(address);
  return parsed->v4 ? v4_text(parsed->a4) : v6_text(parsed->a6);
}

std::string throttle_source(std::string_view address) {
  auto parsed = parse_address(address);
  if (!parsed) return std::string(address);
  if (parsed->v4) {
    auto* bytes = reinterpret_cast<unsigned char*>(&parsed->a4);
    if (bytes[0] == 127) return "loopback";
    bytes[3] = 0;
    return v4_text(parsed->a4) + "/24";
  }
  if (IN6_IS_ADDR_LOOPBACK(&parsed->a6)) return "loopback";
  std::memset(parsed->a6.s6_addr + 8, 0, 8);
  return v6_text(parsed->a6) + "/64";
}

struct LoginThrottle::Attempt::Keys {
  std::string address;  // as counted
  std::string source;
  std::string username;
  // Table keys: pair, address, source; and which of them this attempt holds a place in.
  std::string key[3];
  bool reserved[3] = {false, false, false};
};

struct LoginThrottle::Rep {
  ThrottleLimits limits;
  mutable std::mutex mu;
  std::unordered_map<std::string, Failures> table;             // GUARDED_BY(mu)
  std::unordered_map<std::string, Clock::time_point> trusted;  // GUARDED_BY(mu): pair key, last login
  // The latest failures of all sources (at most alarm_failures + 1), and when the alarm last spoke.
  std::deque<std::pair<Clock::time_point, std::string>> recent;  // GUARDED_BY(mu)
  std::optional<Clock::time_point> last_alarm;                   // GUARDED_BY(mu)

  unsigned free_failures(KeyKind kind) const {
    switch (kind) {
      case KeyKind::pair:
        return limits.free_failures_per_name;
      case KeyKind::address:
        return limits.free_failures_per_address;
      case KeyKind::source:
        break;
    }
    return limits.free_failures_per_source;
  }
  bool quiet(const Failures& f, Clock::time_point now) const { return now - f.last >= limits.quiet_period; }
  unsigned counted(const Failures& f, Clock::time_point now) const { return quiet(f, now) ? 0 : f.count; }

  // How long a key that has failed `count` times is held after its last failure.
  Clock::duration hold(KeyKind kind, unsigned count) const {
    const unsigned allowed = free_failures(kind);
    if (count < allowed) return Clock::duration::zero();
    const unsigned doublings = std::min(count - allowed, 20u);
    const auto delay = limits.first_delay * (1LL << doublings);
    return std::min<Clock::duration>(delay, limits.max_delay);
  }

  bool held(const std::string& key, Clock::time_point now) const {  // REQUIRES(mu)
    const auto it = table.find(key);
    if (it == table.end()) return false;
    const Failures& f = it->second;
    return now < f.last + hold(f.kind, counted(f, now));
  }

  // A key past its free failures is checked one attempt at a time: the next waits for the
  // decision of the one in progress, since that one may earn a delay.
  bool refuses(const std::string& key, Clock::time_point now) const {  // REQUIRES(mu)
    const auto it = table.find(key);
    if (it == table.end()) return false;
    const Failures& f = it->second;
    const unsigned failures = counted(f, now);
    if (failures + f.pending < free_failures(f.kind)) return false;
    return f.pending > 0 || held(key, now);
  }

  bool is_trusted(const std::string& pair, Clock::time_point now) const {  // REQUIRES(mu)
    const auto it = trusted.find(pair);
    return it != trusted.end() && now - it->second < limits.trusted_for;
  }

  // Makes room for one more key: quiet keys go first, then the stalest half. A key with a check in
  // progress stays, so that check's decision still finds it.
  void make_room(Clock::time_point now) {  // REQUIRES(mu)
    if (table.size() < limits.max_keys) return;
    std::erase_if(table,
                  [&](const auto& entry) { return entry.second.pending == 0 && quiet(entry.second, now); });
    if (table.size() < limits.max_keys) return;
    std::vector<Clock::time_point> times;
    times.reserve(table.size());
    for (const auto& entry : table) times.push_back(entry.second.last);
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const Clock::time_point cut = *middle;
    std::erase_if(table,
                  [&](const auto& entry) { return entry.second.pending == 0 && entry.second.last <= cut; });
  }

  Failures& entry(const std::string& key, KeyKind kind, Clock::time_point now) {  // REQUIRES(mu)
    auto it = table.find(key);
    if (it == table.end()) {
      make_room(now);
      it = table.emplace(key, Failures{0, 0, now, kind}).first;
    }
    return it->second;
  }

  void release(const std::string& key) {  // REQUIRES(mu)
    const auto it = table.find(key);
    if (it != table.end() && it->second.pending > 0) --it->second.pending;
  }

  // Counts one failure on `key`; true when this failure spends the key's free failures.
  bool count(const std::string& key, KeyKind kind, Clock::time_point now, unsigned& total) {  // REQUIRES(mu)
    Failures& f = entry(key, kind, now);
    if (quiet(f, now)) f.count = 0;
    ++f.count;
    f.last = now;
    total = f.count;
    return f.count == free_failures(kind);
  }

  // The alarm over all sources: a line when more than alarm_failures failed within the window,
  // then none for a quiet period.
  std::optional<std::string> watch_all(const std::string& source, Clock::time_point now) {  // REQUIRES(mu)
    recent.emplace_back(now, source);
    while (recent.size() > limits.alarm_failures + 1) recent.pop_front();
    if (recent.size() <= limits.alarm_failures || now - recent.front().first >= kAlarmWindow)
      return std::nullopt;
    if (last_alarm && now - *last_alarm < limits.quiet_period) return std::nullopt;
    last_alarm = now;
    std::set<std::string_view> sources;
    for (const auto& [at, from] : recent) sources.insert(from);
    return fmt::format(
        "{} failed logins within a minute from {}: someone may be guessing passwords; logins from the "
        "sources that keep failing are delayed",
        recent.size(),
        sources.size() == 1 ? std::string("one source") : fmt::format("{} sources", sources.size()));
  }

  void trust(const std::string& pair, Clock::time_point now) {  // REQUIRES(mu)
    if (!trusted.contains(pair) && trusted.size() >= limits.max_trusted) {
      const auto oldest = std::min_element(trusted.begin(), trusted.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      trusted.erase(oldest);
    }
    trusted[pair] = now;
  }
};

LoginThrottle::Attempt::Attempt(LoginThrottle* owner, std::unique_ptr<Keys> keys)
    : owner_(owner), keys_(std::move(keys)) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), keys_(std::move(other.keys_)) {}

LoginThrottle::Attempt& LoginThrottle::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    keys_ = std::move(other.keys_);
  }
  return *this;
}

LoginThrottle::Attempt::~Attempt() { release(); }

void LoginThrottle::Attempt::release() {
  if (!owner_) return;
  Rep& rep = *owner_->rep_;
  std::lock_guard lock(rep.mu);
  for (int k = 0; k < 3; ++k)
    if (keys_->reserved[k]) rep.release(keys_->key[k]);
  owner_ = nullptr;
}

void LoginThrottle::Attempt::succeeded(Clock::time_point now) {
  if (!owner_) return;
  Rep& rep = *owner_->rep_;
  {
    std::lock_guard lock(rep.mu);
    for (int k = 0; k < 3; ++k) {
      if (keys_->reserved[k]) rep.release(keys_->key[k]);
      keys_->reserved[k] = false;
    }
    // The pair and the address start again; a check of theirs still in progress keeps its place.
    for (int k = 0; k < 2; ++k) {
      const auto it = rep.table.find(keys_->key[k]);
      if (it == rep.table.end()) continue;
      if (it->second.pending == 0) {
        rep.table.erase(it);
      } else {
        it->second.count = 0;
      }
    }
    rep.trust(keys_->key[0], now);
  }
  owner_ = nullptr;
}

std::vector<std::string> LoginThrottle::Attempt::failed(Clock::time_point now) {
  std::vector<std::string> lines;
  if (!owner_) return lines;
  Rep& rep = *owner_->rep_;
  {
    std::lock_guard lock(rep.mu);
    for (int k = 0; k < 3; ++k) {
      if (keys_->reserved[k]) rep.release(keys_->key[k]);
      keys_->reserved[k] = false;
    }
    unsigned by_pair = 0, by_address = 0, by_source = 0;
    const bool pair_starts = rep.count(keys_->key[0], KeyKind::pair, now, by_pair);
    const bool address_starts = rep.count(keys_->key[1], KeyKind::address, now, by_address);
    const bool source_starts = rep.count(keys_->key[2], KeyKind::source, now, by_source);
    // One line per burst: the pair's when it starts (one name guessed), else the address's (a
    // guesser cycling names), else the source's (a guesser walking its addresses).
    if (pair_starts) {
      lines.push_back(fmt::format(
          "{} failed logins for the user name \"{}\" from {}; further logins with it from there are delayed",
          by_pair, printable(keys_->username), shown(keys_->address)));
    } else if (address_starts) {
      lines.push_back(fmt::format("{} failed logins from {}; further logins from there are delayed",
                                  by_address, shown(keys_->address)));
    } else if (source_starts) {
      lines.push_back(fmt::format("{} failed logins from {}; further logins from there are delayed",
                                  by_source, shown(keys_->source)));
    }
    if (auto alarm = rep.watch_all(keys_->source, now)) lines.push_back(std::move(*alarm));
  }
  owner_ = nullptr;
  return lines;
}

LoginThrottle::LoginThrottle(ThrottleLimits limits) : rep_(std::make_unique<Rep>()) { rep_->limits = limits; }

LoginThrottle::~LoginThrottle() = default;

std::optional<LoginThrottle::Attempt> LoginThrottle::admit(std::string_view address,
                                                           std::string_view username, Clock::time_point now) {
  auto keys = std::make_unique<Attempt::Keys>();
  keys->address = throttle_address(address);
  keys->source = throttle_source(address);
  keys->username = std::string(username);
  keys->key[0] = pair_key(keys->address, username);
  keys->key[1] = "a:" + keys->address;
  keys->key[2] = "s:" + keys->source;
  std::lock_guard lock(rep_->mu);
  // A trusted pair answers for its own failures only.
  const int checked = rep_->is_trusted(keys->key[0], now) ? 1 : 3;
  for (int k = 0; k < checked; ++k)
    if (rep_->refuses(keys->key[k], now)) return std::nullopt;
  constexpr KeyKind kinds[] = {KeyKind::pair, KeyKind::address, KeyKind::source};
  for (int k = 0; k < checked; ++k) {
    ++rep_->entry(keys->key[k], kinds[k], now).pending;
    keys->reserved[k] = true;
  }
  return Attempt(this, std::move(keys));
}

bool LoginThrottle::held(std::string_view address, std::string_view username, Clock::time_point now) const {
  const std::string counted = throttle_address(address);
  const std::string pair = pair_key(counted, username);
  std::lock_guard lock(rep_->mu);
  if (rep_->held(pair, now)) return true;
  if (rep_->is_trusted(pair, now)) return false;
  return rep_->held("a:" + counted, now) || rep_->held("s:" + throttle_source(address), now);
}

std::size_t LoginThrottle::tracked_keys() const {
  std::lock_guard lock(rep_->mu);
  return rep_->table.size();
}

}  // namespace vandrelle::http
