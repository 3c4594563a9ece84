// Which page may call which command. Every page command passes `CommandAccessTable::admits` before
// it runs: the key (a desktop command's bare name, or "plugin:{group}|{command}" for a shell
// command) must be granted, the calling window must be "main" or "contextsearch", and the page
// must be the program's own boot page or the configured backend's origin
// "http://127.0.0.1:{port_http}" (any path, query and fragment; compared as origins, so on port 80
// "http://127.0.0.1/" is that origin too). Another loopback port, another
// loopback name, IPv6, https and every other address are refused, so a different local service's
// page can never drive the desktop program.
//
// Built once at start. Its backend port changes when the daemon moved to other ports (read and set
// atomically); the keys are read-only, so any thread may query it without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::desktop {

// The program's own pages (the boot page) are served under this scheme.
inline constexpr std::string_view kLocalScheme = "vandrelle";

// The rejection text: "Command {key} not allowed by ACL".
std::string not_allowed_message(std::string_view key);

class CommandAccessTable {
 public:
  // The fixed grant with the remote origin pinned to 127.0.0.1:`backend_port`.
  static CommandAccessTable build(std::uint16_t backend_port);

  // True when `key` may run for the window `window_label` showing `page_url`.
  bool admits(std::string_view key, std::string_view window_label, std::string_view page_url) const;

  // The granted keys, sorted (126 of them).
  const std::set<std::string, std::less<>>& keys() const { return keys_; }

  // The page's origin check alone: the boot page, or the origin http://127.0.0.1:{port}.
  bool trusted_page(std::string_view page_url) const;

  // The daemon serves on `port` from now on (it found its own taken and moved).
  void set_backend_port(std::uint16_t port) { backend_port_ = port; }

  CommandAccessTable() = default;
  CommandAccessTable(const CommandAccessTable& other)
      : keys_(other.keys_), backend_port_(other.backend_port_.load()) {}

 private:
  std::set<std::string, std::less<>> keys_;
  std::atomic<std::uint16_t> backend_port_ = 0;
};

// The 29 desktop command names, in the table's order.
const std::vector<std::string_view>& desktop_command_names();

}  // namespace vandrelle::desktop
