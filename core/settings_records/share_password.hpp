// The stored form of the share users' passwords: an Argon2id hash in its self-describing text
// form ("$argon2id$v=19$m=...,t=...,p=1$<salt>$<digest>"), with a random salt per hash. A stored
// value not in that form is a clear password from an older file or a hand edit; it still
// verifies (compared in constant time) and is replaced by its hash at the next save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/settings_records/error.hpp"

namespace vandrelle::settings_records {

// The hash's cost. The defaults are the interactive level (2 passes over 64 MiB); the
// lowest level the hash accepts is {1, 8192}, which only tests should use.
struct PasswordHashCost {
  std::uint64_t ops_limit = 2;
  std::size_t mem_limit_bytes = 64u * 1024u * 1024u;
};

// True when `stored` is in the hash form (an Argon2 PHC string).
bool is_share_password_hash(std::string_view stored);

// Hashes `password`. Fails (Error::kHash) only when the hash cannot be computed, e.g. for lack of
// memory. Thread-safe.
std::expected<std::string, Error> hash_share_password(std::string_view password,
                                                      const PasswordHashCost& cost = {});

// Verifies a presented password against a stored value: a hash by recomputing it with its own
// salt and cost; a clear value by a constant-time comparison. An empty stored value means no
// password was set and matches nothing. Thread-safe.
bool verify_share_password(std::string_view stored, std::string_view presented);

}  // namespace vandrelle::settings_records
