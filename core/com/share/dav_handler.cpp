/*
 * Answers WebDAV requests on the shared folders of a logged-in user. The handler built at the end
 * replies to OPTIONS itself, takes the user name from the request's state map, where an earlier
 * step must have put it, and runs one short-lived Exchange per request. The Exchange parses the
 * path, picks a method by name, resolves the path to a share and works on the disk through a
 * LocalView of that share's root. Steps that can fail write the error reply themselves and return
 * nothing, so the caller just returns. A path without segments is a virtual root that lists the
 * user's shares and cannot be changed. Nothing a request learns is kept for the next one, locks
 * included.
 */
#include "core/com/share/dav_handler.hpp"

#include <cerrno>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "core/com/share/dav_xml.hpp"
#include "core/com/share/local_view.hpp"
#include "core/com/share/share_login.hpp"
#include "core/com/share/share_paths.hpp"
#include "core/http/static_files.hpp"

namespace vandrelle::com::share {

namespace {

using settings_records::ShareConfig;

// Also the memory a streamed upload holds, because write_body reuses one buffer of this size: 1u
// << 20 is 1,048,576 bytes.
constexpr std::size_t kUploadChunkBytes = 1u << 20;
// A file reply leaves in pieces of this size: a large file moves in fewer, larger writes.
constexpr std::size_t kFileBodyPieceBytes = 1u << 20;
constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// Locks are granted, not recorded; the timeout told to the client is only what it asks to hear.
constexpr std::string_view kLockTimeout = "Second-3600";

// What a reply needs to know of a file or folder.
struct Meta {
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0;
  // Used only in the ETag. HTTP dates stop at whole seconds, so this part is what tells apart two
  // versions of equal size written within the same second.
  std::int64_t mtime_ns = 0;
};

// The virtual root and every share entry in it: a folder of size 0 from the Unix epoch.
constexpr Meta kVirtualMeta{true, 0, 0, 0};

// A folder's size is forced to 0, since the st_size of a directory says nothing about its
// contents.
Meta meta_of(const struct stat& st) {
  return {S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Formats by hand with fixed English names because strftime would follow the process locale, while
// HTTP dates must not. For 0 the weekday index is 4 and the result is "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string http_date(std::int64_t secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The creationdate property wants this form instead of the HTTP one. tm_mon counts from 0, hence
// the + 1: 86400 gives "1970-01-02T00:00:00Z".
std::string iso_date(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The quotes belong to the tag, so it can be compared directly with what a client sends back. Size
// 255, second 16 and nanosecond 5 give "ff-10000000005". The nanoseconds are padded to nine digits
// because nothing separates them from the seconds; unpadded, different times could produce the
// same text.
std::string etag_of(const Meta& meta) {
  return fmt::format("\"{:x}-{:x}{:09}\"", meta.size, meta.mtime_s, meta.mtime_ns);
}

// Only the part after the last dot counts, so "a.tar.gz" is looked up as "gz". No dot or an
// unknown extension gives the generic binary type.
std::string content_type_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view type = http::content_type_for_extension(name.substr(dot + 1));
  return type.empty() ? std::string("application/octet-stream") : std::string(type);
}

// The status a file-system error answers.
std::uint16_t status_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 404;
    case EACCES:
    case EPERM:
    case EXDEV:  // a link leading out of the share
    case ELOOP:  // a /proc magic link, or a loop of links
    case EROFS:
      return 403;
    // MKCOL on a name that already exists ends up here, and WebDAV answers that with 405.
    case EEXIST:
    case EISDIR:
      return 405;
    case ENOTEMPTY:
      return 409;
    case ENOSPC:
    case EDQUOT:
      return 507;
    case ENAMETOOLONG:
      return 400;
    default:
      return 500;
  }
}

// The same when a missing parent folder is the client's mistake (creating below it): 409.
std::uint16_t status_of_create_errno(int err) {
  // All other errors keep their usual status, so a full disk is still 507 when creating.
  return err == ENOENT || err == ENOTDIR ? 409 : status_of_errno(err);
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
  // 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits of a random (version 4) UUID: a byte 6 of 0xab becomes 0x4b,
  // and a byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", bytes[i]);
  }
  return "opaquelocktoken:" + hex;
}

// The result points into the path's own string, so it must not outlive the path. It is empty for
// the virtual root.
std::string_view last_segment(const DavPath& path) {
  return path.segments.empty() ? std::string_view() : std::string_view(path.segments.back());
}

struct ByteRange {
  // Both ends are inclusive, as in the header, so the length is last - first + 1.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// One "bytes=" range of a file of `size` bytes. Several ranges or a form we do not read: the
// whole file (allowed); a range that starts past the end: unsatisfiable.
enum class RangeKind { whole, part, unsatisfiable };
// For a file of 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-" gives 900 to 999,
// "bytes=-200" gives the last 200 bytes, 800 to 999, and "bytes=990-2000" is cut to 990 to 999.
// The caller may use out only when the result is part.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  if (header.size() < 6 || !base::ascii_iequals(header.substr(0, 6), "bytes=")) return RangeKind::whole;
  std::string_view wanted = header.substr(6);
  if (wanted.find(',') != std::string_view::npos) return RangeKind::whole;
  const auto dash = wanted.find('-');
  if (dash == std::string_view::npos) return RangeKind::whole;
  const auto number = [](std::string_view text, std::uint64_t& value) {
    // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits in 64 bits; twenty
    // could overflow. A longer number counts as unreadable.
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  std::uint64_t a = 0, b = 0;
  const bool has_a = number(wanted.substr(0, dash), a);
  const bool has_b = number(wanted.substr(dash + 1), b);
  if (!has_a) {
    // has_a is also false when there is text before the dash that is not a number. Only a truly
    // empty first part makes this the "last b bytes" form.
    if (!has_b || wanted.substr(0, dash).size() != 0) return RangeKind::whole;
    if (b == 0) return RangeKind::unsatisfiable;
    // A suffix longer than the file starts at 0. For an empty file size - 1 wraps around, but the
    // final return turns that case into unsatisfiable, so the value is not used.
    out = {size > b ? size - b : 0, size - 1};
  } else {
    // Tells "5-", which runs to the end of the file, from "5-x", which is unreadable.
    if (!has_b && !wanted.substr(dash + 1).empty()) return RangeKind::whole;
    if (has_b && b < a) return RangeKind::whole;
    if (a >= size) return RangeKind::unsatisfiable;
    out = {a, has_b ? std::min(b, size - 1) : size - 1};
  }
  // Only the suffix form can get here with size 0, because with a first position a >= size has
  // already returned.
  return size == 0 ? RangeKind::unsatisfiable : RangeKind::part;
}

// One request to the share.
class Exchange {
 public:
  // Everything except the user name is held by reference, so the context, configuration, base path
  // and work folder must outlive the object. The handler ensures this by building and running it
  // in one expression.
  Exchange(http::RequestContext& context, const ShareConfig& config, const std::string& base,
           const platform::WorkFolder& work_folder, std::string user)
      : request_(context.request),
        reply_(context.reply),
        config_(config),
        base_(base),
        work_folder_(work_folder),
        user_(std::move(user)) {}

