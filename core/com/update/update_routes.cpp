/*
 * Serves four update requests: report the status, stage a new version, hand the package to a
 * browser, and apply a staged version. Download fills the version's folder with the package, its
 * signed manifest and the unpacked files. Apply checks the saved package against that manifest
 * again, starts a script and arranges for this process to exit. Download and apply share one mutex
 * and turn a second request away instead of queueing it; a lock file covers the time in which the
 * script runs on without this process. finish_installed_updates later drops the backups of
 * versions marked as installed.
 */
#include "core/com/update/update_routes.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "core/com/update/apply_script.hpp"
#include "core/com/update/manifest.hpp"
#include "core/com/update/messages.hpp"
#include "core/com/update/package.hpp"
#include "core/com/update/version.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/platform/real_user.hpp"
#include "core/platform/session_launch.hpp"
#include "core/platform/shell_quote.hpp"
#include "core/records/handler_replies.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::update {

namespace fs = std::filesystem;

namespace {

// An apply lock older than this belongs to a script that can no longer be running (it waits at
// most about half a minute), e.g. one cut short by a power loss.
constexpr std::chrono::minutes kStaleApplyLock{10};

// One download or apply at a time: a second one would remove the folder the first is filling.
std::mutex& update_work_lock() {
  // A function-local static gives the download and apply handlers the same mutex. It reaches no
  // further than this process, which is why apply also takes a lock file.
  static std::mutex lock;
  return lock;
}

// Only the message goes into the outer text; the reason stays out of replies. fmt::runtime leaves
// the format unchecked until it runs, so an outer text that asks for more than this one argument
// would throw.
std::string with_reason(std::string_view outer, const UpdateError& inner) {
  return fmt::format(fmt::runtime(outer), inner.message);
}

void log_failure(const UpdateError& failure) {
  base::log(base::LogLevel::warning, "update",
            failure.reason.empty() ? failure.message : failure.message + " (" + failure.reason + ")");
}

void fail(http::HttpReply& reply, std::uint16_t status, std::string_view outer, const UpdateError& inner) {
  log_failure(inner);
  http::render_json_error(reply, status, with_reason(outer, inner));
}

// The verified manifest, or the error that stands in for it: a missing key refuses like a manifest
// that did not verify.
std::expected<Manifest, UpdateError> trusted_manifest(const UpdateRouteInputs& inputs) {
  // The key file is read for each request, so a changed key takes effect without a restart.
  auto key = load_signing_key(inputs.signing_key);
  if (!key) return std::unexpected(key.error());
  return fetch_update_manifest(inputs.service, *key);
}

bool newer_than_running(const std::string& version, const std::string& running) {
  // Texts that cannot be compared count as not newer, so such a version is never offered. Against
  // a running 2.38.0-rc1, version 2.38.0 is newer; against 2.38.0 itself it is not.
  const auto order = compare_version_texts(version, running);
  return order && *order == std::strong_ordering::greater;
}

bool folder_has_entries(const fs::path& folder) {
  std::error_code ec;
  // A missing folder has no entries. If an existing one cannot be read, is_empty answers false, so
  // the folder counts as filled and a backup in it is kept.
  return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
}

bool apply_lock_held(const fs::path& lock) {
  std::error_code ec;
  const auto written = fs::last_write_time(lock, ec);
  // A missing lock ends here as not held. One written three minutes ago is held; one of ten
  // minutes or more is not.
  if (ec) return false;
  return fs::file_time_type::clock::now() - written < kStaleApplyLock;
}

std::expected<void, UpdateError> save_text(const fs::path& path, std::string_view text) {
  if (auto written = base::write_file_atomic(path, text); !written)
    return std::unexpected(UpdateError{fmt::format(fmt::runtime(msg::kWritePackageFailed), path_text(path)),
                                       written.error().message()});
  return {};
}

// Steps 5 to 10 of the download: a fresh folder, the verified package, its manifest, the staging.
std::expected<void, UpdateError> stage_package(const UpdateRouteInputs& inputs, const UpdateContext& context,
                                               const Manifest& manifest, const std::string& digest) {
  // This comes first because the mkdir below makes a single level and needs the parent, already
  // narrowed to 0700.
  if (auto root = ensure_update_root(context); !root) return std::unexpected(root.error());
  const fs::path folder = update_folder(context, manifest.version);
  std::error_code ec;
  fs::remove_all(folder, ec);  // a link in its place goes as a link
  if (ec)
    return std::unexpected(
        UpdateError{fmt::format(fmt::runtime(msg::kCleanFailed), path_text(folder)), ec.message()});
  // Unlike create_directories, mkdir fails when something has appeared at the path since the
  // removal, so the folder is known to be new.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return std::unexpected(UpdateError{
        fmt::format(fmt::runtime(msg::kCreateStagingFailed), path_text(folder)), std::strerror(errno)});
  // The package gets its final name only after its digest has matched, so an interrupted transfer
  // never leaves a partial file under the name that the apply step reads.
  const fs::path partial = folder / "package.zip.part";
  auto received = download_update_package(context.package_url, inputs.service, partial);
  if (!received) return std::unexpected(received.error());
  if (*received != digest) {
    fs::remove(partial, ec);
    return std::unexpected(UpdateError{std::string(msg::kDigestMismatch), "received " + *received});
  }
  const fs::path package = folder / msg::kPackageFile;
  // Both names lie in the same folder, so this is a plain rename with no second copy of the
  // package.
  fs::rename(partial, package, ec);
  if (ec)
    return std::unexpected(
        UpdateError{fmt::format(fmt::runtime(msg::kWritePackageFailed), path_text(package)), ec.message()});
  // The apply step checks the package again against these signed bytes.
  if (auto saved = save_text(folder / msg::kManifestName, manifest.text); !saved) return saved;
  if (auto saved = save_text(folder / (std::string(msg::kManifestName) + std::string(msg::kSignatureSuffix)),
                             manifest.signature + "\n");
      !saved)
    return saved;
  const fs::path staging = folder / msg::kStagingFolder;
  fs::create_directories(staging, ec);
  if (ec)
    return std::unexpected(
        UpdateError{fmt::format(fmt::runtime(msg::kCreateStagingFailed), path_text(staging)), ec.message()});
  // Unpacking waits until the digest has matched, so no archive reaches the extractor that the
  // signed manifest does not name. A failure here leaves the folder behind; the next download of
  // this version clears it.
  if (auto unpacked = extract_update_package(package, staging); !unpacked) return unpacked;
  auto entries = list_staged_entries(staging);
  if (!entries) return std::unexpected(entries.error());
  // An archive without top-level entries would give the script nothing to install, so it already
  // fails here.
  if (entries->empty()) return std::unexpected(UpdateError{std::string(msg::kNoTopLevelEntries), {}});
  return {};
}

