// firstconfig: writes the settings file of a first start, as the program's own first start makes it
// (the same hot keys among the rest), with the server name, ports and drives given; the account
// password is read from standard input (one line) and only its hash is written.
//   firstconfig FILE --server-name NAME --port-http N --port-https N --drive PATH [--drive PATH...]
// The file is created owner-only; an existing one is left alone (exit status 1, like every error).
#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "core/settings/config_file.hpp"
#include "core/settings_records/share_password.hpp"

namespace {

bool port_of(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

int fail(std::string_view why) {
  std::cerr << "firstconfig: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return fail("usage: firstconfig FILE --server-name NAME --port-http N --port-https N --drive PATH...");
  if (argc % 2 != 0) return fail("every option wants a value");
  const std::string path = argv[1];
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return fail(path + " exists already; it is left as it is");
  auto config = vandrelle::settings::first_start_config("");
  std::vector<std::string> drives;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--server-name") {
      config.server_name = value;
    } else if (option == "--port-http") {
      if (!port_of(value, config.port_http)) return fail("--port-http wants a port number");
    } else if (option == "--port-https") {
      if (!port_of(value, config.port_https)) return fail("--port-https wants a port number");
    } else if (option == "--drive") {
      drives.push_back(value);
    } else {
      return fail("unknown option " + std::string(option));
    }
  }
  if (!drives.empty()) config.drive_list = drives;
  config.hot_keys = vandrelle::settings::default_hot_keys(config.port_http);
  std::string password;
  std::getline(std::cin, password);
  if (password.empty()) return fail("an empty password matches nothing; give one on standard input");
  auto hashed = vandrelle::settings_records::hash_share_password(password);
  if (!hashed) return fail(hashed.error().to_string());
  config.password = std::move(*hashed);
  if (auto saved =
          vandrelle::settings::save_config_file(path, config, vandrelle::settings::ConfigLayout::kIndented);
      !saved)
    return fail(saved.error().to_string());
  return 0;
}
