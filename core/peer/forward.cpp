#include "core/peer/forward.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text_case.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/request_paths.hpp"
#include "core/peer/messages.hpp"
#include "core/peer/peer_client.hpp"

namespace vandrelle::peer {

namespace {

constexpr std::array<std::string_view, 18> kRequestHeaders = {
    "accept",           "accept-encoding",  "accept-language",     "cache-control", "content-disposition",
    "content-encoding", "content-language", "content-type",        "if-match",      "if-modified-since",
    "if-none-match",    "if-range",         "if-unmodified-since", "pragma",        "range",
    "user-agent",       "x-requested-with", "x-upload-overwrite",
};

constexpr std::array<std::string_view, 16> kReplyHeaders = {
    "accept-ranges",
    "cache-control",
    "content-disposition",
    "content-encoding",
    "content-language",
    "content-location",
    "content-range",
    "content-type",
    "etag",
    "expires",
    "last-modified",
    "location",
    "pragma",
    "retry-after",
    "vary",
    "x-content-type-options",
};

bool listed(std::string_view name, std::span<const std::string_view> list) {
  const std::string key = base::ascii_lower(name);
  return std::ranges::find(list, key) != list.end();
}

// The remote reply body, pulled by the transport as the local client reads it. The first piece is
// read on the puller's thread (a small reply ends there); a longer body is read ahead on a thread
// of its own into a bounded queue, so that receiving from the peer and sending to the client
// overlap instead of taking turns. A transfer that breaks after the head went out marks the body
// failed, so the transport ends the connection instead of closing the body as if it were whole.
class ForwardedBody : public http::BodySource {
 public:
  // `first` is a first piece already taken from the exchange.
  ForwardedBody(std::unique_ptr<PeerExchange> exchange, std::optional<std::string> first)
      : exchange_(std::move(exchange)), first_(std::move(first)) {}
  ~ForwardedBody() override {
    if (!ahead_) return;
    // The reader finishes on its own (at the body's end, or at its next piece once it sees the
    // cancellation); the client going away never waits for the peer.
    std::lock_guard lock(ahead_->mu);
    ahead_->cancelled = true;
    ahead_->space.notify_all();
  }

  std::optional<std::string> next() override {
    if (ended_) return std::nullopt;
    if (first_) {
      std::string piece = std::move(*first_);
      first_.reset();
      start_reading_ahead();
      return piece;
    }
    if (!ahead_) {
      auto piece = exchange_->next_chunk();
      if (!piece || !*piece) return finish(!piece);
      // A small body has arrived whole with its first piece: no reader thread for it.
      if (exchange_->complete()) {
        ended_ = true;
      } else {
        start_reading_ahead();
      }
      return std::move(**piece);
    }
    std::unique_lock lock(ahead_->mu);
    ahead_->filled.wait(lock, [&] { return !ahead_->queue.empty() || ahead_->ended; });
    if (ahead_->queue.empty()) return finish(ahead_->failed);
    std::string piece = std::move(ahead_->queue.front());
    ahead_->queue.pop_front();
    while (!ahead_->queue.empty() && piece.size() < kPieceBytes) {
      piece += ahead_->queue.front();
      ahead_->queue.pop_front();
    }
    ahead_->held -= piece.size();
    ahead_->space.notify_all();
    return piece;
  }
  bool ready() const override {
    if (ended_) return true;
    if (!ahead_) return false;
    std::lock_guard lock(ahead_->mu);
    return !ahead_->queue.empty() || ahead_->ended;
  }
  bool failed() const override { return failed_; }

 private:
  // At most this much read ahead and not yet taken.
  static constexpr std::size_t kAheadBytes = 2u << 20;
  // Pieces already queued are handed over together up to about this size: one write each.
  static constexpr std::size_t kPieceBytes = 512u << 10;

  struct Ahead {
    std::mutex mu;
    std::condition_variable filled, space;
    std::deque<std::string> queue;  // GUARDED_BY(mu)
    std::size_t held = 0;           // GUARDED_BY(mu)
    bool ended = false;             // GUARDED_BY(mu)
    bool failed = false;            // GUARDED_BY(mu)
    bool cancelled = false;         // GUARDED_BY(mu)
  };

  std::optional<std::string> finish(bool failed) {
    ended_ = true;
    failed_ = failed;
    return std::nullopt;
  }

