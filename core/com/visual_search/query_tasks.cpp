/*
 * Keeps one process-wide map of running visual searches, so that separate requests can poll or
 * cancel a search while it runs. Registration puts a task in the map and returns a guard, which
 * must be released when the search ends. The status and cancel routes rebuild the same key from
 * their caller's token and id to find that task. A cancel only raises flags; the work stops when a
 * check or the watch loop sees them. Map access needs the mutex, while a task's atomics are read
 * without it.
 */
#include "core/com/visual_search/query_tasks.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"

namespace vandrelle::com::visual_search {

namespace {

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mu;
  std::map<std::string, VisualTaskPtr> tasks;  // GUARDED_BY(mu)
};
Registry& registry() {
  static Registry r;
  return r;
}

// The caller must hold `r.mu`. Erasing drops only the map's reference, so a search still holding
// its task can go on using it. The status route does not purge, so it can still report a task past
// its deadline.
void purge_expired(Registry& r) {
  const auto now = Clock::now();
  std::erase_if(r.tasks, [now](const auto& entry) { return now >= entry.second->limits.deadline; });
}

bool readable_header_value(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// An unreadable value counts as absent: a query id containing a byte above 0x7e gives an
// unregistered search, not an error.
std::optional<std::string_view> readable_header(const http::HttpRequest& request, std::string_view name) {
  auto v = request.headers.get(name);
  if (!v || !readable_header_value(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string_view visual_stage_name(std::uint64_t stage) {
  switch (stage) {
    case 1:
      return "extracting";
    case 2:
      return "features";
    case 3:
      return "searching";
    default:
      return "preparing";
  }
}

VisualTaskPtr new_visual_query_task() { return new_visual_query_task(kVisualQueryLifetime); }

VisualTaskPtr new_visual_query_task(Clock::duration lifetime) {
  auto task = std::make_shared<VisualQueryTask>();
  task->limits.deadline = Clock::now() + lifetime;
  return task;
}

// A null cancel flag is skipped, leaving only the deadline. The deadline instant itself is already
// late, matching the test in `purge_expired`.
std::expected<void, VisualQueryError> check_visual_limits(const visual_media::VisualQueryLimits& limits) {
  if (limits.cancel && limits.cancel->load())
    return std::unexpected(VisualQueryError{VisualQueryErrorKind::cancelled, std::string(kVisualCancelled)});
  if (Clock::now() >= limits.deadline)
    return std::unexpected(VisualQueryError{VisualQueryErrorKind::timed_out, std::string(kVisualTimedOut)});
  return {};
}

std::expected<void, VisualQueryError> check_visual_query(const VisualQueryTask& task) {
  return check_visual_limits(task.limits);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * length);
  // Two digits per byte keep leading zeros, so 0x0a gives "0a" and a SHA-256 digest always fills
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The value is used exactly as sent, so a client must send the same form when it searches, polls
// and cancels, or the keys differ.
std::string visual_caller_token(const http::HttpRequest& request) {
  if (auto header = readable_header(request, "Authorization"); header && !header->empty())
    return std::string(*header);
  // The router removes this parameter before any route that does not take tokens from links.
  if (auto param = request.query_param("Authorization")) return *param;
  return {};
}

// A 36-character UUID passes. The colon is refused, so it appears in a key only as the separator.
bool valid_visual_query_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 80) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, VisualQueryError> visual_query_key(const http::HttpRequest& request,
                                                              std::string_view id) {
  if (!valid_visual_query_id(id))
    return visual_failure(VisualQueryErrorKind::invalid_request, std::string(kInvalidVisualQueryId));
  return sha256_hex(visual_caller_token(request)) + ":" + std::string(id);
}

std::expected<VisualQueryGuard, VisualQueryError> register_visual_query(const http::HttpRequest& request) {
  const auto id = readable_header(request, kVisualQueryIdHeader);
  // Without an id there is no key: the search cannot be polled or cancelled by request, but still
  // has its deadline.
  if (!id) return VisualQueryGuard{std::nullopt, new_visual_query_task()};
  auto key = visual_query_key(request, *id);
  if (!key) return std::unexpected(key.error());
  Registry& r = registry();
  // Held from lookup to insertion, so two requests with the same id cannot both register.
  std::lock_guard lock(r.mu);
  purge_expired(r);
  if (auto it = r.tasks.find(*key); it != r.tasks.end()) {
    // A task cancelled earlier gives its own cancelled error; only a live one is reported as
    // already active.
    if (auto checked = check_visual_query(*it->second); !checked) return std::unexpected(checked.error());
    return visual_failure(VisualQueryErrorKind::invalid_request, std::string(kVisualQueryActive));
  }
  VisualTaskPtr task = new_visual_query_task();
  r.tasks.emplace(*key, task);
  return VisualQueryGuard{std::move(*key), std::move(task)};
}

void release_visual_query(const VisualQueryGuard& guard) {
  // Done even without a key, so anything still checking this task stops.
  if (guard.task) guard.task->cancel();
  if (!guard.key) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // A query its client cancelled stays registered (cancelled) until its deadline: a browser re-sends
  // a request answered 408 on a kept-alive connection, and the copy must not run the search again.
  if (auto it = r.tasks.find(*guard.key);
      it != r.tasks.end() && it->second == guard.task && !guard.task->cancel_requested.load())
    r.tasks.erase(it);
}

std::optional<VisualQueryError> watch_visual_query(const VisualQueryTask& task,
                                                   const std::atomic<bool>& done) {
  for (;;) {
    // Tested before the limits, so a search that finished just as its deadline passed is not
    // reported as late. After a cancel, the loop may take about 50 ms to notice.
    if (done.load()) return std::nullopt;
    if (auto checked = check_visual_query(task); !checked) return checked.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void visual_query_error_reply(http::HttpReply& reply, const VisualQueryError& error) {
  // Every kind except `timed_out` gives 408, including `invalid_request`, so a caller wanting
  // another status for that must choose it first.
  http::render_json_error(reply, error.kind == VisualQueryErrorKind::timed_out ? 504 : 408, error.message);
}

http::Handler visual_query_task_status_handler() {
  return [](http::RequestContext& context) {
    // A missing id becomes empty text, which fails the length rule and gives 400.
    auto key = visual_query_key(context.request, context.params.get("query_id").value_or(""));
    if (!key) {
      http::render_json_error(context.reply, 400, key.error().message);
      return;
    }
    Registry& r = registry();
    // This copy of the shared pointer keeps the task alive after the lock is released, even if its
    // entry is erased meanwhile.
    VisualTaskPtr task;
    {
      std::lock_guard lock(r.mu);
      if (auto it = r.tasks.find(*key); it != r.tasks.end()) task = it->second;
    }
    if (!task) {
      context.reply.status = 404;
      return;
    }
    // Doubled braces print as single ones, as in {"stage":"features","completed_frames":12}. The
    // two values are loaded separately and may come from slightly different moments.
    http::reply_json(context.reply,
                     fmt::format(R"({{"stage":"{}","completed_frames":{}}})",
                                 visual_stage_name(task->stage.load()), task->completed_frames.load()));
  };
}

http::Handler visual_query_task_cancel_handler() {
  return [](http::RequestContext& context) {
    auto key = visual_query_key(context.request, context.params.get("query_id").value_or(""));
    if (!key) {
      http::render_json_error(context.reply, 400, key.error().message);
      return;
    }
    Registry& r = registry();
    {
      std::lock_guard lock(r.mu);
      purge_expired(r);
      // The null placeholder must be filled before the lock is released, since other users of the
      // map dereference its tasks unchecked.
      auto [it, inserted] = r.tasks.try_emplace(*key, nullptr);
      // A cancel that comes before its search: the search with this id then ends at registration.
      if (inserted) it->second = new_visual_query_task();
      // This flag makes the release keep the entry; the next call raises the one that stops the
      // work. Repeating a cancel is harmless and gives the same reply.
      it->second->cancel_requested.store(true);
      it->second->cancel();
    }
    http::reply_json(context.reply, R"({"cancelled":true})");
  };
}

}  // namespace vandrelle::com::visual_search
