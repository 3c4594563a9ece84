#include "core/settings_records/settings_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "core/settings_records/messages.hpp"

namespace vandrelle::settings_records::detail {

std::expected<void, Error> write_settings_file(const std::filesystem::path& path, std::string_view text,
                                               FileMode mode, bool create_parents) {
  base::AtomicWriteOptions options{.create_parents = create_parents};
  if (mode == FileMode::kOwnerOnly) {
    options.new_file_mode = 0600;
    options.force_mode = 0600;
  }
  auto written = base::write_file_atomic(path, text, options);
  if (!written) {
    const int err = written.error().errno_value();
    // The old file is whole (the new text never reached it); the route tells the user what to free.
    if (err == ENOSPC || err == EDQUOT) return std::unexpected(Error::no_space(written.error().message()));
    return std::unexpected(Error::write(written.error().message()));
  }
  return {};
}

ReadOutcome read_settings_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory))
    return {ReadState::kMissing, {}, {}};
  if (!ec && !std::filesystem::exists(status)) return {ReadState::kMissing, {}, {}};
  auto text = base::read_file(path);
  if (!text) return {ReadState::kUnreadable, {}, text.error().message()};
  return {ReadState::kRead, std::move(*text), {}};
}

std::filesystem::path keep_aside(const std::filesystem::path& path, std::string_view why,
                                 std::string_view then) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path target;
  std::error_code ec;
  // Two failures within one second must not overwrite the first copy kept aside.
  for (int n = 0; n < 1000; ++n) {
    const std::string suffix = n == 0 ? std::string(stamp) : fmt::format("{}-{}", stamp, n);
    target = path;
    target += std::string(msg::kUnreadableSuffix) + suffix;
    if (!std::filesystem::exists(target, ec)) break;
  }
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    base::log(base::LogLevel::warning, "settings_records",
              fmt::format("{} {}; could not keep it aside as {}: {}; it will be replaced at the next save",
                          path.string(), why, target.string(), std::strerror(err)));
    return {};
  }
  base::log(base::LogLevel::warning, "settings_records",
            fmt::format("{} {}; kept it as {} and {}", path.string(), why, target.string(), then));
  return target;
}

}  // namespace vandrelle::settings_records::detail
