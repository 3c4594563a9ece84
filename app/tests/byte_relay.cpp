#include "app/tests/byte_relay.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrelle::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A listening socket on 127.0.0.1 at a port the kernel picks; the port goes to `port`.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

ByteRelay::ByteRelay(std::uint16_t target, Replacements replacements)
    : target_(target), replacements_(std::move(replacements)) {
  fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

ByteRelay::~ByteRelay() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  // Kept-alive connections would hold their pumps in read(): cut them first.
  for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : pumps_) t.join();
  for (const int fd : fds_) ::close(fd);
}

std::string ByteRelay::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::string ByteRelay::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

void ByteRelay::clear() {
  std::lock_guard lock(mu_);
  sent_.clear();
  answered_.clear();
}

void ByteRelay::run() {
  while (!stop_) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stop_) return;
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    fds_.push_back(client);
    fds_.push_back(server);
    pumps_.emplace_back([this, client, server] { pump(client, server, true); });
    pumps_.emplace_back([this, client, server] { pump(server, client, false); });
  }
}

void ByteRelay::pump(int from, int to, bool keep) {
  std::size_t longest = 0;
  for (const auto& [a, b] : replacements_) longest = std::max(longest, a.size());
  // The bytes read and not yet passed on: a text to replace may be cut between two reads, so the
  // end that could begin one waits for the next read (or for a short quiet spell: the message
  // ends there).
  std::string held;
  const auto pass_on = [&](std::size_t count) {
    for (std::size_t done = 0; done < count;) {
      // A side that closed its end ends the pump; a plain write would raise SIGPIPE there and
      // end the whole test process instead.
      const ssize_t w = ::send(to, held.data() + done, count - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    held.erase(0, count);
    return true;
  };
  char buf[65536];
  while (true) {
    if (!held.empty()) {
      pollfd ready{from, POLLIN, 0};
      if (::poll(&ready, 1, 20) == 0) {
        if (!pass_on(held.size())) return;
        continue;
      }
    }
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      (keep ? sent_ : answered_).append(buf, static_cast<std::size_t>(n));
    }
    held.append(buf, static_cast<std::size_t>(n));
    for (const auto& [a, b] : replacements_)
      for (std::size_t at = held.find(a); at != std::string::npos; at = held.find(a, at + b.size()))
        held.replace(at, a.size(), b);
    // What may still be the start of a text to replace waits.
    std::size_t keep_back = 0;
    for (const auto& [a, b] : replacements_)
      for (std::size_t k = std::min(a.size() - 1, held.size()); k > keep_back; --k)
        if (held.compare(held.size() - k, k, a, 0, k) == 0) {
          keep_back = k;
          break;
        }
    if (!pass_on(held.size() - std::min(keep_back, longest))) return;
  }
  pass_on(held.size());
  ::shutdown(to, SHUT_WR);
}

}  // namespace vandrelle::testing
