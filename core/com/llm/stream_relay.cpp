#include "core/com/llm/stream_relay.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/com/llm/messages.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::com::llm {

namespace {

using nlohmann::json;
using settings_records::ProviderKind;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_both(std::string_view s) {
  s = trim_end(s);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::optional<json> parse_line(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const std::string* text_at(const json& value, const char* pointer) {
  if (!value.is_object()) return nullptr;
  const json::json_pointer ptr(pointer);
  if (!value.contains(ptr)) return nullptr;
  const json& v = value.at(ptr);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Valid UTF-8 as it is; each byte that starts no valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = base::valid_utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void StreamRelay::feed(std::string_view chunk) {
  pending_.append(chunk);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = utf8_lossy(std::string_view(pending_).substr(start, nl - start));
    handle_line(trim_end(line));
  }
  pending_.erase(0, start);
}

void StreamRelay::finish() {
  const std::string rest = utf8_lossy(pending_);
  pending_.clear();
  if (const std::string_view line = trim_both(rest); !line.empty()) handle_line(line);
  if (!done_sent_) push_done();
  finished_ = true;
}

void StreamRelay::fail(std::string_view error) {
  push_error(fmt::format("{}{}", msg::kUpstreamStreamError, error));
  finish();
}

std::optional<std::string> StreamRelay::pop() {
  if (queue_.empty()) return std::nullopt;
  std::string line = std::move(queue_.front());
  queue_.pop_front();
  return line;
}

void StreamRelay::handle_line(std::string_view line) {
  if (line.empty()) return;
  if (kind_ == ProviderKind::kOllama) {
    handle_ollama_line(line);
  } else {
    handle_event_line(line);
  }
}

void StreamRelay::handle_ollama_line(std::string_view line) {
  const auto value = parse_line(line);
  if (!value || !value->is_object()) return;
  if (const std::string* error = text_at(*value, "/error")) {
    push_error(*error);
    if (!done_sent_) push_done();
    return;
  }
  const std::string* content = text_at(*value, "/message/content");
  if (!content || content->empty()) content = text_at(*value, "/response");
  if (content) push_delta(*content);
  const auto done = value->find("done");
  if (done != value->end() && done->is_boolean() && done->get<bool>() && !done_sent_) push_done();
}

void StreamRelay::handle_event_line(std::string_view line) {
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return;
  const std::string_view payload = trim_both(line.substr(kData.size()));
  if (payload == "[DONE]") {
    if (!done_sent_) push_done();
    return;
  }
  const auto value = parse_line(payload);
  if (!value || !value->is_object()) return;
  if (kind_ == ProviderKind::kOpenAi) {
    if (const std::string* text = text_at(*value, "/choices/0/delta/content")) push_delta(*text);
    return;
  }
  const std::string* type = text_at(*value, "/type");
  if (const std::string* text = text_at(*value, "/delta/text")) {
    push_delta(*text);
  } else if (type && *type == "content_block_start") {
    if (const std::string* block = text_at(*value, "/content_block/text")) push_delta(*block);
  }
  if (type && *type == "message_stop" && !done_sent_) push_done();
}

void StreamRelay::push_delta(std::string_view text) {
  if (text.empty()) return;
  vandrelle::json::Writer w;
  w.begin_object();
  w.member("content", text);
  w.member("type", "delta");
  w.end_object();
  queue_.push_back(std::move(w).take() + "\n");
}

void StreamRelay::push_error(std::string_view message) {
  vandrelle::json::Writer w;
  w.begin_object();
  w.member("message", message);
  w.member("type", "error");
  w.end_object();
  queue_.push_back(std::move(w).take() + "\n");
}

void StreamRelay::push_done() {
  done_sent_ = true;
  queue_.push_back("{\"type\":\"done\"}\n");
}

}  // namespace vandrelle::com::llm
