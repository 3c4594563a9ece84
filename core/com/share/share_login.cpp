#include "core/com/share/share_login.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <sodium.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/com/share/share_paths.hpp"
#include "core/settings_records/share_password.hpp"

namespace vandrelle::com::share {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size()) return std::nullopt;  // trailing bytes that are not Base64
  out.resize(length);
  return out;
}

// The verifier that unknown names are checked against: made once, of a password nobody sends
// (random bytes), at the default cost, so the check costs what a real user's does.
const std::string& dummy_verifier() {
  static const std::string verifier = [] {
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    auto hashed = settings_records::hash_share_password(
        std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    return hashed ? *hashed : std::string("$argon2id$");
  }();
  return verifier;
}

}  // namespace

std::optional<BasicCredentials> check_basic_credentials(const http::HttpRequest& request) {
  const auto header = request.headers.get("authorization");
  if (!header || !http::is_visible_ascii(*header)) return std::nullopt;
  const std::string_view value = trim(*header);
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = value.substr(0, space);
  if (scheme.size() != 5) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((scheme[i] | 0x20) != "basic"[i]) return std::nullopt;
  }
  auto decoded = decode_base64(trim(value.substr(space + 1)));
  if (!decoded || !base::is_valid_utf8(*decoded)) return std::nullopt;
  BasicCredentials out;
  const auto colon = decoded->find(':');
  out.username = decoded->substr(0, colon);
  if (colon != std::string::npos) out.password = decoded->substr(colon + 1);
  if (out.username.empty()) return std::nullopt;
  return out;
}

void add_dav_headers(http::HttpReply& reply) {
  reply.headers.set("DAV", std::string(kDavClasses));
  reply.headers.set("MS-Author-Via", "DAV");
  reply.headers.set("Allow", std::string(kDavAllow));
}

void write_share_challenge(http::HttpReply& reply) {
  reply.status = 401;
  reply.headers.set("www-authenticate", "Basic realm=\"" + std::string(kShareRealm) + "\"");
  add_dav_headers(reply);
  reply.headers.set("Content-Length", "0");
  reply.write("");  // a body of its own (empty), so the server adds no default error body
}

// Verified credentials by a keyed hash of name and password. The key lives only in this process,
// so the table says nothing about a password to anyone who reads it without the key, and a
// password that was never verified never gets an entry.
class RememberedLogins {
 public:
  using Clock = std::chrono::steady_clock;
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

  RememberedLogins(std::chrono::seconds lifetime, std::size_t capacity)
      : lifetime_(lifetime), capacity_(capacity) {
    crypto_generichash_keygen(key_.data());
  }
  ~RememberedLogins() { sodium_memzero(key_.data(), key_.size()); }

  Digest digest(const BasicCredentials& credentials) const {
    crypto_generichash_state state;
    crypto_generichash_init(&state, key_.data(), key_.size(), crypto_generichash_BYTES);
    // The name's length goes first, so no split of one text into name and password reads as another.
    const std::uint64_t name_bytes = credentials.username.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&name_bytes), sizeof name_bytes);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(credentials.username.data()),
                              credentials.username.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(credentials.password.data()),
                              credentials.password.size());
    Digest out{};
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
  }

  // The user name remembered for `digest`, while its time lasts.
  std::optional<std::string> find(const Digest& digest, Clock::time_point now) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key_of(digest));
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.expires) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.username;
  }

  void remember(const Digest& digest, std::string username, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= capacity_) {
      std::erase_if(entries_, [&](const auto& entry) { return now >= entry.second.expires; });
      if (entries_.size() >= capacity_) {
        auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.second.expires < b.second.expires;
        });
        entries_.erase(soonest);
      }
    }
    entries_.insert_or_assign(key_of(digest), Entry{std::move(username), now + lifetime_});
  }

 private:
  struct Entry {
    std::string username;
    Clock::time_point expires;
  };
  static std::string key_of(const Digest& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
  }

  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  std::chrono::seconds lifetime_;
  std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // GUARDED_BY(mu_)
};

