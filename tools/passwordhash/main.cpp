// passwordhash: prints the stored form of the account password read from standard input (one
// line; the line break is not part of it), so that a settings file can be prepared without the
// password ever being written to disk in clear. Exit status 1 for an empty password or when the
// hash cannot be computed.
#include <iostream>
#include <string>

#include "core/settings_records/share_password.hpp"

int main() {
  std::string password;
  std::getline(std::cin, password);
  if (password.empty()) {
    std::cerr << "passwordhash: an empty password matches nothing; give one on standard input\n";
    return 1;
  }
  auto hashed = vandrelle::settings_records::hash_share_password(password);
  if (!hashed) {
    std::cerr << "passwordhash: " << hashed.error().to_string() << "\n";
    return 1;
  }
  std::cout << *hashed << "\n";
  return 0;
}
