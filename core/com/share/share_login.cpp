#include "core/com/share/share_login.hpp"

#include <condition_variable>
#include <mutex>

#include <sodium.h>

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

struct ShareLogin::Rep {
  std::shared_ptr<const settings_records::ShareConfig> config;
  unsigned max_concurrent;
  mutable std::mutex mu;
  mutable std::condition_variable freed;
  mutable unsigned running = 0;  // GUARDED_BY(mu)

  bool verify(std::string_view stored, std::string_view presented) const {
    {
      std::unique_lock lock(mu);
      freed.wait(lock, [this] { return running < max_concurrent; });
      ++running;
    }
    const bool ok = settings_records::verify_share_password(stored, presented);
    {
      std::lock_guard lock(mu);
      --running;
    }
    freed.notify_one();
    return ok;
  }
};

ShareLogin::ShareLogin(std::shared_ptr<const settings_records::ShareConfig> config, unsigned max_concurrent)
    : rep_(std::make_unique<Rep>()) {
  rep_->config = std::move(config);
  rep_->max_concurrent = std::max(1u, max_concurrent);
}

ShareLogin::~ShareLogin() = default;

std::optional<std::string> ShareLogin::authenticate(const http::HttpRequest& request) const {
  auto credentials = check_basic_credentials(request);
  if (!credentials) return std::nullopt;
  const settings_records::ShareUser* user = find_share_user(*rep_->config, credentials->username);
  if (!user) {
    rep_->verify(dummy_verifier(), credentials->password);
    return std::nullopt;
  }
  // A user without a stored verifier can never log in; the hash still runs, for the same time.
  if (user->password.empty()) {
    rep_->verify(dummy_verifier(), credentials->password);
    return std::nullopt;
  }
  if (!rep_->verify(user->password, credentials->password)) return std::nullopt;
  return std::move(credentials->username);
}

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
