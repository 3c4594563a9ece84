// The remote servers this instance logs in to, their tokens, the login back-off and the pinned
// certificates: one object that every part of the remote-server feature and every peer client
// shares. The server and token tables are the settings states the daemon opened (so a settings
// import replaces the same tables); the back-off table and the pins are this object's own.
//
// Locks: each table has its own; no call holds two of them at once, except that the server
// table's file is written while its lock is held (the file never lags the table) and the pins'
// file likewise under the pins' lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/records/handler_replies.hpp"
#include "core/settings_records/shared_states.hpp"

namespace vandrelle::peer {

using settings_records::RemoteServerStruct;
using settings_records::RemoteServerToken;

// Whole seconds since the Unix epoch (0 before it). Tests drive the keeper with their own.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_seconds();

struct BackoffEntry {
  std::uint64_t next_attempt_at = 0;  // Unix seconds
  std::uint64_t backoff_secs = 0;
  std::uint64_t last_ok_at = 0;  // Unix seconds
  // The last login did not reach the server at all (no reply): the keeper asks at every pass
  // whether it answers again, instead of waiting out the back-off. A server that answered and
  // refused keeps its back-off, so no password is tried once a second.
  bool unreachable = false;
  // Why the server is not logged in: the last failed login's text ("" after a success).
  std::string last_error;
  bool operator==(const BackoffEntry&) const = default;
};

// What other features do when servers leave (the remote disks drop their mounts); each may be
// empty until the feature exists.
struct RegistryHooks {
  std::function<void(const std::vector<std::string>& names)> remove_mounts;
  // After a login (the keeper's or the login route's): the folder sync schedules its links.
  std::function<void(const std::string& name)> logged_in;
};

class RemoteRegistry {
 public:
  RemoteRegistry(std::shared_ptr<settings_records::RemoteServersState> servers,
                 std::shared_ptr<settings_records::RemoteTokensState> tokens, std::filesystem::path root = {},
                 Clock clock = system_seconds, RegistryHooks hooks = {});

  std::uint64_t now() const { return clock_(); }
  const RegistryHooks& hooks() const { return hooks_; }

  // --- Servers.
  std::vector<RemoteServerStruct> servers() const;  // in the table's order
  std::optional<RemoteServerStruct> server(const std::string& name) const;
  // Adds or replaces the entries with a non-blank name and rewrites "config/remote_servers.json"
  // while the table is still locked. A file that cannot be written leaves the table as it was, so
  // what is listed is what a restart finds.
  std::expected<void, settings_records::Error> store_servers(const std::vector<RemoteServerStruct>& entries);
  // The logout: mounts, then servers (file rewritten), tokens, back-off entries and pins. Does
  // nothing for an empty list.
  void remove(const std::vector<std::string>& names);

  // --- Tokens.
  std::optional<RemoteServerToken> token(const std::string& name) const;
  settings_records::RemoteTokens tokens() const;
  void put_token(const std::string& name, RemoteServerToken token);
  void drop_token(const std::string& name);
  // A peer refused the token (401): it goes, and the keeper logs in again at its next pass.
  void token_refused(const std::string& name);

  // --- Back-off.
  BackoffEntry backoff(const std::string& name) const;
  void note_login_failure(const std::string& name, bool unreachable = false, std::string error = {});
  void note_login_success(const std::string& name);
  void note_alive(const std::string& name);

  // --- Pinned certificates ("config/remote_server_pins.json", owner-only).
  std::optional<std::string> pin(const std::string& name) const;
  // Records `digest` for `name` unless a pin is already there; answers whether `digest` is the
  // pin now in force.
  bool record_pin(const std::string& name, const std::string& digest);

  // --- The reply of the three login routes: servers sorted by name, then `tokens` (null: none).
  std::string login_remote_reply(const settings_records::RemoteTokens* tokens) const;

 private:
  void save_pins_locked() const;

  std::shared_ptr<settings_records::RemoteServersState> servers_;
  std::shared_ptr<settings_records::RemoteTokensState> tokens_;
  std::filesystem::path root_;
  Clock clock_;
  RegistryHooks hooks_;

  mutable std::shared_mutex backoff_mu_;
  std::map<std::string, BackoffEntry> backoff_;  // GUARDED_BY(backoff_mu_)

  mutable std::mutex pins_mu_;
  mutable bool pins_loaded_ = false;                 // GUARDED_BY(pins_mu_)
  mutable std::map<std::string, std::string> pins_;  // GUARDED_BY(pins_mu_)
  void load_pins_locked() const;
};

// The token record as the replies write it.
records::RemoteTokenTable reply_tokens(const settings_records::RemoteTokens& tokens);

}  // namespace vandrelle::peer
