/*
 * Turns tokens, pre-tokenized texts and chat messages into JSON and back. Each record reader binds
 * keys to members through json::read_record, and the list readers rely on those readers for their
 * elements. The writers emit the same keys in the same order, so a stored text can be read back.
 */
#include "core/records/fulltext_chat.hpp"

#include "core/records/messages.hpp"

namespace vandrelle::records {

json::Status read_json(json::Reader& r, Token& out) {
  using json::required;
  // The order here is also that of a token given as an array: [0,5,0,"hello",1] gives offset_from
  // 0, offset_to 5, position 0. Swapping entries would change what such arrays mean.
  return json::read_record(r, msg::kToken,
                           {required("offset_from", out.offset_from), required("offset_to", out.offset_to),
                            required("position", out.position), required("text", out.text),
                            required("position_length", out.position_length)});
}

json::Status read_json(json::Reader& r, PreTokenizedString& out) {
  return json::read_record(r, msg::kPreTokenizedString,
                           {json::required("text", out.text), json::required("tokens", out.tokens)});
}

json::Status read_json(json::Reader& r, ChatMessage& out) {
  // ["user"] is a complete message: a missing content becomes null.
  return json::read_record(r, msg::kChatMessage,
                           {json::required("role", out.role), json::defaulted("content", out.content)});
}

json::Result<PreTokenizedString> read_pre_tokenized_string(std::string_view text) {
  return json::parse<PreTokenizedString>(text);
}

json::Result<std::vector<Token>> read_tokens(json::Reader& r) {
  std::vector<Token> out;
  // On failure the partly filled list is dropped and only the error goes out.
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<std::vector<ChatMessage>> read_chat_messages(json::Reader& r) {
  std::vector<ChatMessage> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

void write_json(json::Writer& w, const Token& v) {
  w.begin_object();
  w.member("offset_from", v.offset_from);
  w.member("offset_to", v.offset_to);
  w.member("position", v.position);
  w.member("text", v.text);
  w.member("position_length", v.position_length);
  w.end_object();
}

void write_json(json::Writer& w, const PreTokenizedString& v) {
  w.begin_object();
  w.member("text", v.text);
  w.member("tokens", v.tokens);
  w.end_object();
}

void write_json(json::Writer& w, const ChatMessage& v) {
  w.begin_object();
  w.member("role", v.role);
  w.member("content", v.content);
  w.end_object();
}

}  // namespace vandrelle::records
