#include "core/com/llm/stream_relay.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/com/llm/tests/stand_in_provider.hpp"

namespace vandrelle::com::llm {
namespace {

using settings_records::ProviderKind;

std::string drain(StreamRelay& relay) {
  std::string out;
  while (auto line = relay.pop()) out += *line;
  return out;
}

// The relay's whole output for a stream cut into the given pieces.
std::string relay_pieces(ProviderKind kind, const std::vector<std::string>& pieces) {
  StreamRelay relay(kind);
  std::string out;
  for (const std::string& p : pieces) {
    relay.feed(p);
    out += drain(relay);
  }
  relay.finish();
  return out + drain(relay);
}

std::string relay_whole(ProviderKind kind, const std::string& stream) { return relay_pieces(kind, {stream}); }

constexpr const char* kDone = "{\"type\":\"done\"}\n";

std::string delta(const std::string& text) { return "{\"content\":\"" + text + "\",\"type\":\"delta\"}\n"; }

TEST(StreamRelayTest, EventsPerKind) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::string stream;
    std::string expect;
  };
  const Case cases[] = {
      {"openai", ProviderKind::kOpenAi, testing::openai_sse({"a", "b"}), delta("a") + delta("b") + kDone},
      {"openai empty and role-only deltas", ProviderKind::kOpenAi,
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n: comment\ndata: "
       "{\"choices\":[{\"delta\":{\"role\":\"x\"}}]}\n",
       kDone},
      {"anthropic", ProviderKind::kAnthropic,
       "event: content_block_start\ndata: "
       "{\"type\":\"content_block_start\",\"content_block\":{\"text\":\"Hi\"}}\n\n" +
           testing::anthropic_sse({" there"}),
       delta("Hi") + delta(" there") + kDone},
      {"anthropic error object yields nothing", ProviderKind::kAnthropic,
       "data: {\"type\":\"error\",\"error\":{\"message\":\"x\"}}\n", kDone},
      {"ollama", ProviderKind::kOllama, testing::ollama_ndjson({"a", "b"}), delta("a") + delta("b") + kDone},
      {"ollama error then more", ProviderKind::kOllama,
       "{\"error\":\"model not found\"}\n{\"response\":\"late\"}\n",
       "{\"message\":\"model not found\",\"type\":\"error\"}\n" + std::string(kDone) + delta("late")},
      {"no end mark", ProviderKind::kOpenAi, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n",
       delta("a") + kDone},
      {"last line without break", ProviderKind::kOpenAi, "data: [DONE]", kDone},
      {"events after done are relayed, one done", ProviderKind::kOpenAi,
       "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}\ndata: [DONE]\n",
       std::string(kDone) + delta("z")},
      {"bad json skipped", ProviderKind::kOllama, "{oops\n{\"response\":\"ok\",\"done\":true}\n",
       delta("ok") + kDone},
      {"invalid utf-8 replaced", ProviderKind::kOllama, "{\"response\":\"a\xff\"}\n",
       delta("a\xEF\xBF\xBD") + kDone},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_whole(c.kind, c.stream), c.expect) << c.name;
}

TEST(StreamRelayTest, SplitsInsideCrlfAndCharacters) {
  // "é" is two bytes, "€" three; the cut lands inside each and inside a CRLF.
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xE2\x82\xAC\"}}]}\r\n";
  const std::size_t euro = line.find("\xE2\x82\xAC");
  const std::string out = relay_pieces(
      ProviderKind::kOpenAi, {line.substr(0, euro + 1), line.substr(euro + 1, line.size() - euro - 2), "\n"});
  EXPECT_EQ(out, delta("caf\xC3\xA9 \xE2\x82\xAC") + kDone);
}

TEST(StreamRelayTest, BrokenUpstreamGivesErrorThenOneDone) {
  StreamRelay relay(ProviderKind::kOllama);
  relay.feed("{\"response\":\"a\"}\n{\"response\":\"b\"}\n{\"resp");
  relay.fail("transfer closed");
  EXPECT_TRUE(relay.finished());
  EXPECT_EQ(drain(relay),
            delta("a") + delta("b") +
                "{\"message\":\"Upstream stream error: transfer closed\",\"type\":\"error\"}\n" + kDone);
}

// Any cut of a recorded stream into chunks gives the events of the stream as one chunk: every
// single cut point, then random multi-way cuts (seed printed).
TEST(StreamRelayTest, AnySplitGivesTheSameEvents) {
  const std::pair<ProviderKind, std::string> streams[] = {
      {ProviderKind::kOpenAi, testing::openai_sse({"h\xC3\xA9llo", " w\xE2\x82\xACrld", "!"})},
      {ProviderKind::kAnthropic, testing::anthropic_sse({"\xF0\x9F\x98\x80", "ok"})},
      {ProviderKind::kOllama, testing::ollama_ndjson({"x\r", "y\xE2\x82\xAC"}) + "{\"response\":\"tail\"}"},
  };
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (const auto& [kind, stream] : streams) {
    const std::string whole = relay_whole(kind, stream);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
      ASSERT_EQ(relay_pieces(kind, {stream.substr(0, cut), stream.substr(cut)}), whole) << "cut " << cut;
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
        pieces.push_back(stream.substr(at, n));
        at += n;
      }
      ASSERT_EQ(relay_pieces(kind, pieces), whole) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace vandrelle::com::llm