  void run() {
    // The path is checked before the method, so a malformed path is a 400 even for an unknown
    // method.
    auto path = parse_dav_path(request_.path(), base_);
    if (!path) return fail(400);
    path_ = std::move(*path);
    // The WebDAV verbs are picked by the method's text, and the comparison is case-sensitive.
    const std::string& method = request_.method_text;
    if (method == "GET" || method == "HEAD") return get();
    if (method == "PUT") return put();
    if (method == "DELETE") return remove();
    if (method == "MKCOL") return make_collection();
    if (method == "COPY") return copy_or_move(/*move=*/false);
    if (method == "MOVE") return copy_or_move(/*move=*/true);
    if (method == "PROPFIND") return propfind();
    if (method == "PROPPATCH") return proppatch();
    if (method == "LOCK") return lock();
    // No lock is recorded, so there is nothing to look up or release and UNLOCK succeeds for any
    // path that parses.
    if (method == "UNLOCK") return finish(204);
    add_dav_headers(reply_);
    fail(405);
  }

 private:
  // An empty error reply; 404 for a Windows client also forbids caching the miss.
  void fail(std::uint16_t status) {
    // Callers that want extra headers set them before calling this: run adds the DAV headers for
    // 405, and serve_file adds Content-Range for 416.
    reply_.status = status;
    reply_.clear_body();
    reply_.headers.set("Content-Length", "0");
    reply_.write("");
    const auto agent = request_.headers.get("user-agent");
    if (status == 404 && agent && agent->find("Microsoft") != std::string_view::npos) {
      reply_.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
      reply_.headers.set("Pragma", "no-cache");
      reply_.headers.set("Expires", "0");
      reply_.headers.set("Vary", "*");
    }
  }
  void fail_errno(int err) { fail(status_of_errno(err)); }
  void fail_resolve(ResolveError error) { fail(error == ResolveError::not_found ? 404 : 403); }
  void finish(std::uint16_t status) {
    reply_.status = status;
    reply_.headers.set("Content-Length", "0");
    reply_.write("");
  }
  void answer_xml(std::uint16_t status, std::string body) {
    reply_.status = status;
    reply_.headers.set("Content-Type", std::string(kXmlType));
    reply_.write(body);
  }

