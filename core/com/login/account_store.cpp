#include "core/com/login/account_store.hpp"

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/atomic_file.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings_records/share_password.hpp"

namespace vandrelle::com::login {

struct AccountStore::Rep {
  mutable std::shared_mutex mu;
  settings::Config stored;  // GUARDED_BY(mu)
  std::filesystem::path config_path;
  std::string signing_secret;
};

AccountStore::AccountStore(settings::Config stored, std::filesystem::path config_path,
                           std::string signing_secret)
    : rep_(std::make_unique<Rep>()) {
  rep_->stored = std::move(stored);
  rep_->config_path = std::move(config_path);
  rep_->signing_secret = std::move(signing_secret);
}

AccountStore::~AccountStore() = default;

Account AccountStore::account() const {
  std::shared_lock lock(rep_->mu);
  return {rep_->stored.username, rep_->stored.password, rep_->stored.last_password_change};
}

const std::string& AccountStore::signing_secret() const { return rep_->signing_secret; }

settings::Config AccountStore::stored() const {
  std::shared_lock lock(rep_->mu);
  return rep_->stored;
}

std::expected<void, StoreError> AccountStore::update(const std::function<bool(settings::Config&)>& change) {
  std::unique_lock lock(rep_->mu);
  settings::Config next = rep_->stored;
  if (!change(next)) return {};
  // Whatever the change left in clear (a new password, or a legacy value read from an older file)
  // is stored as its hash from this save on.
  if (!next.password.empty() && !settings_records::is_share_password_hash(next.password)) {
    auto hashed = settings_records::hash_share_password(next.password);
    if (!hashed) return std::unexpected(StoreError{StoreError::Kind::hash, hashed.error().to_string()});
    next.password = std::move(*hashed);
  }
  base::AtomicWriteOptions options;
  options.new_file_mode = 0600;
  options.force_mode = 0600;
  if (auto written = base::write_file_atomic(rep_->config_path, settings::write_config(next), options);
      !written) {
    const int err = written.error().errno_value();
    return std::unexpected(
        StoreError{StoreError::Kind::write, written.error().message(), err == ENOSPC || err == EDQUOT});
  }
  rep_->stored = std::move(next);
  return {};
}

std::expected<void, StoreError> AccountStore::reload() {
  std::unique_lock lock(rep_->mu);
  auto loaded = settings::load_config_file(rep_->config_path);
  if (!loaded) return std::unexpected(StoreError{StoreError::Kind::read, loaded.error().message()});
  rep_->stored = std::move(*loaded);
  return {};
}

}  // namespace vandrelle::com::login
