#include "core/http/static_files.hpp"

#include <cerrno>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include "base/unique_fd.hpp"

namespace vandrelle::http {

namespace {

namespace fs = std::filesystem;

// Inflated copies of gzip-only assets larger than this are refused: the static folder holds web
// assets, and the cap keeps a damaged or hostile archive from exhausting memory.
constexpr std::size_t kMaxInflatedBytes = 256u << 20;

std::string u128_to_string(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

void plain_reply(HttpReply& reply, std::uint16_t status, std::string_view text) {
  reply.status = status;
  reply.headers.set("content-type", "text/plain; charset=utf-8");
  reply.write(text);
}

// Opens `name` below the folder `dir`. A name whose resolution leaves the folder (an absolute
// symbolic link, or one that climbs out) fails with EXDEV: the kernel checks every step, so no
// path is composed or resolved here first.
int open_beneath(int dir, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

struct Candidate {
  int fd;
  std::string_view coding;  // "br", "gzip" or "" for none
};

// The first stored form of `plain` that opens, most compressed first; 403 when one lies outside
// the folder, 404 when none is there.
std::expected<Candidate, std::uint16_t> choose(int dir, const std::string& plain, bool brotli, bool gzip) {
  constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {".br", "br"}, {".gz", "gzip"}, {"", ""}};
  for (const auto& [suffix, coding] : kForms) {
    if ((coding == "br" && !brotli) || (coding == "gzip" && !gzip)) continue;
    const int fd = open_beneath(dir, std::string(plain).append(suffix));
    if (fd >= 0) return Candidate{fd, coding};
    if (errno == EXDEV) return std::unexpected(std::uint16_t{403});
  }
  return std::unexpected(std::uint16_t{404});
}

std::string_view cache_control_for(std::string_view request_path, bool has_dot) {
  if (request_path.empty() || !has_dot || request_path == "index.html")
    return "no-cache, no-store, must-revalidate";
  if (is_hashed_asset_name(request_path)) return "public, max-age=31536000, immutable";
  return "public, max-age=0, must-revalidate";
}

// Reads a gzip file whole and inflates it; nothing when it does not inflate within the cap.
std::optional<std::string> inflate_gzip_file(int fd) {
  std::string packed;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    packed.append(buffer, static_cast<std::size_t>(n));
  }
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > kMaxInflatedBytes || (rc == Z_BUF_ERROR && stream.avail_in == 0)) break;
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// A served file kept in memory with the headers it goes out with, so that the next requests for
// it neither open, stat nor read it. Taken again from the folder once it is a second old: the web
// interface's files change only when a new version is unpacked, and that is seen within a second.
struct StaticAnswer {
  std::vector<std::pair<std::string, std::string>> headers;       // every answer, 304 included
  std::vector<std::pair<std::string, std::string>> full_headers;  // a 200 only
  std::string etag;
  std::shared_ptr<const std::string> body;
  std::chrono::steady_clock::time_point taken;
};

// Files up to this size are kept (the interface's bundles are tens of kilobytes), up to this much
// in all; larger files are sent from the disk as before.
constexpr std::size_t kMaxKeptFile = 2u << 20;
constexpr std::size_t kMaxKeptBytes = 64u << 20;
constexpr auto kKeptFor = std::chrono::seconds(1);

class StaticMemory {
 public:
  std::shared_ptr<const StaticAnswer> find(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = answers_.find(key);
    if (it == answers_.end() || std::chrono::steady_clock::now() - it->second->taken > kKeptFor)
      return nullptr;
    return it->second;
  }
  void keep(const std::string& key, std::shared_ptr<const StaticAnswer> answer) {
    std::lock_guard lock(mu_);
    if (const auto it = answers_.find(key); it != answers_.end()) {
      bytes_ -= it->second->body->size();
      answers_.erase(it);
    }
    if (bytes_ + answer->body->size() > kMaxKeptBytes) {
      answers_.clear();
      bytes_ = 0;
    }
    bytes_ += answer->body->size();
    answers_.emplace(key, std::move(answer));
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const StaticAnswer>> answers_;  // GUARDED_BY(mu_)
  std::size_t bytes_ = 0;                                                         // GUARDED_BY(mu_)
};

void answer_from_memory(const StaticAnswer& answer, RequestContext& context) {
  HttpReply& reply = context.reply;
  for (const auto& [name, value] : answer.headers) reply.headers.set(name, value);
  if (etag_matches(context.request.headers.get("if-none-match"), answer.etag)) {
    reply.status = 304;
    return;
  }
  reply.status = 200;
  for (const auto& [name, value] : answer.full_headers) reply.headers.set(name, value);
  reply.write(*answer.body);
}

// The whole file from its start, or none when it cannot be read in full.
std::optional<std::string> read_whole(int fd, std::uint64_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

void serve(const fs::path& static_dir, StaticMemory& memory, RequestContext& context) {
  HttpReply& reply = context.reply;
  std::string_view request_path = context.request.path();
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  const bool has_dot = request_path.find('.') != std::string_view::npos;

  const auto accept_encoding = context.request.headers.get("accept-encoding");
  const bool usable = accept_encoding && is_visible_ascii(*accept_encoding);
  const bool brotli = usable && accept_encoding->find("br") != std::string_view::npos;
  const bool gzip = usable && accept_encoding->find("gzip") != std::string_view::npos;

  if (request_path.find("..") != std::string_view::npos) return plain_reply(reply, 403, "403 Forbidden");
  std::string key(request_path);
  key += brotli ? "\n1" : "\n0";
  key += gzip ? '1' : '0';
  if (const auto kept = memory.find(key)) return answer_from_memory(*kept, context);
  const base::UniqueFd dir(::open(static_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return plain_reply(reply, 404, "404 Not Found");
  const std::string plain(request_path.empty() ? std::string_view("index.html") : request_path);

  // A client that takes no gzip still gets a gzip-only file, inflated here (`inflate` below), so a
  // plain HTTP client can load the interface although the folder holds only compressed files.
  const auto pick = [&](const std::string& name) {
    auto candidate = choose(dir.get(), name, brotli, gzip);
    if (!candidate && candidate.error() == 404 && !gzip)
      candidate = choose(dir.get(), name, /*brotli=*/false, /*gzip=*/true);
    return candidate;
  };
  auto chosen = pick(plain);
  if (!chosen && chosen.error() == 404 && !has_dot) chosen = pick("index.html");
  if (!chosen && chosen.error() == 403) return plain_reply(reply, 403, "403 Forbidden");
  if (!chosen) return plain_reply(reply, 404, "404 Not Found");
  const bool inflate = chosen->coding == "gzip" && !gzip;

  base::UniqueFd file(chosen->fd);
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    reply.status = 500;
    return;
  }
  if (!S_ISREG(st.st_mode)) return plain_reply(reply, 404, "404 Not Found");
  StaticFileMeta meta{static_cast<std::uint64_t>(st.st_size), 0};
  if (st.st_mtim.tv_sec >= 0) {
    meta.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                    static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  const std::string_view coding = inflate ? std::string_view() : chosen->coding;
  const std::string_view extension = (request_path.empty() || !has_dot)
                                         ? std::string_view("html")
                                         : request_path.substr(request_path.rfind('.') + 1);

  const std::string etag = static_etag(meta, coding.empty() ? "identity" : coding);
  if (!inflate && meta.size_bytes <= kMaxKeptFile) {
    if (auto bytes = read_whole(fd, meta.size_bytes)) {
      auto answer = std::make_shared<StaticAnswer>();
      if (!coding.empty()) answer->headers.emplace_back("content-encoding", std::string(coding));
      answer->headers.emplace_back("vary", "Accept-Encoding");
      answer->headers.emplace_back("cache-control", std::string(cache_control_for(request_path, has_dot)));
      answer->headers.emplace_back("etag", etag);
      answer->headers.emplace_back("x-content-type-options", "nosniff");
      answer->full_headers.emplace_back("content-type", std::string(content_type_for_extension(extension)));
      if (extension == "js" || extension == "css" || extension == "html")
        answer->full_headers.emplace_back("content-disposition", "inline");
      answer->full_headers.emplace_back("content-length", std::to_string(bytes->size()));
      answer->etag = etag;
      answer->body = std::make_shared<const std::string>(std::move(*bytes));
      answer->taken = std::chrono::steady_clock::now();
      answer_from_memory(*answer, context);
      memory.keep(key, std::move(answer));
      return;
    }
  }
  if (!coding.empty()) reply.headers.set("content-encoding", std::string(coding));
  reply.headers.set("vary", "Accept-Encoding");
  reply.headers.set("cache-control", std::string(cache_control_for(request_path, has_dot)));
  reply.headers.set("etag", etag);
  reply.headers.set("x-content-type-options", "nosniff");
  if (etag_matches(context.request.headers.get("if-none-match"), etag)) {
    reply.status = 304;
    return;
  }
  reply.status = 200;
  reply.headers.set("content-type", std::string(content_type_for_extension(extension)));
  if (extension == "js" || extension == "css" || extension == "html")
    reply.headers.set("content-disposition", "inline");
  if (inflate) {
    auto body = inflate_gzip_file(fd);
    if (!body) {
      reply.status = 500;
      reply.headers.remove("content-type");
      return;
    }
    reply.headers.set("content-length", std::to_string(body->size()));
    reply.write(*body);
    return;
  }
  reply.headers.set("content-length", std::to_string(meta.size_bytes));
  reply.set_file_body(file.release(), meta.size_bytes);
}

}  // namespace

std::string static_etag(const StaticFileMeta& meta, std::string_view coding) {
  return "W/\"" + std::to_string(meta.size_bytes) + "-" + u128_to_string(meta.mtime_ns) + "-" +
         std::string(coding) + "\"";
}

bool etag_matches(std::optional<std::string_view> header, std::string_view etag) {
  if (!header || !is_visible_ascii(*header)) return false;
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  std::string_view rest = *header;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    const auto first = part.find_first_not_of(" \t");
    part = first == std::string_view::npos ? std::string_view()
                                           : part.substr(first, part.find_last_not_of(" \t") - first + 1);
    if (part == "*") return true;
    if (part.starts_with("W/")) part.remove_prefix(2);
    if (part == etag) return true;
    if (comma == std::string_view::npos) return false;
    rest = rest.substr(comma + 1);
  }
}

bool is_hashed_asset_name(std::string_view request_path) {
  std::string_view name = request_path.substr(
      request_path.rfind('/') == std::string_view::npos ? 0 : request_path.rfind('/') + 1);
  const auto last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view parts = name.substr(0, last_dot);
  while (true) {
    const auto dot = parts.find('.');
    const std::string_view part = parts.substr(0, dot);
    const bool hex = part.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (hex && part.size() >= 8 && part.size() <= 64) return true;
    if (dot == std::string_view::npos) return false;
    parts = parts.substr(dot + 1);
  }
}

std::string_view content_type_for_extension(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

Handler precompressed_static_handler(std::filesystem::path static_dir) {
  return [dir = std::move(static_dir), memory = std::make_shared<StaticMemory>()](RequestContext& context) {
    serve(dir, *memory, context);
  };
}

}  // namespace vandrelle::http
