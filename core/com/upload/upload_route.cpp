/*
 * Stores the folders and files of an upload form below an existing target folder and answers with
 * one JSON result per item. The handler opens the target once, and later steps work relative to
 * that descriptor. While the form is read, file parts are streamed into temporary files in the
 * target and folder names are only collected. Once the whole form is accepted, folders are made
 * first and files then move to their final names, both through walk. StagedCleanup removes each
 * temporary file that did not move, whichever way the request ends.
 */
#include "core/com/upload/upload_route.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/thread_random.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/multipart.hpp"
#include "core/http/request_paths.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/fs_identity.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::upload {

namespace {

using base::UniqueFd;

// Bounds one `dirs` value of a multipart form, which is gathered in memory; file parts go straight
// to disk and are not bound by it.
constexpr std::size_t kMaxFieldBytes = 64u << 10;
constexpr std::size_t kMaxUrlencodedBytes = 2u << 20;

// `status` is "success", "skipped" or "failed", and `error` is set only with "failed".
struct ItemResult {
  std::string relative_path;
  std::string target_path;
  std::string status;
  std::optional<std::string> error;
};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void json_error(http::HttpReply& reply, std::uint16_t status, std::string_view message) {
  http::refuse(reply, http::Refusal{http::RefusalStyle::json_error, message}, status);
}

// "a/b/c" gives three names and "a/" only one, while "a//b" keeps an empty name in the middle.
// Empty input gives no names at all, so a caller that takes the last one must refuse an empty path
// first.
std::vector<std::string> split_components(std::string_view relative) {
  std::vector<std::string> out;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    out.emplace_back(relative.substr(0, slash));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

// One step below `dir`: a folder, never through a symbolic link and never out of `dir`.
std::expected<UniqueFd, int> open_step(int dir, const std::string& name) {
  // Zeroed as a whole because openat2 refuses a non-zero mode when nothing is created.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN means that a concurrent rename or mount kept the kernel from proving that the step
  // stays beneath `dir`, so the same step is asked again.
  do fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EAGAIN);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(static_cast<int>(fd));
}

// The folder `components` below the target; with `create`, missing levels are made (0777 less the
// creation mask) on the way. Answers the folder and whether its last level was made here.
struct Walked {
  UniqueFd fd;
  bool created_last = false;
};
// Every level is checked before anything is made in it: below a target that holds the daemon's
// working folder, a name may lead into it.
std::expected<Walked, int> walk(int target, const std::vector<std::string>& components, bool create,
                                const platform::WorkFolder& work_folder) {
  // Starts from a duplicate, so the caller owns the returned descriptor even when `components` is
  // empty, and the target's own descriptor stays open.
  Walked walked{UniqueFd(::fcntl(target, F_DUPFD_CLOEXEC, 0)), false};
  if (!walked.fd) return std::unexpected(errno);
  for (const std::string& name : components) {
    if (work_folder.holds_fd(walked.fd.get())) return std::unexpected(EACCES);
    bool made = false;
    if (create) {
      // An existing name is accepted here whatever it is; open_step then decides, and a file or a
      // link in that place ends the walk with its errno.
      if (::mkdirat(walked.fd.get(), name.c_str(), 0777) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return std::unexpected(errno);
      }
    }
    auto next = open_step(walked.fd.get(), name);
    if (!next) return std::unexpected(next.error());
    walked.fd = std::move(*next);
    // Overwritten at each level, so only the last one counts: for "a/b" with "a" already there, it
    // ends up true if "b" was made here.
    walked.created_last = made;
  }
  // The loop tests a folder before stepping down from it, so the last one opened still needs its
  // own test.
  if (work_folder.holds_fd(walked.fd.get())) return std::unexpected(EACCES);
  return walked;
}

bool exists_below(int target, const std::vector<std::string>& components,
                  const platform::WorkFolder& work_folder) {
  // No components means the target itself, which exists.
  if (components.empty()) return true;
  const std::vector<std::string> parents(components.begin(), components.end() - 1);
  auto parent = walk(target, parents, false, work_folder);
  if (!parent) return false;  // the store step reports a link or a file on the way
  struct stat st {};
  // The last name is not followed, so a link counts as an existing item even when it points
  // nowhere.
  return ::fstatat(parent->fd.get(), components.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives the path shown in the reply; the items themselves are reached through descriptors, not
// through this text.
std::string joined_target(const std::string& target, const std::string& relative) {
  return http::utf8_lossy(target.ends_with('/') ? target + relative : target + "/" + relative);
}

mode_t file_mode() {
  // The creation mask is process-wide; reading it means setting it, so it is read once.
  static const mode_t mask = [] {
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  // A mask of 022 gives 0644.
  return 0666 & ~mask;
}

// A file part stored beside the target while the form is read.
struct StagedFile {
  std::string name;  // as sent, trimmed ("upload.bin" when none)
  // Emptied by store_file once the rename has taken the file, which tells StagedCleanup that
  // nothing is left under this name.
  std::string temp;  // its temporary name in the target folder
};

// The counter keeps names apart within the process and the random part keeps them apart between
// processes. Should two still clash, O_EXCL in read_multipart makes the open fail instead of
// sharing a file.
std::string temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".vandrelle-upload-{:x}-{:x}.part", base::thread_random()(), counter.fetch_add(1));
}

struct FormContents {
  std::vector<std::string> dirs;
  std::vector<StagedFile> files;
};

// Covers a form refused midway, items that were skipped or failed, and files that were copied
// instead of renamed. It holds a bare descriptor and a reference, so the target and the form must
// outlive it; the handler declares it after both, and after `identity`, so the removal runs before
// any of them is destroyed.
class StagedCleanup {
 public:
  StagedCleanup(int dir, FormContents& form) : dir_(dir), form_(form) {}
  ~StagedCleanup() {
    for (const StagedFile& file : form_.files)
      if (!file.temp.empty()) ::unlinkat(dir_, file.temp.c_str(), 0);
  }

 private:
  int dir_;
  FormContents& form_;
};

// Writes all of `bytes`; 0 or the errno (a write that takes nothing means the disk is full).
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Why a form could not be read: the reader's text, and the errno when a write of it failed.
struct FormError {
  std::string text;
  // Stays 0 when the failure did not come from opening or writing a staged file; the handler picks
  // the 507 answer by it.
  int write_errno = 0;
};

// Fills `form` part by part until the reader has no further part. On an error `form` keeps what
// was staged so far, and the caller's StagedCleanup removes it.
std::expected<void, FormError> read_multipart(http::RequestBodySource source, std::string boundary,
                                              int target, FormContents& form, std::size_t max_items) {
  http::MultipartReader reader(std::move(source), std::move(boundary));
  for (;;) {
    auto part = reader.next_part();
    if (!part) return std::unexpected(FormError{part.error().message});
    if (!*part) return {};
    if ((*part)->name == "dirs") {
      std::string value;
      auto read =
          reader.read_content([&](std::string_view piece) -> std::expected<void, http::MultipartError> {
            // Tested before the piece is added, so the value never grows past the limit: 65000
            // bytes held and a piece of 1000 make 66000, which is over 65536.
            if (value.size() + piece.size() > kMaxFieldBytes) return http::sink_refusal("field too large");
            value += piece;
            return {};
          });
      if (!read) return std::unexpected(FormError{read.error().message});
      form.dirs.push_back(std::move(value));
    } else if ((*part)->name == "files") {
      // The view must not outlive the name it looks into: value_or makes a temporary.
      const std::string filename = (*part)->filename.value_or("");
      const std::string_view sent = http::trim_unicode(filename);
      StagedFile staged{sent.empty() ? std::string("upload.bin") : std::string(sent), temp_name()};
      // Staging in the target folder lets the final step be a plain rename in the usual case. Mode
      // 0600 keeps other users out of the file until it is complete.
      const int fd =
          ::openat(target, staged.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return std::unexpected(FormError{os_error(errno), errno});
      const UniqueFd file(fd);
      // Recorded after the open, so that cleanup never removes a name that was not created here,
      // and before the content is read, so that a transfer broken off midway is still cleaned up.
      form.files.push_back(staged);
      int write_errno = 0;
      auto read =
          reader.read_content([&](std::string_view piece) -> std::expected<void, http::MultipartError> {
            // Kept outside the callback because the refusal is given only the text, while the
            // handler needs the number.
            write_errno = write_all(fd, piece);
            if (write_errno != 0) return http::sink_refusal(os_error(write_errno));
            return {};
          });
      if (!read) return std::unexpected(FormError{read.error().message, write_errno});
      // fchmod does not apply the creation mask by itself, so file_mode has already taken it off.
      if (::fchmod(fd, file_mode()) != 0) return std::unexpected(FormError{os_error(errno)});
    } else {
      continue;  // other fields are skipped with the next part
    }
    // With a limit of 10000 the 10001st item ends the form. Fields of other names never get here
    // and do not count.
    if (form.dirs.size() + form.files.size() > max_items)
      return std::unexpected(FormError{std::string("too many items")});
  }
}

// Without a source the body is already in memory and is returned as it is; the size limit applies
// to a streamed body, where a read of 0 bytes marks the end.
std::expected<std::string, http::BodyError> read_whole(const http::HttpRequest& request) {
  if (!request.body_source) return request.body;
  std::string body;
  char chunk[65536];
  for (;;) {
    auto got = request.body_source(chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    if (body.size() + *got > kMaxUrlencodedBytes)
      return http::body_failure(http::BodyError::Kind::too_large, "form too large");
    body.append(chunk, *got);
  }
}

ItemResult make_folder(int target, const std::string& target_text, const std::string& value,
                       const platform::WorkFolder& work_folder) {
  const std::string trimmed(http::trim_unicode(value));
  const std::string relative = http::sanitize_relative_upload_path(trimmed);
  // A form value can carry a NUL byte, and the system calls would end the name there: "a", NUL,
  // "b" would make a folder "a".
  if (relative.empty() || relative.find('\0') != std::string::npos)
    return {trimmed, "", "failed", "Invalid relative path"};
  ItemResult result{relative, joined_target(target_text, relative), "success", std::nullopt};
  const auto components = split_components(relative);
  // Whatever has the name counts, so a file in the place of the wanted folder also gives
  // "skipped".
  if (exists_below(target, components, work_folder)) {
    result.status = "skipped";
    return result;
  }
  auto made = walk(target, components, true, work_folder);
  if (!made) {
    result.status = "failed";
    result.error = "Failed to create folder: " + os_error(made.error());
  } else if (!made->created_last) {
    result.status = "skipped";  // another request made it in the meantime
  }
  return result;
}

// O_EXCL makes a taken name fail with EEXIST, which store_file reports as "skipped", just as it
// does for the rename.
std::expected<void, int> copy_into(int from_dir, const std::string& from, int dir, const std::string& leaf) {
  const UniqueFd in(::openat(from_dir, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(errno);
  const UniqueFd out(
      ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode()));
  if (!out) return std::unexpected(errno);
  for (;;) {
    // With null offsets both descriptors move their own positions, so each round goes on where the
    // last one ended. One round asks for at most 1 GiB, and 0 means the end of the source.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1u << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return {};
  }
}

ItemResult store_file(int target, const std::string& target_text, StagedFile& staged,
                      const platform::WorkFolder& work_folder) {
  const std::string relative = http::sanitize_relative_upload_path(staged.name);
  if (relative.empty() || relative.find('\0') != std::string::npos)
    return {staged.name, "", "failed", "Invalid relative path"};
  ItemResult result{relative, joined_target(target_text, relative), "success", std::nullopt};
  auto components = split_components(relative);
  if (exists_below(target, components, work_folder)) {
    result.status = "skipped";
    return result;
  }
  // Only the parents are walked and made: "a/b/c.txt" leaves "a" and "b" in `components` and
  // "c.txt" as the leaf. The empty path was refused above, so a last name exists.
  const std::string leaf = components.back();
  components.pop_back();
  auto parent = walk(target, components, true, work_folder);
  if (!parent) {
    result.status = "failed";
    result.error = "Failed to create folder: " + os_error(parent.error());
    return result;
  }
  // The name is taken atomically: an item that appeared since the test is never replaced.
  if (::renameat2(target, staged.temp.c_str(), parent->fd.get(), leaf.c_str(), RENAME_NOREPLACE) == 0) {
    staged.temp.clear();
    return result;
  }
  int err = errno;
  // A folder below the target can be the mount point of another file system, which a rename cannot
  // cross. The staged file is then copied and keeps its `temp` name, so StagedCleanup removes the
  // original.
  if (err == EXDEV) {
    auto copied = copy_into(target, staged.temp, parent->fd.get(), leaf);
    err = copied ? 0 : copied.error();
  }
  if (err == EEXIST) {
    result.status = "skipped";
  } else if (err != 0) {
    result.status = "failed";
    result.error = "Failed to save file: " + os_error(err);
  }
  return result;
}

std::string reply_text(const std::vector<ItemResult>& results) {
  json::Writer w;
  w.begin_object();
  w.key("results");
  w.begin_array();
  for (const ItemResult& item : results) {
    w.begin_object();
    w.member("error", item.error);
    w.member("relative_path", item.relative_path);
    w.member("status", item.status);
    w.member("target_path", item.target_path);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

}  // namespace

http::Handler upload_handler(UploadOptions options) {
  return [options = std::move(options)](http::RequestContext& context) {
    const std::string param(context.params.get("path").value_or(""));
    std::string decoded = http::percent_decode(param);
    // A path that does not decode to valid UTF-8 is used as it was sent: "%FF" stays those three
    // characters.
    const std::string target_text =
        http::windows_path_separators(base::is_valid_utf8(decoded) ? decoded : param);
    if (target_text.empty()) return json_error(context.reply, 400, "Path is empty");
    // Declared outside the test so that it lasts until the handler returns; it is entered before
    // the target is opened, so the open and every later step run under it.
    std::optional<platform::FsIdentity> identity;
    if (auto user = platform::FsIdentity::file_route_user(); user && *user) {
      auto entered = platform::FsIdentity::enter(**user);
      if (!entered) return json_error(context.reply, 403, "Access denied");
      identity.emplace(std::move(*entered));
    }
    const UniqueFd target(::open(target_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target) return json_error(context.reply, 400, "Path is not a directory");
    // Asked by name and by open folder, since a link can lead to the same folder under another
    // name.
    if (options.work_folder.holds(target_text) || options.work_folder.holds_fd(target.get()))
      return json_error(context.reply, 403, "Access denied");

    FormContents form;
    StagedCleanup cleanup(target.get(), form);
    const std::string content_type(context.request.headers.get("content-type").value_or(""));
    if (auto boundary = http::multipart_boundary(content_type)) {
      http::RequestBodySource source = context.request.body_source
                                           ? context.request.body_source
                                           : http::string_body_source(context.request.body);
      if (auto read =
              read_multipart(std::move(source), std::move(*boundary), target.get(), form, options.max_items);
          !read) {
        if (http::is_no_space_errno(read.error().write_errno))
          return json_error(context.reply, http::kNoSpaceStatus, http::kNoSpaceLeftText);
        return json_error(context.reply, 400, "Invalid multipart form");
      }
    } else if (const auto media = http::parse_media_type(content_type);
               media && media->text.starts_with("application/x-www-form-urlencoded")) {
      auto body = read_whole(context.request);
      if (!body) return json_error(context.reply, 400, "Invalid multipart form");
      // A form of this type can only ask for folders; its other fields are dropped and do not
      // count as items.
      for (auto& [name, value] : http::parse_form_urlencoded(*body))
        if (name == "dirs") form.dirs.push_back(std::move(value));
      if (form.dirs.size() > options.max_items)
        return json_error(context.reply, 400, "Invalid multipart form");
    } else {
      return json_error(context.reply, 400, "Invalid multipart form");
    }
    if (form.dirs.empty() && form.files.empty()) return json_error(context.reply, 400, "No files provided");

    std::vector<ItemResult> results;
    // Folders come before files so that their results are right: with the folder "a" and the file
    // "a/x.txt", storing the file first would make "a" on the way, and the folder would then be
    // reported as "skipped".
    for (const std::string& value : form.dirs)
      results.push_back(make_folder(target.get(), target_text, value, options.work_folder));
    for (StagedFile& staged : form.files)
      results.push_back(store_file(target.get(), target_text, staged, options.work_folder));
    // A failed item shows only in its own result; it does not stop the items after it or turn the
    // reply into a refusal.
    http::reply_json(context.reply, reply_text(results));
  };
}

}  // namespace vandrelle::com::upload