  // The share of the path, checked for the Finder's marker files; the failure is answered.
  std::optional<ResolvedShare> resolve(const DavPath& path) {
    // An empty result means the reply is already written and the caller must simply return.
    // Callers deal with the virtual root first, as a path without segments names no share.
    auto resolved = share_find_user_root(config_, user_, path);
    if (!resolved) {
      fail_resolve(resolved.error());
      return std::nullopt;
    }
    if (is_finder_marker(*resolved)) {
      fail(403);
      return std::nullopt;
    }
    return std::move(*resolved);
  }
  std::optional<LocalView> open_view(const ResolvedShare& share) {
    auto view = LocalView::open(share.root, work_folder_);
    if (!view) {
      fail_errno(view.error());
      return std::nullopt;
    }
    return std::move(*view);
  }

  // A small body (XML): whole, or none when it is longer than the cap or the client failed.
  std::optional<std::string> read_small_body() {
    // The server hands over a body either complete in memory or through body_source, which is read
    // piece by piece until it returns 0 bytes. Both ways obey the same cap, and a body of exactly
    // the cap's length is accepted.
    if (!request_.body_source) {
      if (request_.body.size() > kDavXmlBodyLimitBytes) return std::nullopt;
      return request_.body;
    }
    std::string body;
    char buffer[16384];
    for (;;) {
      auto got = request_.body_source(buffer, sizeof buffer);
      if (!got) return std::nullopt;
      if (*got == 0) return body;
      // Tested before appending, so the collected text never grows beyond the cap even when the
      // client announced no length.
      if (body.size() + *got > kDavXmlBodyLimitBytes) return std::nullopt;
      body.append(buffer, *got);
    }
  }
  bool read_xml_body(std::string& body) {
    auto read = read_small_body();
    // The reader does not say why it gave up, so a body that is too long and one that broke off
    // both answer 413.
    if (!read) {
      fail(413);
      return false;
    }
    body = std::move(*read);
    return true;
  }

  // ----- GET and HEAD -----

  void get() {
    if (path_.segments.empty()) {
      // The virtual root is listed from the configuration alone, without touching the disk.
      const auto* user = find_share_user(config_, user_);
      if (!user) return fail(403);
      std::vector<std::pair<std::string, bool>> entries;
      for (const auto& item : user->shares) entries.emplace_back(item.name, true);
      return index_page(entries);
    }
    auto share = resolve(path_);
    if (!share) return;
    auto view = open_view(*share);
    if (!view) return;
    auto st = view->stat(share->rel);
    if (!st) return fail_errno(st.error());
    if (S_ISDIR(st->st_mode)) {
      auto listed = view->list(share->rel);
      if (!listed) return fail_errno(listed.error());
      std::vector<std::pair<std::string, bool>> entries;
      for (const auto& entry : *listed) entries.emplace_back(entry.name, S_ISDIR(entry.st.st_mode));
      return index_page(entries);
    }
    // Pipes, sockets and devices are refused before anything is opened; opening a pipe for
    // reading, for instance, could block until a writer appears.
    if (!S_ISREG(st->st_mode)) return fail(403);
    serve_file(*view, *share, meta_of(*st));
  }

