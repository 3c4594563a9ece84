// POST /api/file_extract_text: what a language model can take of one file on this machine.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/icon/icon_images.hpp"
#include "core/com/llm/llm_routes.hpp"
#include "core/com/llm/messages.hpp"
#include "core/extract/extract.hpp"
#include "core/http/json_body.hpp"
#include "core/platform/read_as_user.hpp"
#include "core/platform/real_user.hpp"
#include "core/settings_records/text_util.hpp"

namespace vandrelle::com::llm {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kImageLimitBytes = 15u << 20;  // 15,728,640
constexpr std::size_t kTextLimitChars = 1'500'000;
// An MPEG transport stream has a sync byte at the start of every 188-byte packet.
constexpr std::size_t kTsPacketBytes = 188;
constexpr unsigned char kTsSyncByte = 0x47;

constexpr http::Refusal kInvalidJson{http::RefusalStyle::json_error, msg::kInvalidJsonPayload};

struct FileExtractReq {
  std::string path;
};
json::Status read_json(json::Reader& r, FileExtractReq& out) {
  return json::read_record(r, "FileExtractReq", {json::required("path", out.path)});
}

void reply_error(http::HttpReply& reply, std::uint16_t status, std::string_view message) {
  http::refuse(reply, http::Refusal{http::RefusalStyle::json_error, message}, status);
}

bool in_list(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list) {
    if (e == ext) return true;
  }
  return false;
}

bool is_video_extension(std::string_view ext) {
  return in_list(
      ext, {"ts", "mp4", "mov", "avi", "mkv", "wmv", "m4v", "flv", "3gp", "mpg", "webm", "mpeg", "m2ts"});
}

bool is_image_extension(std::string_view ext) {
  return in_list(ext,
                 {"png", "jpg", "jpeg", "bmp", "gif", "webp", "svg", "tif", "tiff", "ico", "heic", "avif"});
}

std::unordered_map<std::string, std::string> chat_extractor_map() {
  std::unordered_map<std::string, std::string> map;
  for (const char* ext : {"txt", "md",  "json", "js", "ts",  "tsx",  "jsx",  "rs",        "py",   "java",
                          "c",   "cc",  "cpp",  "h",  "hpp", "xml",  "yaml", "yml",       "toml", "ini",
                          "log", "csv", "sql",  "sh", "zsh", "bash", "conf", "properties"})
    map.emplace(ext, "text_handler");
  map.emplace("docx", "docx_handler");
  map.emplace("xlsx", "xlsx_handler");
  map.emplace("pptx", "pptx_handler");
  map.emplace("pdf", "pdf_handler");
  map.emplace("htm", "html_handler");
  map.emplace("html", "html_handler");
  map.emplace("rtf", "rtf_handler");
  map.emplace("epub", "epub_handler");
  map.emplace("fb2", "fb2_handler");
  return map;
}

// The lower-cased text after the last "." of the file name; none for a name without one or whose
// only "." leads it (".bashrc").
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return {};
  return settings_records::detail::ascii_lower(ext);
}

std::expected<std::string, std::string> read_whole(const fs::path& path, std::uint64_t size_hint) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size_hint));
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read error"));
  return bytes;
}

// A ".ts" name is shared by MPEG transport streams and TypeScript sources. Only a file with the
// sync byte where the first two packets start is taken for video; the rest are read as text.
bool looks_like_transport_stream(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[kTsPacketBytes + 1];
  if (!in.read(head, sizeof head)) return false;
  return static_cast<unsigned char>(head[0]) == kTsSyncByte &&
         static_cast<unsigned char>(head[kTsPacketBytes]) == kTsSyncByte;
}

std::string base64_standard(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The byte length of the first `chars` characters of valid UTF-8 text, and the text's count.
std::pair<std::size_t, std::size_t> cut_and_count(std::string_view text, std::size_t chars) {
  std::size_t count = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == chars) cut = i;
    ++count;
  }
  return {cut, count};
}

bool refused(const fs::path& resolved, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (platform::path_inside(resolved, folder)) return true;
  }
  return false;
}

void begin_reply(json::Writer& w, std::string_view kind, std::string_view path, std::uint64_t size) {
  w.begin_object();
  w.member("kind", kind);
  w.member("path", path);
  w.member("size_bytes", size);
}

