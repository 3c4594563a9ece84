#include "core/settings_records/bundle_import.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"

namespace vandrelle::settings_records {

namespace {

namespace paths = settings::work_paths;

constexpr std::string_view kBackupsFolder = "backups";
constexpr std::string_view kBundleBackupsFolder = "settings_bundle";
// Enough for any burst of imports within one millisecond; the loop ends even if the folder is full.
constexpr int kMaxStampCounter = 1000;

std::string join_paths(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string with_restore_note(std::string message, const std::vector<std::string>& not_restored) {
  if (not_restored.empty()) return message;
  return message + std::string(msg::kNotRestored) + join_paths(not_restored) + ")";
}

// One import at a time: a second import's restore could otherwise undo the first one's writes, and
// both would back up a mix of old and new files.
std::mutex& import_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

const std::vector<std::string_view>& bundle_settings_files() {
  static const std::vector<std::string_view> files = {
      paths::kConfigPath, paths::kShareConfigPath,   paths::kSyncConfigPath,   paths::kLlmConfigPath,
      paths::kRulesPath,  paths::kRemoteServersPath, paths::kRemoteMountsPath, paths::kSearchAnnotationsPath,
  };
  return files;
}

std::expected<std::vector<SettingsFileSnapshot>, Error> snapshot_settings_files(
    const std::filesystem::path& root) {
  std::vector<SettingsFileSnapshot> snapshot;
  for (const std::string_view relative : bundle_settings_files()) {
    const std::filesystem::path path = root / relative;
    SettingsFileSnapshot entry;
    entry.path = std::string(relative);
    detail::ReadOutcome file = detail::read_settings_file(path);
    if (file.state == detail::ReadState::kUnreadable) return std::unexpected(Error::read(file.cause));
    if (file.state == detail::ReadState::kRead) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        return std::unexpected(Error::read(path.string(), std::strerror(err)));
      }
      entry.existed = true;
      entry.contents = std::move(file.text);
      entry.mode = st.st_mode & 07777;
    }
    snapshot.push_back(std::move(entry));
  }
  return snapshot;
}

RuntimeSettingsSnapshot snapshot_runtime_settings(const SettingsStates& states) {
  RuntimeSettingsSnapshot snapshot;
  snapshot.llm_config = states.llm_config->snapshot();
  snapshot.content_rules = states.content_rules->snapshot();
  snapshot.remote_servers = states.remote_servers->snapshot();
  snapshot.remote_mounts = states.remote_mounts->snapshot();
  snapshot.remote_tokens = states.remote_tokens->snapshot();
  return snapshot;
}

void restore_runtime_settings(const SettingsStates& states, const RuntimeSettingsSnapshot& snapshot) {
  states.llm_config->replace(snapshot.llm_config);
  states.content_rules->replace(snapshot.content_rules);
  states.remote_servers->replace(snapshot.remote_servers);
  states.remote_mounts->replace(snapshot.remote_mounts);
  states.remote_tokens->replace(snapshot.remote_tokens);
}

std::expected<std::filesystem::path, Error> create_settings_backup_dir(
    const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  const std::filesystem::path parent = root / kBackupsFolder / kBundleBackupsFolder;
  // The copies hold the settings' secrets: their folders are the owner's alone.
  if (auto made = base::make_private_folders(parent); !made) {
    const int err = made.error().errno_value();
    if (err == ENOSPC || err == EDQUOT)
      return std::unexpected(Error::no_space(parent.string(), std::strerror(err)));
    return std::unexpected(Error::write(parent.string(), std::strerror(err)));
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string base = fmt::format("{}-{:03}", stamp, millis);
  // mkdir of the leaf either creates a folder no other import has or fails with EEXIST, so the
  // choice is race-free without a lock.
  for (int n = 1; n <= kMaxStampCounter; ++n) {
    const std::filesystem::path dir = parent / (n == 1 ? base : fmt::format("{}-{}", base, n));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (const int err = errno; err == ENOSPC || err == EDQUOT) {
      return std::unexpected(Error::no_space(dir.string(), std::strerror(err)));
    } else if (err != EEXIST) {
      return std::unexpected(Error::write(dir.string(), std::strerror(err)));
    }
  }
  return std::unexpected(Error::write((parent / base).string(), std::strerror(EEXIST)));
}

std::expected<void, Error> write_settings_backup(const std::filesystem::path& dir,
                                                 const std::vector<SettingsFileSnapshot>& snapshot) {
  for (const SettingsFileSnapshot& entry : snapshot) {
    if (!entry.existed) continue;
    // The copies hold the same secrets as the settings files: owner-only, whatever the mask.
    const base::AtomicWriteOptions options{.new_file_mode = 0600, .force_mode = 0600};
    auto written =
        base::write_file_atomic(dir / std::filesystem::path(entry.path).filename(), entry.contents, options);
    if (!written) {
      const int err = written.error().errno_value();
      if (err == ENOSPC || err == EDQUOT) return std::unexpected(Error::no_space(written.error().message()));
      return std::unexpected(Error::write(written.error().message()));
    }
  }
  return {};
}

std::vector<std::string> restore_settings_files(const std::filesystem::path& root,
                                                const std::vector<SettingsFileSnapshot>& snapshot) {
  std::vector<std::string> not_restored;
  for (const SettingsFileSnapshot& entry : snapshot) {
    const std::filesystem::path path = root / entry.path;
    if (entry.existed) {
      // The files that hold secrets to be sent on never come back wider than owner-only, whatever
      // they were before; every other file gets its own bits back.
      const bool secret = entry.path == paths::kConfigPath || entry.path == paths::kLlmConfigPath ||
                          entry.path == paths::kRemoteServersPath;
      const mode_t mode = secret ? (entry.mode & 0700) : entry.mode;
      const base::AtomicWriteOptions options{
          .new_file_mode = mode, .force_mode = mode, .create_parents = true};
      if (!base::write_file_atomic(path, entry.contents, options)) not_restored.push_back(entry.path);
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) not_restored.push_back(entry.path);
  }
  return not_restored;
}

std::expected<records::SettingsBundleImportRes, ImportFailure> import_backend_bundle(
    const SettingsBackendBundle& bundle, const SettingsHome& home,
    const AnnotationRebuild& rebuild_annotations) {
  std::lock_guard lock(import_lock());
  auto files = snapshot_settings_files(home.root);
  if (!files)
    return std::unexpected(
        ImportFailure{std::string(msg::kFailedToReadSettings) + files.error().to_string()});
  const RuntimeSettingsSnapshot runtime = snapshot_runtime_settings(home.states);
  auto dir = create_settings_backup_dir(home.root);
  if (!dir)
    return std::unexpected(ImportFailure{std::string(msg::kFailedToCreateBackupDir) + dir.error().to_string(),
                                         dir.error().is_no_space()});
  if (auto backup = write_settings_backup(*dir, *files); !backup)
    return std::unexpected(ImportFailure{std::string(msg::kFailedToWriteBackup) + backup.error().to_string(),
                                         backup.error().is_no_space()});

  const auto undo = [&](std::string_view prefix, const Error& cause) {
    const std::vector<std::string> not_restored = restore_settings_files(home.root, *files);
    restore_runtime_settings(home.states, runtime);
    return std::unexpected(ImportFailure{
        with_restore_note(std::string(prefix) + cause.to_string(), not_restored), cause.is_no_space()});
  };
  auto applied = apply_backend_bundle(bundle, home);
  if (!applied) return undo(msg::kFailedToImportBundle, applied.error());
  if (rebuild_annotations) {
    if (auto rebuilt = rebuild_annotations(); !rebuilt)
      return undo(msg::kFailedToRebuildAnnotations, rebuilt.error());
  }
  records::SettingsBundleImportRes reply;
  reply.success = true;
  reply.restart_required = true;
  reply.rules_reindex_required = true;
  reply.warnings = std::move(applied->warnings);
  reply.applied_modules = std::move(applied->applied_modules);
  return reply;
}

}  // namespace vandrelle::settings_records