struct ShareLogin::Rep {
  std::shared_ptr<const settings_records::ShareConfig> config;
  ShareLoginLimits limits;
  std::unique_ptr<RememberedLogins> remembered;
  std::unique_ptr<http::LoginThrottle> throttle;
  mutable std::mutex mu;
  mutable std::condition_variable freed;
  mutable unsigned running = 0;  // GUARDED_BY(mu)
  mutable std::atomic<std::uint64_t> hashes{0};

  bool verify(std::string_view stored, std::string_view presented) const {
    {
      std::unique_lock lock(mu);
      freed.wait(lock, [this] { return running < limits.max_concurrent; });
      ++running;
    }
    hashes.fetch_add(1, std::memory_order_relaxed);
    const bool ok = settings_records::verify_share_password(stored, presented);
    {
      std::lock_guard lock(mu);
      --running;
    }
    freed.notify_one();
    return ok;
  }

  // Checks a password nobody has for the same time a real check takes; always false.
  bool verify_nobody(std::string_view presented) const {
    verify(dummy_verifier(), presented);
    return false;
  }

  bool check(const BasicCredentials& credentials) const {
    const settings_records::ShareUser* user = find_share_user(*config, credentials.username);
    if (!user) return verify_nobody(credentials.password);
    // A user without a stored verifier can never log in; the hash still runs, for the same time.
    if (user->password.empty()) return verify_nobody(credentials.password);
    return verify(user->password, credentials.password);
  }
};

ShareLogin::ShareLogin(std::shared_ptr<const settings_records::ShareConfig> config, ShareLoginLimits limits)
    : rep_(std::make_unique<Rep>()) {
  rep_->config = std::move(config);
  rep_->limits = limits;
  rep_->limits.max_concurrent = std::max(1u, limits.max_concurrent);
  // The key is drawn from the library's random source, which must start first; where it cannot,
  // every request is checked in full.
  if (sodium_init() >= 0)
    rep_->remembered = std::make_unique<RememberedLogins>(limits.remembered_for,
                                                          std::max<std::size_t>(1, limits.max_remembered));
  rep_->throttle = std::make_unique<http::LoginThrottle>(limits.throttle);
}

ShareLogin::~ShareLogin() = default;

std::optional<std::string> ShareLogin::authenticate(const http::HttpRequest& request) const {
  auto credentials = check_basic_credentials(request);
  if (!credentials) return std::nullopt;
  const std::string& address = request.remote_address;
  const auto now = http::LoginThrottle::Clock::now();
  // A held source is refused before anything else is looked at, remembered logins included: a
  // guesser must not be able to test its guesses against them while it waits.
  if (rep_->throttle->held(address, credentials->username, now)) return std::nullopt;
  RememberedLogins::Digest digest{};
  if (rep_->remembered) {
    digest = rep_->remembered->digest(*credentials);
    if (auto user = rep_->remembered->find(digest, now)) return user;
  }
  // The hash is admitted in one step with the throttle's test, so a burst of simultaneous guesses
  // cannot all pass before the first of them fails.
  auto attempt = rep_->throttle->admit(address, credentials->username, now);
  if (!attempt) return std::nullopt;
  if (!rep_->check(*credentials)) {
    for (const std::string& line : attempt->failed(http::LoginThrottle::Clock::now()))
      base::log(base::LogLevel::warning, "share", "WebDAV share: " + line);
    return std::nullopt;
  }
  attempt->succeeded(http::LoginThrottle::Clock::now());
  if (rep_->remembered) rep_->remembered->remember(digest, credentials->username, now);
  return std::move(credentials->username);
}

std::uint64_t ShareLogin::hashes_computed() const { return rep_->hashes.load(std::memory_order_relaxed); }

http::Middleware share_basic_auth_mw(std::shared_ptr<const ShareLogin> login) {
  return [login = std::move(login)](http::RequestContext& context) {
    if (context.request.method == http::Method::options) return true;
    auto user = login->authenticate(context.request);
    if (!user) {
      write_share_challenge(context.reply);
      return false;
    }
    context.states.put(std::string(kShareUserState), std::make_shared<const std::string>(std::move(*user)));
    return true;
  };
}

}  // namespace vandrelle::com::share