void reply_meta(http::HttpReply& reply, std::string_view kind, std::string_view path, std::uint64_t size,
                std::string_view message) {
  json::Writer w;
  begin_reply(w, kind, path, size);
  w.member("message", message);
  w.end_object();
  http::reply_json(reply, w.str());
}

void extract(http::RequestContext& context, const FileExtractInputs& inputs) {
  if (context.request.body.size() > kJsonBodyLimitBytes) return http::refuse(context.reply, kInvalidJson);
  auto request = http::read_json_body<FileExtractReq>(context, kInvalidJson);
  if (!request) return;
  const std::string path(settings_records::detail::trim(request->path));
  if (path.empty()) return reply_error(context.reply, 400, msg::kPathRequired);

  // As root, every look at the file is made with the real user's rights: the route must not show
  // them a file that only root may read.
  const platform::ReadAsUser as_user;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return reply_error(context.reply, 404, msg::kFileDoesNotExist);
  // The path with its links resolved, and the file it names as opened (a bind mount of the
  // working folder elsewhere has another path).
  const base::UniqueFd named(::open(resolved.c_str(), O_PATH | O_CLOEXEC));
  if (inputs.work_folder.holds(resolved) || (named && inputs.work_folder.holds_fd(named.get())) ||
      refused(resolved, inputs.refused_folders))
    return reply_error(context.reply, 403, msg::kPathIsWorkingFile);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0)
    return reply_error(context.reply, 500,
                       fmt::format("{}{}", msg::kFailedToReadMetadata, std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return reply_error(context.reply, 400, msg::kPathIsDirectory);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string ext = extension_of(path);

  if (is_video_extension(ext) && (ext != "ts" || looks_like_transport_stream(resolved)))
    return reply_meta(context.reply, "video", path, size, msg::kVideoMessage);
  if (is_image_extension(ext)) {
    if (size > kImageLimitBytes) {
      json::Writer w;
      begin_reply(w, "image", path, size);
      w.member("message", msg::kImageTooLarge);
      w.member("too_large", true);
      w.end_object();
      return http::reply_json(context.reply, w.str());
    }
    auto bytes = read_whole(resolved, size);
    if (!bytes)
      return reply_error(context.reply, 500, fmt::format("{}{}", msg::kFailedToReadImage, bytes.error()));
    json::Writer w;
    begin_reply(w, "image", path, size);
    w.member("media_type", std::string(icon::image_mime_for_ext(ext)));
    w.member("base64", base64_standard(*bytes));
    w.end_object();
    return http::reply_json(context.reply, w.str());
  }

  std::string text = extract::extract_text_for_chat(resolved.string(), chat_extractor_map());
  if (text.empty()) {
    auto bytes = read_whole(resolved, size);
    if (bytes && base::is_valid_utf8(*bytes)) text = std::move(*bytes);
  }
  if (text.empty()) return reply_meta(context.reply, "unsupported", path, size, msg::kUnsupportedFile);
  const auto [cut, count] = cut_and_count(text, kTextLimitChars);
  const bool truncated = count > kTextLimitChars;
  if (truncated) text.resize(cut);
  json::Writer w;
  begin_reply(w, "text", path, size);
  w.member("char_count", static_cast<std::uint64_t>(count));
  w.member("truncated", truncated);
  w.member("text", text);
  w.end_object();
  http::reply_json(context.reply, w.str());
}

}  // namespace

FileExtractInputs daemon_file_extract_inputs(const fs::path& root) {
  FileExtractInputs inputs;
  // Its settings, keys, log, indexes, pages and downloaded updates: nothing there is for a chat.
  inputs.work_folder = root.empty() ? platform::WorkFolder::current() : platform::WorkFolder(root);
  // Older layouts kept the update folder in the real user's home.
  std::vector<fs::path> folders;
  std::error_code ec;
  std::optional<std::string> home;
  if (auto user = platform::resolve_real_user()) home = user->home;
  if (!home) {
    if (const char* env = std::getenv("HOME")) home = std::string(env);
  }
  if (home && !home->empty()) folders.push_back(fs::path(*home) / ".update");
  for (const fs::path& folder : folders) {
    // Compared with resolved request paths, so resolved themselves (a folder that does not exist
    // yet keeps its absolute form).
    const fs::path real = fs::weakly_canonical(folder, ec);
    inputs.refused_folders.push_back(ec ? folder : real);
  }
  return inputs;
}

http::Handler file_extract_text_handler(FileExtractInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) { extract(context, inputs); };
}

}  // namespace vandrelle::com::llm