  void serve_file(const LocalView& view, const ResolvedShare& share, const Meta& meta) {
    // The validators are set before the early returns, so a 304 carries the current ETag as well.
    // The If-None-Match test comes before the range, so an unchanged file is a 304 even when only
    // a part was asked for.
    const std::string etag = etag_of(meta);
    reply_.headers.set("Content-Type", content_type_of(last_segment(path_)));
    reply_.headers.set("ETag", etag);
    reply_.headers.set("Last-Modified", http_date(meta.mtime_s));
    reply_.headers.set("Accept-Ranges", "bytes");
    if (const auto match = request_.headers.get("if-none-match");
        match && (*match == etag || *match == "*")) {
      reply_.status = 304;
      return;
    }
    ByteRange range;
    RangeKind kind = RangeKind::whole;
    const auto if_range = request_.headers.get("if-range");
    // A client that resumes a download sends the tag it knows in If-Range. When that differs from
    // the current tag, Range is ignored and the whole new file is sent, so that pieces of two
    // versions are not joined.
    if (const auto header = request_.headers.get("range"); header && (!if_range || *if_range == etag))
      kind = parse_range(*header, meta.size, range);
    if (kind == RangeKind::unsatisfiable) {
      // The total size goes along, so the client can ask again with a range that fits.
      reply_.headers.set("Content-Range", fmt::format("bytes */{}", meta.size));
      return fail(416);
    }
    // For bytes 100 to 199 of a 1000-byte file the offset is 100, the length 199 - 100 + 1 = 100,
    // the status 206 and the header "bytes 100-199/1000".
    const std::uint64_t offset = kind == RangeKind::part ? range.first : 0;
    const std::uint64_t length = kind == RangeKind::part ? range.last - range.first + 1 : meta.size;
    reply_.status = kind == RangeKind::part ? 206 : 200;
    if (kind == RangeKind::part)
      reply_.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, meta.size));
    // HEAD reports the length a GET would send and stops before the file is opened.
    if (request_.method == http::Method::head) {
      reply_.headers.set("Content-Length", std::to_string(length));
      return;
    }
    auto fd = view.open_file(share.rel, O_RDONLY);
    if (!fd) return fail_errno(fd.error());
    // The reply is given a descriptor and a length but no offset, so the file position has to be
    // moved here first.
    if (offset > 0 && ::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno(errno);
    // release() gives up ownership, so fd does not close the file when this method returns while
    // the reply still has to send it.
    reply_.set_file_body(fd->release(), length, kFileBodyPieceBytes);
  }

  void index_page(const std::vector<std::pair<std::string, bool>>& entries) {
    const std::string here = dav_href(base_, path_.segments, true);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of " +
                       xml_escape(here) + "</title></head>\n<body><h1>Index of " + xml_escape(here) +
                       "</h1>\n<ul>\n";
    // The virtual root has no parent. At the top of a share, up is empty and the link leads back
    // to the list of shares.
    if (!path_.segments.empty()) {
      std::vector<std::string> up(path_.segments.begin(), path_.segments.end() - 1);
      page += "<li><a href=\"" + xml_escape(dav_href(base_, up, true)) + "\">../</a></li>\n";
    }
    for (const auto& [name, folder] : entries) {
      // Names come from the disk or the configuration and may hold characters such as & or <, so
      // both the link and the visible text are escaped.
      std::vector<std::string> segments = path_.segments;
      segments.push_back(name);
      page += "<li><a href=\"" + xml_escape(dav_href(base_, segments, folder)) + "\">" + xml_escape(name) +
              (folder ? "/" : "") + "</a></li>\n";
    }
    page += "</ul>\n</body></html>\n";
    reply_.status = 200;
    reply_.headers.set("Content-Type", "text/html; charset=utf-8");
    // The page is built in full even for HEAD, because its size is needed for Content-Length.
    if (request_.method == http::Method::head) {
      reply_.headers.set("Content-Length", std::to_string(page.size()));
      return;
    }
    reply_.write(page);
  }

