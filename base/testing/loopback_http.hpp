// A small HTTP/1.1 stand-in on 127.0.0.1 at a port the kernel picks: answers each path (its query
// left out) from a table, 404 for the others, records every requested target and closes each
// connection after one reply. Runs on one thread until destroyed.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrelle::base::testing {

class LoopbackHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string extra_headers;  // "Name: value\r\n" lines
  };

  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;
  ~LoopbackHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  // A 200 answer with `body` and the extra header lines.
  void set(const std::string& path, std::string body, std::string extra_headers = {}) {
    set(path, Answer{200, std::move(body), std::move(extra_headers)});
  }
  // Every request target so far, in order, as it came (with its query).
  std::vector<std::string> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 404:
        return "Not Found";
      default:
        return "X";
    }
  }
  void run() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      Answer a{404, "", ""};
      {
        std::lock_guard lock(mu_);
        requested_.push_back(target);
        if (auto it = answers_.find(target.substr(0, target.find('?'))); it != answers_.end()) a = it->second;
      }
      const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                              "\r\nContent-Length: " + std::to_string(a.body.size()) +
                              "\r\nConnection: close\r\n" + a.extra_headers + "\r\n" + a.body;
      for (std::size_t done = 0; done < out.size();) {
        // A client that hung up ends the answer, not the test process (as SIGPIPE would).
        const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace vandrelle::base::testing
