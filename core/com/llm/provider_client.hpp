// The one HTTP client that talks to language-model providers, and one exchange with a provider.
//
// One client serves the whole process (created at first use): connections, name look-ups and TLS
// sessions are shared between exchanges. Every exchange verifies the provider's certificate and
// host name, speaks HTTP/2 where the server offers it, reaches only http:// and https:// addresses,
// follows no redirect, and ends after 600 seconds in total, streamed or not.
//
// An exchange is pulled: the transfer moves only while its owner asks for the next chunk, and it
// pauses when a chunk has not been taken yet, so a slow reader slows the provider down instead of
// filling memory. Destroying the exchange closes its transfer.
//
// Error texts are the transfer library's, with its detail; they never carry a request header, so
// a token cannot leak through them. An exchange is used by one thread at a time; the client is
// thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/com/llm/llm_error.hpp"

namespace vandrelle::com::llm {

struct ProviderRequest {
  std::string url;
  // "Name: value" lines, in order. They hold the provider token: never logged.
  std::vector<std::string> headers;
  std::string body;
};

// The exchange limit: from connecting until the last byte of the reply.
inline constexpr std::chrono::seconds kProviderExchangeLimit{600};

class ProviderExchange {
 public:
  ~ProviderExchange();
  ProviderExchange(const ProviderExchange&) = delete;
  ProviderExchange& operator=(const ProviderExchange&) = delete;

  // Sends the POST and waits for the reply's status and headers. Errors: the request could not be
  // sent or no status arrived (bad address, refused, name or TLS failure, time limit: transfer),
  // or the shared client could not be built (no_client).
  static std::expected<std::unique_ptr<ProviderExchange>, LlmError> start(ProviderRequest&& request);

  // The HTTP status of the reply.
  long status() const;
  // The next piece of the reply body; none at its end; an error when the transfer broke off.
  std::expected<std::optional<std::string>, LlmError> next_chunk();
  // The rest of the body, whole.
  std::expected<std::string, LlmError> read_all();

 private:
  struct Rep;
  explicit ProviderExchange(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::com::llm