  // ----- PUT -----

  void put() {
    if (request_.headers.get("content-range")) return fail(400);  // no partial uploads
    if (path_.segments.empty()) return fail(403);
    auto share = resolve(path_);
    if (!share) return;
    // An empty rel means the path names the share itself, whose folder cannot be replaced by a
    // file.
    if (share->read_only || share->rel.empty()) return fail(403);
    auto view = open_view(*share);
    if (!view) return;
    // The body goes into a new file that replaces the old one only once it is whole: a client that
    // drops halfway, or a disk that fills up, leaves the old file as it was.
    auto replaced = view->replace_file(share->rel, [this](int fd) { return write_body(fd); });
    // EIO is how write_body reports that the client's side of the upload failed, hence a 400
    // instead of a server error.
    if (!replaced) return fail(replaced.error() == EIO ? 400 : status_of_create_errno(replaced.error()));
    // A true result stands for a new name and gives 201; false means an older file was replaced.
    finish(*replaced ? 201 : 204);
  }

  // Streams the body into the file chunk by chunk. 0, or an errno (EIO: the client failed).
  int write_body(int fd) {
    const auto write_all = [fd](const char* data, std::size_t size) {
      while (size > 0) {
        // write may accept only part of the data, so the loop moves on by what was taken and
        // repeats. An interrupted call has written nothing and is retried.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data += n;
        size -= static_cast<std::size_t>(n);
      }
      return 0;
    };
    if (!request_.body_source) return write_all(request_.body.data(), request_.body.size());
    std::vector<char> buffer(kUploadChunkBytes);
    for (;;) {
      auto got = request_.body_source(buffer.data(), buffer.size());
      if (!got) return EIO;
      if (*got == 0) return 0;
      if (const int err = write_all(buffer.data(), *got); err != 0) return err;
    }
  }

  // ----- DELETE and MKCOL -----

  void remove() {
    if (path_.segments.empty()) return fail(403);
    auto share = resolve(path_);
    if (!share) return;
    if (share->read_only || share->rel.empty()) return fail(403);
    auto view = open_view(*share);
    if (!view) return;
    // Looking the name up first answers a missing one with 404. lstat examines a link itself, so a
    // link whose target is gone can still be deleted.
    if (auto st = view->lstat(share->rel); !st) return fail_errno(st.error());
    if (auto removed = view->remove_tree(share->rel); !removed) return fail_errno(removed.error());
    finish(204);
  }

  void make_collection() {
    std::string body;
    if (!read_xml_body(body)) return;
    // No body format is defined here for MKCOL, so any content is refused with 415 before the path
    // is looked at.
    if (!body.empty()) return fail(415);
    if (path_.segments.empty()) return fail(403);
    auto share = resolve(path_);
    if (!share) return;
    if (share->read_only) return fail(403);
    if (share->rel.empty()) return fail(405);  // the share's folder exists
    auto view = open_view(*share);
    if (!view) return;
    if (auto made = view->make_folder(share->rel); !made) return fail(status_of_create_errno(made.error()));
    finish(201);
  }

  // ----- COPY and MOVE -----

