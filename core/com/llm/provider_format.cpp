/*
 * Translates between the chat route's messages and the JSON that each kind of provider expects. On
 * the way out, `chat_messages_as_trees` turns the raw message contents into trees, and
 * `build_provider_body` hands these to the builder for the target's kind, which renames roles and
 * reshapes text and picture parts. On the way back, `extract_reply_text` picks the answer text out
 * of a whole, unstreamed reply. The Anthropic and Ollama builders move texts and pictures out of
 * the trees they are given, so a message list serves for one body. Content of an unexpected shape
 * leads to empty text or a left-out part, not to an error.
 */
#include "core/com/llm/provider_format.hpp"

#include "core/settings_records/text_util.hpp"
#include "core/util/json/tree.hpp"

namespace vandrelle::com::llm {

namespace {

using nlohmann::json;
using settings_records::detail::ascii_lower;
using settings_records::detail::trim;

// Sent when the request names no limit, because Anthropic's Messages API refuses a body without
// "max_tokens".
constexpr std::uint32_t kAnthropicDefaultMaxTokens = 2048;

// Appends `text` to `out`, a newline before each further text once `out` is non-empty.
void join_line(std::string& out, const std::string& text) {
  // The test is on `out`, not on a count of texts: "" then "b" gives "b", while "a" then "" gives
  // "a" with a newline after it.
  if (!out.empty()) out.push_back('\n');
  out += text;
}

// The `is_string` test has to come before `get_ref`, which throws on a value of another type.
bool is_text_part(const json& part) {
  if (!part.is_object()) return false;
  const auto type = part.find("type");
  return type != part.end() && type->is_string() &&
         (type->get_ref<const std::string&>() == "text" ||
          type->get_ref<const std::string&>() == "input_text");
}

bool is_image_part(const json& part) {
  if (!part.is_object()) return false;
  const auto type = part.find("type");
  return type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url";
}

// Null when `object` is no object, the key is absent or its value is not a string. The pointer
// leads into the tree, so it holds only until that member is changed or moved.
const std::string* string_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The media type and data of an image part whose address is a base64 data URL. The data is taken
// out of the part (the part is left without it): a picture is megabytes, and copying it would
// hold it twice while the body is built.
std::optional<std::pair<std::string, std::string>> take_image_data(json& part) {
  const json::json_pointer pointer("/image_url/url");
  // `at` throws on a missing path, so `contains` is asked first; it also answers false where
  // "image_url" is a plain string instead of an object.
  if (!part.contains(pointer)) return std::nullopt;
  json& url = part.at(pointer);
  if (!url.is_string()) return std::nullopt;
  std::string& text = url.get_ref<std::string&>();
  auto parsed = parse_data_url_header(text);
  if (!parsed) return std::nullopt;
  // The media type is already a string of its own, so the header can be cut off in place and the
  // remaining buffer handed on without a second allocation.
  text.erase(0, parsed->second);
  return std::pair{std::move(parsed->first), std::move(text)};
}

// Plain text passes through as a string and a part list becomes a block list. Parts of other
// types, and images whose address is not a base64 data URL, are left out.
json anthropic_content(json& content) {
  if (content.is_string()) return std::move(content);
  if (!content.is_array()) return "";
  json blocks = json::array();
  for (json& part : content) {
    if (is_text_part(part)) {
      if (const std::string* text = string_member(part, "text"))
        blocks.push_back(json{{"type", "text"}, {"text", *text}});
    } else if (is_image_part(part)) {
      if (auto image = take_image_data(part)) {
        blocks.push_back(json{
            {"type", "image"},
            {"source",
             json{{"type", "base64"}, {"media_type", image->first}, {"data", std::move(image->second)}}}});
      }
    }
  }
  // When no part survived, the content is an empty string, the same as for content that is neither
  // text nor a list.
  if (blocks.empty()) return "";
  return blocks;
}

json openai_body(const std::vector<TreeMessage>& messages) {
  json list = json::array();
  for (const TreeMessage& m : messages) {
    // Null content, which is also what unreadable content was turned into, goes out as "". Other
    // content is copied unchanged, since this format is the one the parts already have.
    list.push_back(
        json{{"role", map_chat_role(m.role)}, {"content", m.content.is_null() ? json("") : m.content}});
  }
  return list;
}

// Anthropic takes the system prompt as a field beside the messages, not as a role among them.
// System messages are therefore lifted out of the list wherever they stand and joined in order,
// with a blank line between them: "A" and "B" give "A\n\nB". `system` stays unset if none has
// text.
json anthropic_messages(std::vector<TreeMessage>& messages, std::optional<std::string>& system) {
  json list = json::array();
  for (TreeMessage& m : messages) {
    const std::string_view role = map_chat_role(m.role);
    if (role == "system") {
      auto text = message_content_text(m.content);
      // Trimming only decides whether the text counts as blank; the text itself is kept with its
      // surrounding spaces.
      if (text && !trim(*text).empty()) {
        if (system) {
          *system += "\n\n";
          *system += *text;
        } else {
          system = std::move(*text);
        }
      }
      continue;
    }
    list.push_back(json{{"role", role == "assistant" ? "assistant" : "user"},
                        {"content", anthropic_content(m.content)}});
  }
  return list;
}

// Ollama wants one string per message and the pictures beside it as bare base64, so text parts are
// joined by newlines and the media type is dropped.
json ollama_messages(std::vector<TreeMessage>& messages) {
  json list = json::array();
  for (TreeMessage& m : messages) {
    std::string text;
    json images = json::array();
    if (m.content.is_string()) {
      text = std::move(m.content.get_ref<std::string&>());
    } else if (m.content.is_array()) {
      for (json& part : m.content) {
        if (is_text_part(part)) {
          if (const std::string* t = string_member(part, "text")) join_line(text, *t);
        } else if (is_image_part(part)) {
          if (auto image = take_image_data(part)) images.push_back(std::move(image->second));
        }
      }
    }
    json message{{"role", map_chat_role(m.role)}, {"content", std::move(text)}};
    if (!images.empty()) message["images"] = std::move(images);
    list.push_back(std::move(message));
  }
  return list;
}

}  // namespace

// Case and outer blanks are ignored, so " Assistant " gives "assistant"; an unknown role such as
// "tool" gives "user". The results are views of literals and outlive `lower`.
std::string_view map_chat_role(std::string_view role) {
  const std::string lower = ascii_lower(trim(role));
  if (lower == "system") return "system";
  if (lower == "assistant") return "assistant";
  return "user";
}

// Unlike `is_text_part`, this accepts an element with any "type", or none, as long as its "text"
// is a string. Empty text is reported as none.
std::optional<std::string> message_content_text(const json& content) {
  std::string out;
  if (content.is_string()) {
    out = content.get<std::string>();
  } else if (content.is_array()) {
    for (const json& element : content) {
      if (const std::string* text = string_member(element, "text")) join_line(out, *text);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Copies the data and leaves it encoded; `take_image_data` avoids that copy for pictures.
std::optional<std::pair<std::string, std::string>> parse_base64_data_url(std::string_view url) {
  auto header = parse_data_url_header(url);
  if (!header) return std::nullopt;
  return std::pair{std::move(header->first), std::string(url.substr(header->second))};
}

// Gives the media type and the offset where the data begins. For "data:image/png;base64,AAAA" the
// comma is at 21, so the result is "image/png" and 22. The data itself is not checked.
std::optional<std::pair<std::string, std::size_t>> parse_data_url_header(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (url.size() <= 4 || !url.starts_with(kScheme)) return std::nullopt;
  const std::size_t comma = url.find(',', kScheme.size());
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = url.substr(kScheme.size(), comma - kScheme.size());
  // The marker must end the header, and a repeated one is stripped whole. Other parameters stay:
  // "text/plain;charset=utf-8;base64" gives "text/plain;charset=utf-8".
  if (!header.ends_with(kBase64)) return std::nullopt;
  while (header.ends_with(kBase64)) header.remove_suffix(kBase64.size());
  std::string media_type(trim(header));
  if (media_type.empty()) media_type = "application/octet-stream";
  return std::pair{std::move(media_type), comma + 1};
}

std::vector<TreeMessage> chat_messages_as_trees(std::vector<records::ChatMessage>&& messages) {
  std::vector<TreeMessage> out;
  out.reserve(messages.size());
  for (records::ChatMessage& m : messages) {
    // Moved out so that its text is freed as soon as its tree exists (a picture is megabytes).
    const records::ChatMessage message = std::move(m);
    vandrelle::json::Reader reader = message.content.reader();
    auto tree = vandrelle::json::read_tree(reader);
    // Content that cannot be read becomes null and keeps its place in the list, so one bad message
    // does not stop the chat.
    out.push_back(TreeMessage{message.role, tree ? std::move(*tree) : json(nullptr)});
  }
  messages.clear();
  return out;
}

json build_provider_body(std::vector<TreeMessage> messages, const ChatTarget& target,
                         std::optional<float> temperature, std::optional<std::uint32_t> max_tokens) {
  json body = json::object();
  body["model"] = target.model;
  body["stream"] = target.stream;
  switch (target.kind) {
    case ProviderKind::kOpenAi:
      body["messages"] = openai_body(messages);
      if (temperature) body["temperature"] = static_cast<double>(*temperature);
      if (max_tokens) body["max_tokens"] = *max_tokens;
      break;
    case ProviderKind::kAnthropic: {
      std::optional<std::string> system;
      body["messages"] = anthropic_messages(messages, system);
      if (system) body["system"] = std::move(*system);
      if (temperature) body["temperature"] = static_cast<double>(*temperature);
      // Written in either case, unlike the optional limit of the other two kinds.
      body["max_tokens"] = max_tokens.value_or(kAnthropicDefaultMaxTokens);
      break;
    }
    case ProviderKind::kOllama: {
      body["messages"] = ollama_messages(messages);
      // Ollama reads these settings from a nested "options" object, which is left out when neither
      // is given.
      json options = json::object();
      if (temperature) options["temperature"] = static_cast<double>(*temperature);
      if (max_tokens) options["num_predict"] = *max_tokens;
      if (!options.empty()) body["options"] = std::move(options);
      break;
    }
  }
  return body;
}

std::string extract_reply_text(ProviderKind kind, const json& reply) {
  auto joined_texts = [](const json& list) {
    std::string out;
    for (const json& element : list) {
      if (const std::string* text = string_member(element, "text")) join_line(out, *text);
    }
    return out;
  };
  switch (kind) {
    case ProviderKind::kOpenAi: {
      const json::json_pointer pointer("/choices/0/message/content");
      // Covers an empty "choices" list as well: index 0 is then absent and the text is empty.
      if (!reply.is_object() || !reply.contains(pointer)) return {};
      const json& content = reply.at(pointer);
      if (content.is_string()) return content.get<std::string>();
      if (content.is_array()) return joined_texts(content);
      return {};
    }
    case ProviderKind::kAnthropic: {
      if (!reply.is_object()) return {};
      const auto content = reply.find("content");
      if (content != reply.end() && content->is_array()) return joined_texts(*content);
      return {};
    }
    case ProviderKind::kOllama: {
      const json::json_pointer pointer("/message/content");
      if (reply.is_object() && reply.contains(pointer) && reply.at(pointer).is_string())
        return reply.at(pointer).get<std::string>();
      // Ollama's generate replies carry the text in "response". It is consulted only if
      // "message.content" is missing or not a string; an empty string there is returned as it is.
      if (const std::string* response = string_member(reply, "response")) return *response;
      return {};
    }
  }
  return {};
}

}  // namespace vandrelle::com::llm
