#include "core/settings_records/share_password.hpp"

#include <array>

#include <sodium.h>

namespace vandrelle::settings_records {

// The header keeps the library's constants out of its includers; these keep the two in step.
static_assert(PasswordHashCost{}.ops_limit == crypto_pwhash_OPSLIMIT_INTERACTIVE);
static_assert(PasswordHashCost{}.mem_limit_bytes == crypto_pwhash_MEMLIMIT_INTERACTIVE);

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool is_share_password_hash(std::string_view stored) {
  return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

std::expected<std::string, Error> hash_share_password(std::string_view password,
                                                      const PasswordHashCost& cost) {
  if (!sodium_ready()) return std::unexpected(Error::hash("password hashing is not available"));
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), cost.ops_limit,
                            cost.mem_limit_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(Error::hash("could not hash the password"));
  }
  return std::string(out.data());
}

bool verify_share_password(std::string_view stored, std::string_view presented) {
  if (stored.empty() || !sodium_ready()) return false;
  if (is_share_password_hash(stored)) {
    const std::string text(stored);  // the verifier wants a terminated string
    return crypto_pwhash_str_verify(text.c_str(), presented.data(), presented.size()) == 0;
  }
  // A clear value: compare fixed-size digests so the time taken says nothing about where the
  // texts differ or how long the stored one is.
  std::array<unsigned char, crypto_generichash_BYTES> a{}, b{};
  crypto_generichash(a.data(), a.size(), reinterpret_cast<const unsigned char*>(stored.data()), stored.size(),
                     nullptr, 0);
  crypto_generichash(b.data(), b.size(), reinterpret_cast<const unsigned char*>(presented.data()),
                     presented.size(), nullptr, 0);
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vandrelle::settings_records