  void copy_or_move(bool move) {
    const auto header = request_.headers.get("destination");
    if (!header) return fail(400);
    auto target = parse_destination(*header, base_);
    // A destination outside the base path belongs to some other server or service, which WebDAV
    // answers with 502. Any other unreadable destination is a 400.
    if (!target) return fail(target.error() == PathRefusal::outside_base ? 502 : 400);
    if (path_.segments.empty() || target->segments.empty()) return fail(403);
    auto from = resolve(path_);
    if (!from) return;
    auto to = resolve(*target);
    if (!to) return;
    // A single view, opened on the source's root, serves both paths, so they must lie in the same
    // share. That is also why testing read_only on the source alone covers the target.
    if (from->share_name != to->share_name) return fail(502);
    if (from->read_only) return fail(403);
    // Besides the share roots and a copy onto itself, this refuses a target inside the source,
    // such as "a" to "a/b". The added slash matters: without it "a" to "ab" would be refused too.
    if (from->rel.empty() || to->rel.empty() || from->rel == to->rel || to->rel.starts_with(from->rel + "/"))
      return fail(403);
    const auto depth = request_.headers.get("depth");
    // COPY takes a Depth of 0 or infinity, so "1" is a 400. MOVE ignores the header and moves the
    // whole tree.
    if (!move && depth && *depth != "0" && !base::ascii_iequals(*depth, "infinity")) return fail(400);
    const auto overwrite_header = request_.headers.get("overwrite");
    // A missing header means overwriting is allowed, as WebDAV prescribes; only F in either case
    // forbids it.
    const bool overwrite = !overwrite_header || !base::ascii_iequals(*overwrite_header, "F");
    auto view = open_view(*from);
    if (!view) return;
    if (auto st = view->lstat(from->rel); !st) return fail_errno(st.error());
    const bool existed = static_cast<bool>(view->lstat(to->rel));
    if (existed) {
      if (!overwrite) return fail(412);
      // Overwriting replaces and does not merge: the old target goes first, so files that exist
      // only there do not stay behind among the new ones.
      if (auto removed = view->remove_tree(to->rel); !removed) return fail_errno(removed.error());
    }
    // Only a Depth of 0 passes false, which asks for a folder without its members. No header
    // counts as infinity.
    auto done =
        move ? view->rename(from->rel, to->rel) : view->copy(from->rel, to->rel, !depth || *depth != "0");
    if (!done) return fail(status_of_create_errno(done.error()));
    finish(existed ? 204 : 201);
  }

  // ----- PROPFIND -----

  void propfind() {
    std::string body;
    if (!read_xml_body(body)) return;
    auto query = parse_propfind(body);
    if (!query) return fail(400);
    const auto depth_header = request_.headers.get("depth");
    // A missing Depth means infinity in WebDAV. Listing a whole tree is refused, and the XML body
    // names the precondition so that a client can retry with depth 1.
    if (!depth_header || base::ascii_iequals(*depth_header, "infinity")) {
      return answer_xml(
          403, std::string(kXmlHead) + "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n");
    }
    if (*depth_header != "0" && *depth_header != "1") return fail(400);
    const bool children = *depth_header == "1";
    // The answer is collected here and the status is set only at the end, so an error found
    // halfway, such as a folder that cannot be listed, can still become a plain error reply.
    std::string out(kXmlHead);
    out += "<D:multistatus xmlns:D=\"DAV:\">\n";
    if (path_.segments.empty()) {
      const auto* user = find_share_user(config_, user_);
      if (!user) return fail(403);
      append_response(out, path_.segments, kVirtualMeta, *query);
      if (children) {
        for (const auto& item : user->shares) append_response(out, {item.name}, kVirtualMeta, *query);
      }
    } else {
      auto share = resolve(path_);
      if (!share) return;
      auto view = open_view(*share);
      if (!view) return;
      auto st = view->stat(share->rel);
      if (!st) return fail_errno(st.error());
      const Meta meta = meta_of(*st);
      append_response(out, path_.segments, meta, *query);
      if (children && meta.folder) {
        auto listed = view->list(share->rel);
        if (!listed) return fail_errno(listed.error());
        std::vector<std::string> segments = path_.segments;
        // Adds one slot that each entry's name then overwrites: {"docs", ""} becomes {"docs",
        // "a.txt"} and so on, without copying the path for every entry.
        segments.emplace_back();
        for (const auto& entry : *listed) {
          segments.back() = entry.name;
          append_response(out, segments, meta_of(entry.st), *query);
        }
      }
    }
    out += "</D:multistatus>\n";
    answer_xml(207, std::move(out));
  }

