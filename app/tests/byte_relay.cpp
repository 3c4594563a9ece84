#include "app/tests/byte_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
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

ByteRelay::ByteRelay(std::uint16_t target) : target_(target) {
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

void ByteRelay::clear() {
  std::lock_guard lock(mu_);
  sent_.clear();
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
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (keep) {
      std::lock_guard lock(mu_);
      sent_.append(buf, static_cast<std::size_t>(n));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace vandrelle::testing
