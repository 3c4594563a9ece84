#include "core/com/llm/provider_client.hpp"

#include "core/peer/http_client/http_client.hpp"

namespace vandrelle::com::llm {

namespace {

// How long one wait for socket activity lasts before the transfer is driven again (the client's
// own timers, the exchange limit included, are checked on each round).
constexpr std::chrono::milliseconds kPollWait{1000};
// Back-pressure: the next chunk waits inside the client until the owner took this one.
constexpr std::size_t kOneChunkHeld = 1;

}  // namespace

struct ProviderExchange::Rep {
  std::unique_ptr<peer::HttpTransfer> transfer;
};

ProviderExchange::ProviderExchange(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
ProviderExchange::~ProviderExchange() = default;

std::expected<std::unique_ptr<ProviderExchange>, LlmError> ProviderExchange::start(
    ProviderRequest&& request) {
  peer::HttpOptions options;
  options.method = "POST";
  options.url = std::move(request.url);
  options.header_lines = std::move(request.headers);
  // The client adds "Expect: 100-continue" to large bodies and then waits for an answer many
  // servers never send; a picture chat would stall a second for nothing.
  options.header_lines.emplace_back("Expect:");
  options.body = std::move(request.body);
  options.tls = peer::TlsCheck::chain;
  options.http2 = true;
  options.total_limit = kProviderExchangeLimit;
  options.reuse = peer::ConnectionReuse::sessions;
  auto transfer = peer::HttpTransfer::start(std::move(options), peer::PullPace{kOneChunkHeld, kPollWait});
  if (!transfer) return llm_failure(LlmFailure::no_client, {});
  peer::HttpTransfer& t = **transfer;
  if (t.status() == 0 || (t.failed() && !t.head_done()))
    return llm_failure(LlmFailure::transfer, t.error_detail());
  auto rep = std::make_unique<Rep>();
  rep->transfer = std::move(*transfer);
  return std::unique_ptr<ProviderExchange>(new ProviderExchange(std::move(rep)));
}

long ProviderExchange::status() const { return rep_->transfer->status(); }

std::expected<std::optional<std::string>, LlmError> ProviderExchange::next_chunk() {
  auto chunk = rep_->transfer->next_chunk();
  if (!chunk) return llm_failure(LlmFailure::transfer, std::move(chunk.error().message));
  return std::move(*chunk);
}

std::expected<std::string, LlmError> ProviderExchange::read_all() {
  std::string out;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return out;
    out += **chunk;
  }
}

}  // namespace vandrelle::com::llm