  // The live property `name` of the DAV namespace, or none when this resource has no such one.
  static std::optional<std::string> live_prop(std::string_view name, const Meta& meta,
                                              std::string_view display) {
    // Returns the complete element. An empty result makes append_response list the name under 404
    // when it was asked for, or leave it out of allprop and propname. Folders have no ETag, length
    // or type.
    if (name == "resourcetype")
      return meta.folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
    if (name == "getlastmodified")
      return "<D:getlastmodified>" + http_date(meta.mtime_s) + "</D:getlastmodified>";
    // Meta holds no creation time, so the modification time stands in for it.
    if (name == "creationdate") return "<D:creationdate>" + iso_date(meta.mtime_s) + "</D:creationdate>";
    if (name == "displayname") return "<D:displayname>" + xml_escape(display) + "</D:displayname>";
    if (name == "getetag" && !meta.folder) return "<D:getetag>" + xml_escape(etag_of(meta)) + "</D:getetag>";
    if (name == "getcontentlength" && !meta.folder)
      return "<D:getcontentlength>" + std::to_string(meta.size) + "</D:getcontentlength>";
    if (name == "getcontenttype" && !meta.folder)
      return "<D:getcontenttype>" + xml_escape(content_type_of(display)) + "</D:getcontenttype>";
    // Announces the two kinds of write lock that lock() can answer with.
    if (name == "supportedlock") {
      return "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
             "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype>"
             "<D:write/></D:locktype></D:lockentry></D:supportedlock>";
    }
    // Stays empty for every resource, because granted locks are not recorded.
    if (name == "lockdiscovery") return "<D:lockdiscovery/>";
    return std::nullopt;
  }

  void append_response(std::string& out, const std::vector<std::string>& segments, const Meta& meta,
                       const PropfindBody& query) {
    // Has to keep step with live_prop. A name handled there but absent here would still answer a
    // direct request, yet be missing from allprop and propname.
    static constexpr std::string_view kLiveNames[] = {"resourcetype",   "getlastmodified", "creationdate",
                                                      "displayname",    "getetag",         "getcontentlength",
                                                      "getcontenttype", "supportedlock",   "lockdiscovery"};
    const std::string_view display =
        segments.empty() ? std::string_view() : std::string_view(segments.back());
    out += "<D:response><D:href>";
    // A folder's href ends in a slash, which follows from meta and not from how the client wrote
    // the path.
    out += xml_escape(dav_href(base_, segments, meta.folder));
    out += "</D:href>";
    std::string found, missing;
    switch (query.kind) {
      case PropfindBody::Kind::allprop:
        for (const std::string_view name : kLiveNames) {
          if (auto prop = live_prop(name, meta, display)) found += *prop;
        }
        break;
      case PropfindBody::Kind::propname:
        for (const std::string_view name : kLiveNames) {
          // The value is built only to learn whether this resource has the property; just the name
          // is sent.
          if (live_prop(name, meta, display)) found += "<D:" + std::string(name) + "/>";
        }
        break;
      case PropfindBody::Kind::prop:
        for (const PropName& name : query.props) {
          std::optional<std::string> prop;
          // Only names in the DAV: namespace can be live properties. Others go straight to the 404
          // group, even when the local name is the same.
          if (name.ns == "DAV:") prop = live_prop(name.name, meta, display);
          if (prop) {
            found += *prop;
          } else {
            missing += empty_prop_element(name);
          }
        }
        break;
    }
    // When nothing was found and nothing is missing, as with an empty list of properties, an empty
    // 200 group is still written so that the response has at least one propstat.
    if (!found.empty() || missing.empty())
      out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    if (!missing.empty())
      out += "<D:propstat><D:prop>" + missing +
             "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
    out += "</D:response>\n";
  }

  // ----- PROPPATCH -----

  void proppatch() {
    std::string body;
    if (!read_xml_body(body)) return;
    auto props = parse_proppatch(body);
    if (!props) return fail(400);
    if (path_.segments.empty()) {
      // The virtual root accepts the request and refuses each property: it never changes.
      std::string out(kXmlHead);
      out += "<D:multistatus xmlns:D=\"DAV:\">\n<D:response><D:href>" +
             xml_escape(dav_href(base_, {}, true)) + "</D:href>";
      for (const PropName& prop : *props) {
        out += "<D:propstat><D:prop>" + empty_prop_element(prop) +
               "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>";
      }
      out += "</D:response>\n</D:multistatus>\n";
      return answer_xml(207, std::move(out));
    }
    auto share = resolve(path_);
    if (!share) return;
    if (share->read_only) return fail(403);
    auto view = open_view(*share);
    if (!view) return;
    // Existence is checked first, so a missing file gets 404 and not the general refusal below.
    if (auto st = view->stat(share->rel); !st) return fail_errno(st.error());
    fail(501);  // no dead properties are stored, and timestamps are not set
  }

