// Why a chat with a provider could not go ahead. The message is the text after the reply's own
// prefix ("Upstream request failed: ", "Invalid upstream JSON: "), as the chat page shows it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::llm {

enum class LlmFailure : std::uint8_t {
  no_target,  // the request and the profiles name no provider, model or token to chat with
  no_client,  // the shared HTTP client could not be built
  transfer,   // the request could not be sent, no status came, or the body broke off
};

struct LlmError {
  LlmFailure cause = LlmFailure::transfer;
  std::string message;
  bool operator==(const LlmError&) const = default;
};

inline std::unexpected<LlmError> llm_failure(LlmFailure cause, std::string message) {
  return std::unexpected(LlmError{cause, std::move(message)});
}

}  // namespace vandrelle::com::llm
