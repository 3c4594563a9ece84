// A stand-in for a remote language-model service, for tests: an HTTP/1.1 server on 127.0.0.1 with
// a random port that records the last request and answers with a scripted reply, written in the
// pieces the test names (a pause between pieces lets each arrive as its own read), then closes.
// A reply may declare more bytes than it sends, so the connection drops in the middle of the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vandrelle::com::llm::testing {

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::string> pieces;
  // Declares this many bytes more than the pieces hold, then closes: the transfer breaks off.
  std::size_t missing_bytes = 0;
  std::chrono::milliseconds pause{15};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  // The first value of a header, or "" (and `present` false) when absent.
  std::string header(const std::string& name, bool* present = nullptr) const;
};

class StandInProvider {
 public:
  StandInProvider();
  ~StandInProvider();
  StandInProvider(const StandInProvider&) = delete;
  StandInProvider& operator=(const StandInProvider&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::uint16_t port() const;
  // The reply to every following request.
  void set_reply(ScriptedReply reply);
  RecordedRequest last_request() const;
  int request_count() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Replies in the three wire formats, each a whole stream as one text.
std::string openai_sse(const std::vector<std::string>& deltas);
std::string anthropic_sse(const std::vector<std::string>& deltas);
std::string ollama_ndjson(const std::vector<std::string>& deltas);

}  // namespace vandrelle::com::llm::testing
