#include "core/com/audio_store/rules_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::audio_store {

namespace {

using audio_features::AudioError;

bool exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

AudioError errno_error(std::string_view what, std::string_view path, int err = errno) {
  return AudioError{
      fmt::format("{} {}: {}", what, path, std::strerror(err)), {}, err == ENOSPC || err == EDQUOT};
}

// The new text in the temporary file, owner-only from its creation and on the disk before the
// renames; the main file is not touched until this succeeds.
audio_features::AudioResult<void> write_temporary(const std::string& tmp, std::string_view text) {
  const base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_error("write", tmp));
  // A leftover of an older version may be wider.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno_error("write", tmp));
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      (void)std::remove(tmp.c_str());
      return std::unexpected(errno_error("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    (void)std::remove(tmp.c_str());
    return std::unexpected(errno_error("write", tmp, err));
  }
  return {};
}

// One rules file: rules, nothing (missing or unreadable), or the parse error.
struct ReadOne {
  std::optional<AudioRules> rules;
  std::optional<std::string> error;
};

ReadOne read_one(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  const std::string bytes = std::move(text).str();
  if (!base::is_valid_utf8(bytes)) return {};
  auto parsed = settings_records::read_audio_rules(bytes);
  if (!parsed) {
    const std::string line =
        fmt::format("Failed to load audio rules from {}: {}", path, parsed.error().message());
    base::log(base::LogLevel::error, "vandrelle_core::com::audio_rules", line);
    return {std::nullopt, line};
  }
  return {std::move(*parsed), std::nullopt};
}

}  // namespace

AudioRules default_audio_rules() {
  const std::vector<settings_records::ExtHandler> map = {{"mp3", std::string(kAudioHandler)},
                                                         {"mp4", std::string(kAudioHandler)}};
  AudioRules rules;
  rules.ext_handler_map = map;
  rules.ext_handler_profiles = {{"Default", map}};
  return rules;
}

AudioRules filter_audio_rules(AudioRules rules) {
  const auto keep = [](std::vector<settings_records::ExtHandler>& map) {
    std::erase_if(map, [](const settings_records::ExtHandler& e) { return e.handler != kAudioHandler; });
  };
  keep(rules.ext_handler_map);
  for (auto& profile : rules.ext_handler_profiles) keep(profile.ext_handler_map);
  return rules;
}

LoadedAudioRules load_audio_rules_detailed() {
  LoadedAudioRules out;
  ReadOne main = read_one(kAudioRulesPath);
  if (main.rules) {
    out.rules = filter_audio_rules(std::move(*main.rules));
    out.from_file = true;
    return out;
  }
  ReadOne backup = read_one(kAudioRulesBackupPath);
  if (backup.rules) {
    out.rules = filter_audio_rules(std::move(*backup.rules));
    out.from_file = true;
    return out;
  }
  out.rules = default_audio_rules();
  if (main.error || backup.error) out.error = main.error ? *main.error : *backup.error;
  return out;
}

AudioRules load_audio_rules() { return load_audio_rules_detailed().rules; }

std::string audio_rules_file_text(const AudioRules& rules) {
  return json::to_text(rules, json::Writer::Style::kIndented);
}

audio_features::AudioResult<void> save_audio_rules(const AudioRules& rules) {
  if (auto dirs = ensure_audio_dirs(); !dirs) return dirs;
  if (::mkdir("config", 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_error("create", "config"));
  const std::string text = audio_rules_file_text(filter_audio_rules(rules));
  const std::string main(kAudioRulesPath), tmp(kAudioRulesTmpPath), backup(kAudioRulesBackupPath);
  if (auto written = write_temporary(tmp, text); !written) return written;
  if (!exists(main) && exists(backup) && std::rename(backup.c_str(), main.c_str()) != 0)
    return std::unexpected(errno_error("restore", backup));
  if (exists(backup) && std::remove(backup.c_str()) != 0)
    return std::unexpected(errno_error("remove", backup));
  if (exists(main) && std::rename(main.c_str(), backup.c_str()) != 0)
    return std::unexpected(errno_error("back up", main));
  if (std::rename(tmp.c_str(), main.c_str()) != 0) {
    AudioError error = errno_error("replace", main);
    if (exists(backup)) (void)std::rename(backup.c_str(), main.c_str());
    return std::unexpected(error);
  }
  if (exists(backup)) (void)std::remove(backup.c_str());
  return {};
}

bool audio_rules_match_path(const settings_records::StoredRule& rule, const AudioRules& rules,
                            std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return false;
  const std::string profile_name = rule.request.handler_profile.value_or("Default");
  const std::vector<settings_records::ExtHandler>* map = &rules.ext_handler_map;
  for (const auto& profile : rules.ext_handler_profiles) {
    if (profile.name == profile_name) {
      map = &profile.ext_handler_map;
      break;
    }
  }
  for (const auto& entry : *map) {
    std::string_view e = entry.ext;
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    if (entry.handler == kAudioHandler && base::ascii_iequals(e, ext)) return true;
  }
  return false;
}

}  // namespace vandrelle::com::audio_store
