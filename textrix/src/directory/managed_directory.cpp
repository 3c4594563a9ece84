/*
 * Keeps a persisted list of created files around a wrapped directory and deletes the listed files
 * that are no longer needed. A write goes through register_managed, which saves the enlarged list,
 * before the wrapped directory sees the file. Reads through open_slice and open_handle check the
 * footer and cut it off, while most other calls are plainly forwarded. Copies made by clone_boxed
 * point to one Shared, so its mutex orders list changes across them. collect_garbage picks
 * candidates under the locks, deletes them, and only then saves the shortened list.
 */
#include "textrix/src/directory/managed_directory.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/log.hpp"
#include "textrix/src/directory/footer.hpp"
#include "textrix/src/directory/json_lite.hpp"

namespace textrix {

// Held through a shared_ptr, so const methods can change the set and a clone sees a registration
// at once.
struct ManagedDirectory::Shared {
  mutable std::shared_mutex mu;
  std::set<Path> managed_paths;  // GUARDED_BY(mu); the in-memory image of ".managed.json"
};

namespace {

constexpr std::string_view kLogTarget = "textrix::directory::managed_directory";

// Looks at the first character of the whole path: ".meta.lock" matches, "sub/.x" and an empty path
// do not.
bool starts_with_dot(const Path& p) { return !p.native().empty() && p.native()[0] == '.'; }

// The span borrows from `s`, which must outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Takes no lock itself. The bytes are built in full before anything is written, so a path that
// cannot be encoded leaves the list on disk as it was.
std::expected<void, IoError> save_managed_list(const Directory& dir, const std::set<Path>& paths) {
  auto bytes = managed_list_bytes(paths);
  if (!bytes) return std::unexpected(bytes.error());
  return dir.write_atomic(Path(kManagedFileName), as_bytes(*bytes));
}

// The set is ordered and free of duplicates, so equal sets give equal bytes. An empty set becomes
// [] and a newline.
std::expected<std::string, IoError> managed_list_bytes(const std::set<Path>& paths) {
  std::string out = "[";
  bool first = true;
  for (const Path& p : paths) {
    // JSON text has to be UTF-8, while a POSIX file name may hold other bytes. One bad name fails
    // the whole list; leaving it out silently would hide that file from garbage collection.
    if (!is_valid_utf8(p.native())) {
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
    if (!first) out += ',';
    first = false;
    json_lite::append_quoted(out, p.native());
  }
  out += "]\n";
  return out;
}

// An empty array is a valid empty list, but empty content is an error because the parser wants
// exactly one value. Line and column in a message refer to the converted `text`, not to the raw
// bytes.
TextrixResult<std::set<Path>> parse_managed_list(std::string_view content) {
  const std::string text = utf8_lossy(content);
  auto corrupt = [](const json_lite::Error& e) {
    return TextrixError::corruption(fmt::format("Managed file cannot be deserialized: {}. ", e.debug()),
                                    Path(kManagedFileName));
  };
  auto doc = json_lite::parse(text);
  if (!doc) return fail(corrupt(doc.error()));
  if (doc->type != json_lite::Value::Type::Array)
    return fail(corrupt(json_lite::invalid_type(*doc, "a sequence")));
  std::set<Path> out;
  // One wrong item rejects the whole list: for ["a",1] the error is placed at the end of the 1.
  // Repeated names collapse in the set.
  for (const auto& item : doc->items) {
    if (item.type != json_lite::Value::Type::String)
      return fail(corrupt(json_lite::invalid_type(item, "a string")));
    out.insert(Path(item.text));
  }
  return out;
}

TextrixResult<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto shared = std::make_shared<Shared>();
  auto content = directory->read_atomic(Path(kManagedFileName));
  if (content) {
    auto paths =
        parse_managed_list(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    if (!paths) return fail(paths.error());
    shared->managed_paths = *std::move(paths);
  } else {
    const OpenReadError& e = content.error();
    // Only a missing file counts as an empty list. Treating another failure that way would let the
    // next registration overwrite a list that does exist.
    switch (e.variant) {
      case OpenReadError::Variant::FileDoesNotExist:
        break;  // a fresh folder: empty list, nothing written
      case OpenReadError::Variant::IoError:
        return fail(TextrixError::open_read(e));
      case OpenReadError::Variant::IncompatibleIndex:
        return fail(TextrixError::incompatible_index(e.incompatibility));
    }
  }
  return ManagedDirectory(std::move(directory), std::move(shared));
}

std::expected<void, IoError> ManagedDirectory::register_managed(const Path& path) const {
  if (starts_with_dot(path)) return {};
  // Held to the end: registrations and saves happen one at a time, in order.
  std::unique_lock lock(shared_->mu);
  // insert reports false for a known path, so writing the same file again costs no save of the
  // list.
  if (!shared_->managed_paths.insert(path).second) return {};
  if (auto r = save_managed_list(*directory_, shared_->managed_paths); !r) return r;
  // Size 1 means this call added the first entry, which can also happen after collection has
  // emptied the list.
  if (shared_->managed_paths.size() == 1) return directory_->sync_dir();
  return {};
}

std::set<Path> ManagedDirectory::managed_paths() const {
  std::shared_lock lock(shared_->mu);
  return shared_->managed_paths;
}

TextrixResult<GarbageCollectionResult> ManagedDirectory::collect_garbage(
    const std::function<std::set<Path>()>& living_files) const {
  log_line(LogLevel::debug, kLogTarget, "Garbage collect");
  GarbageCollectionResult result;
  std::vector<Path> candidates;
  {
    // A shared lock is enough because the set is only read here, yet it holds off registrations
    // until the candidates are chosen. `living_files` runs on this thread under both locks, so it
    // must not call anything that locks the list again, such as managed_paths or create_writer.
    std::shared_lock list_lock(shared_->mu);
    auto meta_lock = directory_->take_lock(meta_lock_spec());
    if (!meta_lock) {
      log_line(LogLevel::error, kLogTarget, "Failed to acquire lock for GC");
      return fail(TextrixError::lock_failure(meta_lock.error()));
    }
    const std::set<Path> living = living_files();
    for (const Path& p : shared_->managed_paths) {
      if (living.contains(p)) continue;
      // The list is read from disk and could have been edited by anyone: only plain names in
      // this folder are ever deleted.
      if (!is_plain_file_name(p)) {
        log_line(LogLevel::error, kLogTarget,
                 fmt::format("Refusing to delete {}: not a plain file name in the index directory",
                             path_debug(p)));
        result.refused_files.push_back(p);
        continue;
      }
      candidates.push_back(p);
    }
  }
  // Both locks are released by now; the loop works on its own copy of the names and goes on after
  // a failure. With a list of {a, b, c}, living {a} and a failing delete of c, only b leaves the
  // list and {a, c} is saved.
  for (const Path& p : candidates) {
    auto r = directory_->delete_file(p);
    if (r) {
      log_line(LogLevel::debug, kLogTarget, fmt::format("Deleted {}", path_debug(p)));
      result.deleted_files.push_back(p);
    } else if (r.error().variant == DeleteFailure::Variant::FileDoesNotExist) {
      // Counting a missing file as deleted is what removes its name from the list.
      result.deleted_files.push_back(p);
    } else {
      log_line(LogLevel::error, kLogTarget, fmt::format("Failed to delete {}", path_debug(p)));
      result.failed_to_delete_files.push_back(p);
    }
  }
  // The folder sync comes before the save so that the removals are durable before the names are
  // forgotten. After a crash in between, the list on disk still names the files, and a later run
  // finds them missing and drops them.
  if (!result.deleted_files.empty()) {
    std::unique_lock lock(shared_->mu);
    for (const Path& p : result.deleted_files) shared_->managed_paths.erase(p);
    if (auto r = directory_->sync_dir(); !r) return fail(TextrixError::io(r.error()));
    if (auto r = save_managed_list(*directory_, shared_->managed_paths); !r)
      return fail(TextrixError::io(r.error()));
  }
  return result;
}

const Directory& ManagedDirectory::wrapped() const { return *directory_; }

std::unique_ptr<Directory> ManagedDirectory::clone_boxed() const {
  // The constructor is private and so out of reach for make_unique.
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->clone_boxed(), shared_));
}

std::string ManagedDirectory::debug() const {
  std::string list;
  for (const Path& p : managed_paths()) {
    if (!list.empty()) list += ", ";
    list += path_debug(p);
  }
  // In fmt a doubled brace prints a single one, so {{{}}} is a literal pair of braces around the
  // joined list.
  return fmt::format(
      "ManagedDirectory {{ directory: {}, meta_informations: MetaInformation {{ managed_paths: {{{}}} }} }}",
      directory_->debug(), list);
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_slice(const Path& path) const {
  auto whole = directory_->open_slice(path);
  if (!whole) return std::unexpected(whole.error());
  // The body is handed out only after the footer has been split off and its version accepted.
  auto split = split_footer(*whole);
  if (!split) return std::unexpected(OpenReadError::io(split.error(), path));
  if (auto v = check_footer_version(split->first); !v)
    return std::unexpected(OpenReadError::incompatible_index(v.error()));
  return std::move(split->second);
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::open_handle(
    const Path& path) const {
  auto body = open_slice(path);
  if (!body) return std::unexpected(body.error());
  // The handle serves exactly the body: a slice of the underlying map, nothing copied.
  auto bytes = body->read_bytes();
  if (!bytes) return std::unexpected(OpenReadError::io(bytes.error(), path));
  return make_bytes_handle(*std::move(bytes));
}

std::expected<void, DeleteFailure> ManagedDirectory::delete_file(const Path& path) const {
  return directory_->delete_file(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::exists(const Path& path) const {
  return directory_->exists(path);
}

std::expected<DirectoryWriter, OpenWriteError> ManagedDirectory::create_writer(const Path& path) const {
  // If creating the file fails after this, the name merely stays listed. The reverse order could
  // leave a file on disk that no list names.
  if (auto r = register_managed(path); !r) return std::unexpected(OpenWriteError::io(r.error(), path));
  auto writer = directory_->create_writer(path);
  if (!writer) return std::unexpected(writer.error());
  // Nothing has been written yet, so the buffer is empty and the inner writer can be re-wrapped.
  return DirectoryWriter(std::make_unique<FooterWriter>(writer->into_inner()));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::read_atomic(
    const Path& path) const {
  return directory_->read_atomic(path);
}

std::expected<void, IoError> ManagedDirectory::write_atomic(const Path& path,
                                                            std::span<const std::uint8_t> data) const {
  // Saving the list calls write_atomic of the wrapped directory, not this one, so registration
  // does not recurse.
  if (auto r = register_managed(path); !r) return r;
  return directory_->write_atomic(path, data);
}

std::expected<void, IoError> ManagedDirectory::sync_dir() const { return directory_->sync_dir(); }

std::expected<HeldLock, LockAcquireError> ManagedDirectory::take_lock(const LockSpec& lock_spec) const {
  return directory_->take_lock(lock_spec);
}

TextrixResult<WatchRegistration> ManagedDirectory::watch_meta(MetaCallback callback) const {
  return directory_->watch_meta(std::move(callback));
}

}  // namespace textrix
