// Running visual queries: each has a task with its stage, progress, a cancel flag and a deadline
// 300 s after it began. A client names its query with "X-Visual-Query-Id"; the registry keys it
// by the SHA-256 of the caller's login token and the id, so a client reads and cancels only its
// own queries. Thread-safe: the registry has one mutex, the task's members are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/com/visual_media/ffmpeg.hpp"
#include "core/com/visual_search/visual_error.hpp"
#include "core/http/http_message.hpp"
#include "core/http/router.hpp"

namespace vandrelle::com::visual_search {

inline constexpr std::chrono::seconds kVisualQueryLifetime{300};
inline constexpr std::string_view kVisualQueryIdHeader = "X-Visual-Query-Id";

enum class VisualQueryStage : std::uint64_t { preparing = 0, extracting = 1, features = 2, searching = 3 };

struct VisualQueryTask {
  std::atomic<std::uint64_t> stage{0};
  std::atomic<std::uint64_t> completed_frames{0};
  // Raised by the client's cancel request (the release raises only the cancel flag).
  std::atomic<bool> cancel_requested{false};
  // The cancel flag and the deadline, as the ffmpeg runner takes them.
  visual_media::VisualQueryLimits limits;

  void set_stage(VisualQueryStage s) { stage.store(static_cast<std::uint64_t>(s)); }
  void cancel() { limits.cancel->store(true); }
  bool cancelled() const { return limits.cancel->load(); }
};
using VisualTaskPtr = std::shared_ptr<VisualQueryTask>;

inline constexpr std::string_view kVisualCancelled = "visual search cancelled";
inline constexpr std::string_view kVisualTimedOut = "visual search timed out";
inline constexpr std::string_view kInvalidVisualQueryId = "Invalid visual query id";
inline constexpr std::string_view kVisualQueryActive = "Visual query id is already active";

std::string_view visual_stage_name(std::uint64_t stage);
VisualTaskPtr new_visual_query_task();
// A task whose deadline is `now + lifetime` (tests shorten it).
VisualTaskPtr new_visual_query_task(std::chrono::steady_clock::duration lifetime);

// The cancel flag first, then the deadline.
std::expected<void, VisualQueryError> check_visual_query(const VisualQueryTask& task);
// The same for a bare cancel flag and deadline.
std::expected<void, VisualQueryError> check_visual_limits(const visual_media::VisualQueryLimits& limits);

// The caller's token: the "Authorization" header when readable and not empty, else the first
// "Authorization" query parameter, else the empty text.
std::string visual_caller_token(const http::HttpRequest& request);
bool valid_visual_query_id(std::string_view id);
// sha256_hex(token) + ":" + id; fails with "Invalid visual query id".
std::expected<std::string, VisualQueryError> visual_query_key(const http::HttpRequest& request,
                                                              std::string_view id);
std::string sha256_hex(std::string_view bytes);

struct VisualQueryGuard {
  std::optional<std::string> key;
  VisualTaskPtr task;
};
std::expected<VisualQueryGuard, VisualQueryError> register_visual_query(const http::HttpRequest& request);
// Raises the task's cancel flag and removes the registry entry when it still holds this task.
void release_visual_query(const VisualQueryGuard& guard);
// Waits until the task is cancelled or late, or `done` turns true; the error when the task ended it.
std::optional<VisualQueryError> watch_visual_query(const VisualQueryTask& task,
                                                   const std::atomic<bool>& done);
void visual_query_error_reply(http::HttpReply& reply, const VisualQueryError& error);

http::Handler visual_query_task_status_handler();
http::Handler visual_query_task_cancel_handler();

}  // namespace vandrelle::com::visual_search