  void start_reading_ahead() {
    ahead_ = std::make_shared<Ahead>();
    std::thread([ahead = ahead_, exchange = std::shared_ptr<PeerExchange>(std::move(exchange_))] {
      for (;;) {
        auto piece = exchange->next_chunk();
        std::unique_lock lock(ahead->mu);
        if (!piece || !*piece) {
          ahead->ended = true;
          ahead->failed = !piece;
          ahead->filled.notify_all();
          return;
        }
        ahead->space.wait(lock, [&] { return ahead->held < kAheadBytes || ahead->cancelled; });
        if (ahead->cancelled) return;
        ahead->held += (*piece)->size();
        ahead->queue.push_back(std::move(**piece));
        ahead->filled.notify_all();
      }
    }).detach();
  }

  std::unique_ptr<PeerExchange> exchange_;
  std::optional<std::string> first_;
  std::shared_ptr<Ahead> ahead_;
  bool ended_ = false;
  bool failed_ = false;
};

std::optional<std::uint64_t> content_length(const http::HttpRequest& request) {
  const auto value = request.headers.get("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

bool forwards_request_header(std::string_view name) { return listed(name, kRequestHeaders); }
bool forwards_reply_header(std::string_view name) { return listed(name, kReplyHeaders); }

std::string forwarded_target(std::string_view target) {
  if (target.empty()) target = "/";
  const std::size_t mark = target.find('?');
  std::string out(target.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string query;
  bool first = true;
  for (const std::string_view piece : http::strip_proxy_query_step(target.substr(mark + 1))) {
    if (piece.starts_with("Authorization=")) continue;
    if (!first) query += '&';
    query += piece;
    first = false;
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

http::Middleware x_proxy_check_mw(std::shared_ptr<RemoteRegistry> registry, std::string own_server_name) {
  return [registry = std::move(registry), own = std::move(own_server_name)](http::RequestContext& context) {
    http::HttpRequest& request = context.request;
    std::optional<std::string> key;
    if (const auto header = request.headers.get("x-proxy");
        header && !header->empty() && http::is_visible_ascii(*header)) {
      key = std::string(*header);
      request.headers.remove("x-proxy");
    } else {
      key = request.query_param("x-proxy");
    }
    if (!key || *key == own) return true;

    const std::optional<RemoteServerToken> token = registry->token(*key);
    if (!token) {
      http::render_json_error(context.reply, 400, msg::kProxyKeyUnregistered);
      return false;
    }

    PeerRequest out;
    out.method = request.method_text;
    out.url = token->base_url + forwarded_target(request.target);
    out.version = token->protocol == 3 ? HttpVersion::http3 : HttpVersion::ordinary;
    for (const auto& [name, value] : request.headers.fields())
      if (forwards_request_header(name)) out.headers.emplace_back(name, value);
    out.headers.emplace_back("authorization", token->token);
    if (request.body_source) {
      out.body_source = std::move(request.body_source);
      request.body_source = nullptr;
      out.body_length = content_length(request);
    } else if (!request.body.empty() || content_length(request).has_value()) {
      out.body = std::move(request.body);
      request.body.clear();
    }
    out.pin = {*key, registry->pin(*key)};

    auto started = PeerExchange::start(std::move(out));
    if (!started) {
      http::render_json_error(context.reply, 502, started.error().message);
      return false;
    }
    PeerExchange& exchange = **started;
    // The peer no longer takes this token (it changed its password, or the token expired): the
    // keeper logs in again at its next pass. The refusal itself goes back unchanged.
    if (exchange.status() == 401) registry->token_refused(*key);
    http::HttpReply& reply = context.reply;
    reply.status = static_cast<std::uint16_t>(exchange.status());
    for (const auto& [name, value] : exchange.headers())
      if (forwards_reply_header(name)) reply.headers.add(name, value);
    if (request.method == http::Method::head) {
      // No body follows a HEAD reply: the length its GET would send is told as is.
      for (const auto& [name, value] : exchange.headers())
        if (base::ascii_lower(name) == "content-length") reply.headers.set("content-length", value);
      reply.write("");
      return false;
    }
    // A small body usually arrives with the head: it goes out with it, in one write and with its
    // length, without a pulled body's thread hops.
    if (exchange.has_data()) {
      auto piece = exchange.next_chunk();
      if (piece && (!*piece || exchange.complete())) {
        reply.write(*piece ? **piece : std::string());
        return false;
      }
      if (piece) {
        reply.set_stream_body(std::make_unique<ForwardedBody>(std::move(*started), std::move(**piece)));
        return false;
      }
      // Broken before its first piece: the head was not sent yet, so the client is told.
      reply.clear_body();
      reply.headers = http::Headers();
      http::render_json_error(reply, 502, piece.error().message);
      return false;
    }
    reply.set_stream_body(std::make_unique<ForwardedBody>(std::move(*started), std::nullopt));
    return false;
  };
}

}  // namespace vandrelle::peer
