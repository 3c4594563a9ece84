// The account of the local API and the stored main settings, as one state.
//
// The daemon shares the `Config` it read at start with every route, unchanged until a restart. The
// account, though, must follow a password change at once: the old password must stop logging in,
// tokens issued before the change must stop passing, and a later settings store must never write
// the old password back. So the stored record lives here, behind one lock: every store is a
// read-modify-write of the last saved record, written atomically, and the account the login and
// the token check see is taken from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/settings/config.hpp"

namespace vandrelle::com::login {

struct Account {
  std::string username;
  std::string password;  // the stored form (an Argon2id string, or a legacy clear value); never logged
  std::int64_t last_password_change = 0;
};

// Why a store or a reload failed: the step, the file system's text (or the hash's), and whether the
// cause was a full disk.
struct StoreError {
  enum class Kind : std::uint8_t {
    hash,   // the password could not be hashed
    write,  // the settings file could not be written
    read,   // the settings file could not be read or did not parse
  };
  Kind kind = Kind::write;
  std::string message;
  bool no_space = false;
};

// Thread-safe.
class AccountStore {
 public:
  // `stored` is the record as read from `config_path` at start; `signing_secret` the loaded token
  // key ("config/login_token.key").
  AccountStore(settings::Config stored, std::filesystem::path config_path, std::string signing_secret);
  ~AccountStore();

  Account account() const;
  const std::string& signing_secret() const;
  // The last saved record.
  settings::Config stored() const;

  // Applies `change` to a copy of the last saved record and stores it as compact JSON with
  // owner-only permissions, replacing the file atomically. A password that the record holds in
  // clear (set by `change`, or a legacy value) is stored as its Argon2id hash. When `change` answers false
  // nothing is written. Only a successful write changes the state; the error is the file system's text.
  std::expected<void, StoreError> update(const std::function<bool(settings::Config&)>& change);

  // Takes the record as it now stands in the settings file, written by someone else (a settings
  // import), so that later stores start from it. Unchanged when the file cannot be read (`read`).
  std::expected<void, StoreError> reload();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::com::login