// The staged package still is what the signed manifest saved beside it names.
std::expected<void, UpdateError> verify_staged_package(const UpdateRouteInputs& inputs,
                                                       const UpdateContext& context, const fs::path& folder,
                                                       const std::string& version) {
  // The current key decides, not the one in use at download time: after a key change, a package
  // staged under the old key has to be downloaded again.
  auto key = load_signing_key(inputs.signing_key);
  if (!key) return std::unexpected(key.error());
  auto text = base::read_file(folder / msg::kManifestName);
  auto signature =
      base::read_file(folder / (std::string(msg::kManifestName) + std::string(msg::kSignatureSuffix)));
  if (!text || !signature)
    return std::unexpected(UpdateError{std::string(msg::kSignatureInvalid), "saved manifest missing"});
  auto manifest = read_signed_manifest(std::move(*text), std::move(*signature), *key);
  if (!manifest) return std::unexpected(manifest.error());
  // A valid signature does not tie a manifest to this folder. Without the comparison, a genuine
  // manifest for 2.37.0 placed in the folder of 2.38.0 would be applied as 2.38.0. The texts must
  // match exactly, so "v2.38.0" is not "2.38.0" here.
  if (manifest->version != version)
    return std::unexpected(
        UpdateError{std::string(msg::kManifestInvalid), "saved manifest names " + manifest->version});
  // The package name comes from the installation as it is now. If flavor or kind has changed since
  // the download, the saved package is measured against the other package's digest and refused.
  auto digest = package_digest(*manifest, context.package_name);
  if (!digest) return std::unexpected(digest.error());
  auto actual = sha256_file(folder / msg::kPackageFile);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != *digest) return std::unexpected(UpdateError{std::string(msg::kDigestMismatch), {}});
  return {};
}