  // ----- LOCK -----

  void lock() {
    std::string body;
    if (!read_xml_body(body)) return;
    auto info = parse_lock(body);
    if (!info) return fail(400);
    // 200 is for a resource that already exists, and also for the virtual root, which is locked
    // without resolving any share.
    std::uint16_t status = 200;
    if (!path_.segments.empty()) {
      auto share = resolve(path_);
      if (!share) return;
      auto view = open_view(*share);
      if (!view) return;
      if (!view->stat(share->rel)) {
        // Locking a name that does not exist yet reserves it by making an empty file (RFC 4918
        // section 9.10.4), which clients then write.
        if (share->read_only) return fail(403);
        bool created = false;
        // The descriptor is not used further; opening is what creates the file. There is no
        // O_TRUNC, so a file that appears between the stat and this call keeps its contents.
        auto fd = view->open_file(share->rel, O_WRONLY | O_CREAT, &created);
        if (!fd) return fail(status_of_create_errno(fd.error()));
        status = 201;
      }
    }
    // Each LOCK gets a new token, which is sent to the client and then forgotten.
    const std::string token = random_token();
    const auto depth = request_.headers.get("depth");
    std::string out(kXmlHead);
    out += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>";
    out +=
        info->shared ? "<D:lockscope><D:shared/></D:lockscope>" : "<D:lockscope><D:exclusive/></D:lockscope>";
    // Anything other than exactly "0", including no header at all, is reported as infinity.
    out += std::string("<D:depth>") + (depth && *depth == "0" ? "0" : "infinity") + "</D:depth>";
    if (!info->owner_xml.empty()) out += "<D:owner>" + info->owner_xml + "</D:owner>";
    out += "<D:timeout>" + std::string(kLockTimeout) + "</D:timeout><D:locktoken><D:href>" + token +
           "</D:href></D:locktoken><D:lockroot><D:href>" +
           xml_escape(dav_href(base_, path_.segments, path_.trailing_slash)) +
           "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>\n";
    // The header form needs angle brackets around the token, while the href in the body carries it
    // bare.
    reply_.headers.set("Lock-Token", "<" + token + ">");
    answer_xml(status, std::move(out));
  }

  http::HttpRequest& request_;
  http::HttpReply& reply_;
  const ShareConfig& config_;
  const std::string& base_;
  const platform::WorkFolder& work_folder_;
  std::string user_;
  // Filled by run before it calls a method handler; from then on, empty segments mean the virtual
  // root.
  DavPath path_;
};

}  // namespace

http::Handler share_dav_handler(std::shared_ptr<const ShareConfig> config, std::string base_path,
                                platform::WorkFolder work_folder) {
  // The closure owns the configuration, base path and work folder for as long as the route exists,
  // and each Exchange only borrows them.
  return [config = std::move(config), base = std::move(base_path),
          work_folder = std::move(work_folder)](http::RequestContext& context) {
    // Answered before the user is checked, so a client can discover the DAV support before it logs
    // in.
    if (context.request.method == http::Method::options) {
      context.reply.status = 204;
      add_dav_headers(context.reply);
      context.reply.headers.set("Content-Length", "0");
      context.reply.write("");
      return;
    }
    auto user = context.states.get<const std::string>(kShareUserState);
    // Either the entry itself or the pointer inside it may be missing. Both count as not logged
    // in, and the check has to precede the double dereference below.
    if (!user || !*user) {
      context.reply.status = 401;
      context.reply.write("");
      return;
    }
    Exchange(context, *config, base, work_folder, **user).run();
  };
}

}  // namespace vandrelle::com::share
