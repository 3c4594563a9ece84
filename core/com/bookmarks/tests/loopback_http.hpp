// A small HTTP/1.1 stand-in on 127.0.0.1 for the favicon tests: answers each path from a table,
// records every requested path, closes each connection after one reply. Runs on one thread until
// destroyed.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrelle::com::bookmarks::testing_fixtures {

// The test thread calls set and requested while the server thread is in run, so mu_ guards both
// the table and the list of paths. The thread holds this, so the object must stay where it was
// built.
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
    // The port is left at 0, which makes the kernel pick a free one; getsockname then reads it
    // back, so parallel test runs do not collide.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is known.
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackHttp() {
    // Must be set before the shutdown that wakes accept4: run looks at the flag after a failed
    // accept and would otherwise go round again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    // A second call for the same path replaces the earlier answer.
    answers_[path] = std::move(answer);
  }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  void run() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      // Reads until the blank line that ends the headers; a request body is not waited for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      // For "GET /icon HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters from
      // 4, "/icon". A query string stays part of it.
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      Answer a{404, "", ""};
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out, so a client holding its reply finds the path in
        // requested(). Paths answered with 404 are listed too.
        requested_.push_back(path);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      // The blank line is added right after extra_headers, so each of those lines must bring its
      // own line end.
      const std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                               " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                               "\r\nConnection: close\r\n" + a.extra_headers + "\r\n";
      const std::string out = head + a.body;
      // write may take only part of a large body, so the rest is sent in further rounds.
      for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(c, out.data() + done, out.size() - done);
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

}  // namespace vandrelle::com::bookmarks::testing_fixtures
