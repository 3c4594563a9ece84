#include "core/com/llm/tests/stand_in_provider.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

namespace vandrelle::com::llm::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string RecordedRequest::header(const std::string& name, bool* present) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return {};
}

struct StandInProvider::Rep {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  ScriptedReply reply;   // GUARDED_BY(mu)
  RecordedRequest last;  // GUARDED_BY(mu)
  int count = 0;         // GUARDED_BY(mu)

  void serve() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      handle(socket);
    }
  }

  void handle(tcp::socket& socket) {
    boost::system::error_code ec;
    std::string data;
    std::size_t header_end;
    char buf[65536];
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return;
      data.append(buf, n);
    }
    RecordedRequest request;
    std::size_t content_length = 0;
    std::size_t line_end = data.find("\r\n");
    const std::string first = data.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (std::size_t at = line_end + 2; at < header_end;) {
      const std::size_t end = data.find("\r\n", at);
      const std::string line = data.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    request.body = data.substr(header_end + 4);
    while (request.body.size() < content_length) {
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return;
      request.body.append(buf, n);
    }
    ScriptedReply script;
    {
      std::lock_guard lock(mu);
      last = request;
      ++count;
      script = reply;
    }
    std::size_t total = 0;
    for (const std::string& piece : script.pieces) total += piece.size();
    std::string head = "HTTP/1.1 " + std::to_string(script.status) +
                       " Scripted\r\nContent-Type: " + script.content_type +
                       "\r\nContent-Length: " + std::to_string(total + script.missing_bytes) +
                       "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head), ec);
    for (const std::string& piece : script.pieces) {
      if (ec) break;
      std::this_thread::sleep_for(script.pause);
      asio::write(socket, asio::buffer(piece), ec);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

StandInProvider::StandInProvider() : rep_(std::make_unique<Rep>()) {
  rep_->thread = std::thread([this] { rep_->serve(); });
}

StandInProvider::~StandInProvider() {
  rep_->stopping = true;
  boost::system::error_code ec;
  // Wake the blocking accept with one connection of our own.
  tcp::socket poke(rep_->io);
  poke.connect(rep_->acceptor.local_endpoint(), ec);
  rep_->thread.join();
}

std::uint16_t StandInProvider::port() const { return rep_->acceptor.local_endpoint().port(); }
std::string StandInProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void StandInProvider::set_reply(ScriptedReply reply) {
  std::lock_guard lock(rep_->mu);
  rep_->reply = std::move(reply);
}

RecordedRequest StandInProvider::last_request() const {
  std::lock_guard lock(rep_->mu);
  return rep_->last;
}

int StandInProvider::request_count() const {
  std::lock_guard lock(rep_->mu);
  return rep_->count;
}

std::string openai_sse(const std::vector<std::string>& deltas) {
  std::string out = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n";
  for (const std::string& d : deltas)
    out += "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", d}}}}}}}.dump() + "\r\n\r\n";
  out += "data: [DONE]\r\n\r\n";
  return out;
}

std::string anthropic_sse(const std::vector<std::string>& deltas) {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (const std::string& d : deltas) {
    out += "event: content_block_delta\ndata: " +
           nlohmann::json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", d}}}}
               .dump() +
           "\n\n";
  }
  out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

std::string ollama_ndjson(const std::vector<std::string>& deltas) {
  std::string out;
  for (const std::string& d : deltas)
    out +=
        nlohmann::json{{"message", {{"role", "assistant"}, {"content", d}}}, {"done", false}}.dump() + "\n";
  out += "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true}\n";
  return out;
}

}  // namespace vandrelle::com::llm::testing
