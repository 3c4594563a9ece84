// A text value that carries its own split into tokens (`PreTokenizedString`, kept by the
// full-text document store as the JSON text written here) and one message of a language-model
// conversation (`ChatMessage`, whose content is handed on to the provider exactly as received).
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json/json.hpp"

namespace vandrelle::records {

struct Token {
  std::uint64_t offset_from = 0;
  std::uint64_t offset_to = 0;
  std::uint64_t position = 0;
  std::string text;
  std::uint64_t position_length = 0;

  bool operator==(const Token&) const = default;
};

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  bool operator==(const PreTokenizedString&) const = default;
};

struct ChatMessage {
  std::string role;
  // Any JSON value, kept as its text so objects keep the member order they came in; null when
  // the message has no content.
  json::RawValue content{std::string("null")};

  bool operator==(const ChatMessage&) const = default;
};

// A whole stored text: this one value, then only white space.
json::Result<PreTokenizedString> read_pre_tokenized_string(std::string_view text);
// The "tokens" list; each token an object or an array of its five members.
json::Result<std::vector<Token>> read_tokens(json::Reader& r);
// The "messages" list; each message an object or an array [role] / [role, content].
json::Result<std::vector<ChatMessage>> read_chat_messages(json::Reader& r);

json::Status read_json(json::Reader& r, Token& out);
json::Status read_json(json::Reader& r, PreTokenizedString& out);
json::Status read_json(json::Reader& r, ChatMessage& out);

// Members in declaration order; a message's content is written back as received.
void write_json(json::Writer& w, const Token& v);
void write_json(json::Writer& w, const PreTokenizedString& v);
void write_json(json::Writer& w, const ChatMessage& v);

}  // namespace vandrelle::records
