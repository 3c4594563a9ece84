// The relay of a streamed chat reply: a provider's own stream in, one uniform stream of JSON lines
// out, whatever the provider kind.
//
// In: server-sent events ("data: {...}" lines, "data: [DONE]") for the OpenAI and Anthropic kinds,
// one JSON object per line for the Ollama kind, in byte chunks cut anywhere (inside a CRLF, inside
// a multi-byte character). Out: lines of compact JSON, members in key order, each ending in "\n":
//   {"content":"...","type":"delta"}   a piece of answer text (never empty)
//   {"message":"...","type":"error"}   a provider error or a broken upstream
//   {"type":"done"}                     exactly once per stream
// A line is decoded only once it is complete, so a character split over two chunks stays whole;
// invalid UTF-8 becomes U+FFFD. Lines that are not JSON, and events carrying none of the members
// read here, give nothing. Memory holds one unfinished line plus the events of one chunk.
//
// Not thread-safe: one relay belongs to the one task that sends its reply body.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings_records/llm_config.hpp"

namespace vandrelle::com::llm {

// Valid UTF-8 as it is; each byte that starts no valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

class StreamRelay {
 public:
  explicit StreamRelay(settings_records::ProviderKind kind) : kind_(kind) {}

  // Appends a chunk of the provider's body and handles every line it completes.
  void feed(std::string_view chunk);
  // The provider's body ended: handles a last line without a line break and queues done once.
  void finish();
  // The provider's body broke off: queues the error event "Upstream stream error: " + `error`,
  // then finishes.
  void fail(std::string_view error);

  // The next queued line (with its "\n"), oldest first; none when the queue is empty.
  std::optional<std::string> pop();
  bool has_queued() const { return !queue_.empty(); }
  bool finished() const { return finished_; }

  // One line of the provider's stream, without its line break (exposed for tests).
  void handle_line(std::string_view line);

 private:
  void push_delta(std::string_view text);
  void push_error(std::string_view message);
  void push_done();
  void handle_ollama_line(std::string_view line);
  void handle_event_line(std::string_view line);

  settings_records::ProviderKind kind_;
  std::string pending_;  // bytes after the last line break
  std::deque<std::string> queue_;
  bool done_sent_ = false;
  bool finished_ = false;
};

}  // namespace vandrelle::com::llm
