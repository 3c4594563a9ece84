// The three provider dialects of one chat turn: the JSON body sent to an OpenAI-style,
// Anthropic-style or Ollama-style endpoint, and the answer text taken out of a whole reply.
//
// Input is the conversation as the chat page builds it: each message's content is a text or a list
// of parts, {"type":"text","text":...} and {"type":"image_url","image_url":{"url":...}}. Only
// pictures given as base64 data URLs reach the Anthropic and Ollama kinds (they take no web
// addresses). Every object built here is a sorted tree, so bodies are written with their members
// in ascending key order. Pure and thread-safe; nothing here does input or output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/com/llm/chat_target.hpp"

namespace vandrelle::com::llm {

// "system" or "assistant" when the trimmed, lower-cased role is exactly that word; else "user".
std::string_view map_chat_role(std::string_view role);

// A text content is itself; a list gives the "text" members (texts only) of its elements joined
// by "\n". None when the result is empty or the content is anything else.
std::optional<std::string> message_content_text(const nlohmann::json& content);

// "data:<media type>;base64,<data>" -> {media type, data}. The media type without its trailing
// ";base64" and trimmed ("application/octet-stream" when empty); the data after the first comma,
// neither decoded nor checked. None for anything else.
std::optional<std::pair<std::string, std::string>> parse_base64_data_url(std::string_view url);
// The same test without copying the data: the media type and the offset at which the data starts.
std::optional<std::pair<std::string, std::size_t>> parse_data_url_header(std::string_view url);

// A conversation whose contents are parsed trees (see chat_messages_as_trees).
struct TreeMessage {
  std::string role;
  nlohmann::json content;  // null when the message had none
};
// The request's messages with their kept contents parsed; each message's text is freed once its
// tree exists, and `messages` is left empty. Contents were validated when the body was read, so
// this cannot fail; a content that somehow does not parse becomes null.
std::vector<TreeMessage> chat_messages_as_trees(std::vector<records::ChatMessage>&& messages);

// The provider body of one turn for the target's kind, model and stream flag. `temperature` and
// `max_tokens` are passed on when given (the Anthropic kind always carries "max_tokens", 2048 by
// default; the Ollama kind puts both under "options"). The contents are moved into the body.
nlohmann::json build_provider_body(std::vector<TreeMessage> messages, const ChatTarget& target,
                                   std::optional<float> temperature, std::optional<std::uint32_t> max_tokens);

// The answer text of a whole (not streamed) provider reply; empty when it has none. Never fails.
std::string extract_reply_text(ProviderKind kind, const nlohmann::json& reply);

}  // namespace vandrelle::com::llm