// Another content type, malformed JSON, a missing version and a blank one all give nullopt, and
// the apply handler then takes the version from the service's manifest.
std::optional<std::string> body_version(const http::HttpRequest& request) {
  if (!http::has_json_content_type(request)) return std::nullopt;
  auto value = json::parse<json::RawValue>(http::json_body_text(request));
  if (!value) return std::nullopt;
  struct ApplyReqJson {
    std::optional<std::string> version;
  };
  json::Reader reader(value->text());
  ApplyReqJson body;
  if (!json::read_record(reader, "ApplyReqJson", {json::optional("version", body.version)}))
    return std::nullopt;
  if (!body.version) return std::nullopt;
  std::string_view trimmed = *body.version;
  // The cast is needed because std::isspace is undefined for negative char values, which bytes
  // outside ASCII can have.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  // The view points into `body`, which ends with this function, so the result has to be a copy.
  return std::string(trimmed);
}

void reply_status(http::HttpReply& reply, const UpdateRouteInputs& inputs, const UpdateContext& context,
                  const std::expected<Manifest, UpdateError>& manifest) {
  // Either remote_version or error is null, never both: a manifest fills the first, a failure the
  // second. The local fields are present in both cases.
  json::Writer w;
  w.begin_object();
  w.member("local_version", inputs.program_version);
  w.key("remote_version");
  manifest ? w.string(manifest->version) : w.null();
  w.member("update_available", manifest && newer_than_running(manifest->version, inputs.program_version));
  w.member("package_name", context.package_name);
  w.member("package_flavor", flavor_text(context.flavor));
  w.member("package_kind", kind_text(context.kind));
  w.member("package_url", context.package_url);
  w.key("error");
  manifest ? w.null() : w.string(manifest.error().message);
  w.end_object();
  http::reply_json(reply, std::move(w).take());
}

}  // namespace

// A manifest that cannot be had is logged and reported inside the normal reply instead of failing
// the request. No lock is taken, so the status can be asked for while a download is running.
http::Handler update_status_handler(UpdateRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    const UpdateContext update = update_package_name(inputs.service);
    const auto manifest = trusted_manifest(inputs);
    if (!manifest) log_failure(manifest.error());
    reply_status(context.reply, inputs, update, manifest);
  };
}

http::Handler update_download_handler(UpdateRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    auto& reply = context.reply;
    // Held until the handler returns, so for the whole transfer and unpacking. try_to_lock answers
    // a second request at once instead of keeping it waiting that long.
    std::unique_lock hold(update_work_lock(), std::try_to_lock);
    if (!hold.owns_lock()) return http::render_json_error(reply, 409, msg::kDownloadInProgress);
    const UpdateContext update = update_package_name(inputs.service);
    const auto manifest = trusted_manifest(inputs);
    if (!manifest) return fail(reply, 502, msg::kFetchManifestFailed, manifest.error());
    // An equal, older or unreadable version ends here, before anything on disk is touched.
    if (!newer_than_running(manifest->version, inputs.program_version))
      return http::render_bad_request(reply, msg::kAlreadyUpToDate);
    // Looked up before staging, so a manifest that does not list this package leaves an already
    // staged folder as it is.
    const auto digest = package_digest(*manifest, update.package_name);
    if (!digest) return fail(reply, 502, msg::kFetchManifestFailed, digest.error());
    const fs::path folder = update_folder(update, manifest->version);
    // The backup holds the program an earlier apply replaced, until the new one has run; removing
    // the folder now could lose the only way back.
    if (folder_has_entries(folder / msg::kBackupFolder))
      return http::render_json_error(
          reply, 409,
          fmt::format(fmt::runtime(msg::kBackupStillKept), path_text(folder / msg::kBackupFolder)));
    // stage_package removes the whole folder, which would take the lock and the staged files away
    // from a script that is still working with them.
    if (apply_lock_held(folder / msg::kApplyLockFile))
      return http::render_json_error(reply, 409, msg::kApplyInProgress);
    // Everything that goes wrong while staging answers 500, a failed transfer included; 502 stands
    // for a manifest that could not be used.
    if (auto staged = stage_package(inputs, update, *manifest, *digest); !staged)
      return fail(reply, 500, msg::kDownloadFailed, staged.error());
    json::Writer w;
    w.begin_object();
    w.member("status", msg::kDownloaded);
    w.member("version", manifest->version);
    w.member("package_name", update.package_name);
    w.member("package_flavor", flavor_text(update.flavor));
    w.member("package_kind", kind_text(update.kind));
    w.end_object();
    http::reply_json(reply, std::move(w).take());
  };
}

