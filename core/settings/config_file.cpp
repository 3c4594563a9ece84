#include "core/settings/config_file.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "core/settings/messages.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::settings {

std::expected<Config, Error> load_config_file(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::unexpected(Error::read(std::string(msg::kCouldNotRead), text.error().message()));
  auto config = read_config(*text);
  if (!config)
    return std::unexpected(Error::parse(std::string(msg::kCouldNotParse), config.error().message()));
  return std::move(*config);
}

std::expected<void, Error> save_config_file(const std::filesystem::path& path, const Config& config,
                                            ConfigLayout layout) {
  const std::string text =
      layout == ConfigLayout::kCompact ? write_config(config) : write_config_file(config);
  // Rewriting in place would leave a truncated file after a crash and the next start would fail
  // to load it; the atomic replacement keeps either the old or the new record. The file holds the
  // account password: every rewrite leaves it readable by its owner only.
  auto written = base::write_file_atomic(path, text,
                                         {.new_file_mode = 0600, .force_mode = 0600, .create_parents = true});
  if (!written) {
    const int err = written.error().errno_value();
    if (err == ENOSPC || err == EDQUOT)
      return std::unexpected(Error::no_space(std::string(msg::kCouldNotWrite), written.error().message()));
    return std::unexpected(Error::write(std::string(msg::kCouldNotWrite), written.error().message()));
  }
  return {};
}

std::expected<bool, Error> install_first_start_config(const std::filesystem::path& path,
                                                      std::string initial_password) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return false;
  auto saved =
      save_config_file(path, first_start_config(std::move(initial_password)), ConfigLayout::kIndented);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return true;
}

const std::expected<Config, Error>& config_lazy() {
  // A function-local static: initialised once, under the compiler's thread-safe guard.
  static const std::expected<Config, Error> config = load_config_file(settings::work_paths::kConfigPath);
  return config;
}

}  // namespace vandrelle::settings