// Works without the update mutex, because it writes nothing to the update folder, and serves the
// package even when it is no newer than the running program.
http::Handler update_package_handler(UpdateRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    auto& reply = context.reply;
    const UpdateContext update = update_package_name(inputs.service);
    // The browser gets only a package that the signed manifest vouches for, like the apply step.
    const auto manifest = trusted_manifest(inputs);
    if (!manifest) return fail(reply, 502, msg::kFetchPackageFailed, manifest.error());
    const auto digest = package_digest(*manifest, update.package_name);
    if (!digest) return fail(reply, 502, msg::kFetchPackageFailed, digest.error());
    auto package = fetch_update_package(update.package_url, inputs.service);
    if (!package) return fail(reply, 502, msg::kFetchPackageFailed, package.error());
    // The package is held in memory and compared first, so no byte of a mismatching one is written
    // to the reply.
    if (package->sha256 != *digest)
      return fail(reply, 502, msg::kFetchPackageFailed, UpdateError{std::string(msg::kDigestMismatch), {}});
    reply.status = 200;
    reply.headers.set("content-type", "application/octet-stream");
    // The package name carries no version, so a cached copy could be an older release under the
    // same name.
    reply.headers.set("cache-control", "no-store");
    reply.headers.set("x-content-type-options", "nosniff");
    const std::string disposition = "attachment; filename=\"" + update.package_name + "\"";
    if (http::is_visible_ascii(disposition)) reply.headers.set("content-disposition", disposition);
    reply.write(package->bytes);
  };
}

http::Handler update_apply_handler(UpdateRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    auto& reply = context.reply;
    // The same mutex as the download handler's: apply must not read a folder that is being
    // refilled.
    std::unique_lock hold(update_work_lock(), std::try_to_lock);
    if (!hold.owns_lock()) return http::render_json_error(reply, 409, msg::kDownloadInProgress);
    const UpdateContext update = update_package_name(inputs.service);
    std::string version;
    if (auto given = body_version(context.request)) {
      // This text comes from the request and becomes part of a path, so "../x" has to stop here,
      // before update_folder joins it.
      if (!usable_as_folder_name(*given)) return http::render_bad_request(reply, msg::kNotDownloaded);
      version = *given;
    } else {
      const auto manifest = trusted_manifest(inputs);
      if (!manifest) return fail(reply, 502, msg::kFetchManifestFailed, manifest.error());
      version = manifest->version;
    }
    // Going back to an older program could reopen what the newer one fixed; that is a reinstall.
    if (const auto order = compare_version_texts(version, inputs.program_version);
        order && *order == std::strong_ordering::less)
      return http::render_bad_request(
          reply, fmt::format(fmt::runtime(msg::kOlderThanRunning), version, inputs.program_version));
    // An equal version gets this far, and so does one that could not be compared. Both still need
    // a staged folder whose signed manifest names exactly the same text.
    const fs::path folder = update_folder(update, version);
    const fs::path staging = folder / msg::kStagingFolder;
    std::error_code ec;
    if (!fs::is_directory(staging, ec)) return http::render_bad_request(reply, msg::kNotDownloaded);
    const auto staged = list_staged_entries(staging);
    if (!staged) return fail(reply, 500, msg::kInspectStagingFailed, staged.error());
    if (staged->empty()) return http::render_bad_request(reply, msg::kStagingEmpty);
    // The mutex is still held, so no download in this process can replace the folder between this
    // check and the start of the script.
    if (auto verified = verify_staged_package(inputs, update, folder, version); !verified)
      return fail(reply, 500, msg::kStagedPackageChanged, verified.error());
    const fs::path lock = folder / msg::kApplyLockFile;
    if (apply_lock_held(lock)) return http::render_json_error(reply, 409, msg::kApplyInProgress);
    // What is left at this point is absent or stale. If another process takes the lock after this
    // removal, O_EXCL makes the open below fail and the request gets 409.
    fs::remove(lock, ec);
    // The descriptor belongs to the if statement alone. The lock is the file itself, with its
    // modification time as its age, so closing the descriptor does not release it.
    if (base::UniqueFd taken(
            ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        !taken.valid())
      return http::render_json_error(reply, 409, msg::kApplyInProgress);
    // Every failure from here until the script has started must call this, or a retry would be
    // refused until the lock is ten minutes old. After a successful start the file stays, to cover
    // the script's run.
    const auto release_lock = [&lock] {
      std::error_code ignored;
      fs::remove(lock, ignored);
    };
    // Gathered while this process is still running, since the script is to work after it has
    // ended.
    ScriptInputs script_inputs{installation_processes(update), ::geteuid() == 0, restart_environment()};
    const auto text = build_update_script(update, version, *staged, script_inputs);
    // The comma operator releases the lock before the error is sent, so a client that retries at
    // once is not met by its own lock.
    if (!text) return release_lock(), fail(reply, 500, msg::kBuildScriptFailed, text.error());
    const fs::path script = folder / msg::kScriptFile;
    if (auto written = write_update_script(script, *text); !written)
      return release_lock(), fail(reply, 500, msg::kWriteScriptFailed, written.error());
    // From here on the script runs by itself, so nothing below removes the lock or reports a
    // failure.
    const auto started = spawn_update_script(script, update.install_root);
    if (!started) return release_lock(), fail(reply, 500, msg::kStartScriptFailed, started.error());
    // Running as root, the desktop program must come back under the real user's account. The
    // callback gets the script's process id so that the restart can wait for it to end.
    if (inputs.restart_desktop && script_inputs.elevated && update.flavor == PackageFlavor::desktop)
      inputs.restart_desktop(update, *started);
    reply.status = 200;
    reply.write(
        records::write_update_apply_response({.version = version, .package_name = update.package_name}));
    if (!reply.headers.get("content-type"))
      reply.headers.set("content-type", "application/json; charset=utf-8");
    // The reply leaves before the process ends: the exit waits on its own thread.
    std::thread([delay = inputs.exit_delay, exit_process = inputs.exit_process] {
      // The captures are copies, because the handler and its request may be gone when the delay is
      // over. With no exit callback set, the thread just ends and the process stays.
      std::this_thread::sleep_for(delay);
      if (exit_process) exit_process();
    }).detach();
  };
}

void finish_installed_updates(const fs::path& install_root) {
  std::error_code ec;
  // If the update folder does not exist, the constructor sets `ec` and the loop is never entered.
  // An error while advancing ends it as well.
  for (fs::directory_iterator it(install_root / msg::kUpdateFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path mark = it->path() / msg::kInstalledMark;
    std::error_code ignored;
    // symlink_status looks at the mark itself, so a link under that name does not count and the
    // backup stays.
    if (!fs::is_regular_file(fs::symlink_status(mark, ignored))) continue;
    // The backup goes before the mark. If the process stops in between, the mark is still there
    // and the next call finishes the work; in the other order the backup would remain and block
    // later downloads of that version.
    fs::remove_all(it->path() / msg::kBackupFolder, ignored);
    fs::remove(mark, ignored);
    base::log(base::LogLevel::info, "update",
              "Update installed; removed the previous program's backup in " +
                  path_text(it->path() / msg::kBackupFolder));
  }
}

void restart_desktop_as_real_user(const UpdateContext& context, pid_t script_pid) {
  const auto user = platform::resolve_real_user();
  // Without a known user other than root there is no restart, as the desktop program would
  // otherwise run as root.
  if (!user || user->uid == 0) return;
  // The shell command below polls the script's /proc entry once a second, at most 600 times.
  // Quoting keeps an install path with blanks or quotes a single shell word, and exec puts the
  // program in the shell's place.
  const fs::path program = context.kind == PackageKind::appimage ? context.install_root / "Vandrelle.AppImage"
                                                                 : context.install_root / "Vandrelle";
  // Bounded: the script ends within about half a minute; after ten the wait gives up.
  const std::string waiter = fmt::format(
      "n=0; while [ -d /proc/{} ] && [ $n -lt 600 ]; do sleep 1; n=$((n+1)); done; "
      "sleep 3; cd {} && exec {}",
      script_pid, platform::shell_single_quote(path_text(context.install_root)),
      platform::shell_single_quote(path_text(program)));
  platform::Command command("/bin/sh", {"-c", waiter});
  // The shell already runs with the user's ids and groups, so the program it turns into never
  // holds root's.
  command.identity = platform::Identity{platform::user_groups(user->name, user->gid), user->gid, user->uid};
  command.cwd = "/";
  command.in = command.out = command.err = platform::Stdio::null;
  platform::load_user_session_environment(command, *user);
  // launch_directory reads this variable first, so the new program finds the same install root. It
  // is set after the session environment has been loaded.
  command.set("VANDRELLE_LAUNCH_CWD", context.install_root.string());
  // The script is already running at this point, so a failure is only logged and the update itself
  // goes on.
  if (auto started = platform::spawn_detached(command); !started)
    base::log(base::LogLevel::warning, "update",
              "Could not arrange the desktop program's restart: " + started.error().message);
}

}  // namespace vandrelle::com::update
