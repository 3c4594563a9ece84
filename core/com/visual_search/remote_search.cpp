#include "core/com/visual_search/remote_search.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <shared_mutex>
#include <thread>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/visual_media/query_cache.hpp"
#include "core/com/visual_search/local_search.hpp"
#include "core/com/visual_search/query_prepare.hpp"
#include "core/com/visual_search/selection.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_peer.capnp.h"
#include "core/http/error_reply.hpp"
#include "core/http/http_message.hpp"
#include "core/http/state_key.hpp"
#include "core/peer/peer_client.hpp"
#include "core/peer/remote_login.hpp"
#include "core/settings/config.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {

namespace fs = std::filesystem;

namespace {

struct InvalidText {};

std::string text_of(capnp::Text::Reader t) {
  std::string s(t.cStr(), t.size());
  if (!base::is_valid_utf8(s)) throw InvalidText{};
  return s;
}

std::string to_bytes(capnp::MessageBuilder& message) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

kj::Array<capnp::word> words_of(const std::string& bytes) {
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  if (!bytes.empty()) std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
  return words;
}

capnp::ReaderOptions reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kVisualPeerTraversalWords;
  options.nestingLimit = kVisualPeerNestingLimit;
  return options;
}

// The reply of an upload: all six keys with their types; only the id is used.
struct UploadReply {
  std::string upload_id;
  std::string sha256;
  std::uint64_t size = 0;
  std::string file_name;
  std::string mime;
  std::uint64_t expires_at = 0;
};
json::Status read_json(json::Reader& r, UploadReply& out) {
  return json::read_record(r, "VisualUploadResponse",
                           {json::required("upload_id", out.upload_id), json::required("sha256", out.sha256),
                            json::required("size", out.size), json::required("file_name", out.file_name),
                            json::required("mime", out.mime), json::required("expires_at", out.expires_at)});
}

std::string status_text(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 404:
      return "404 Not Found";
    case 408:
      return "408 Request Timeout";
    case 413:
      return "413 Payload Too Large";
    case 500:
      return "500 Internal Server Error";
    case 504:
      return "504 Gateway Timeout";
    default:
      return std::to_string(status);
  }
}

// A multipart body pulled from the file as it is sent: the part's head, the file, the text part.
struct MultipartFileBody {
  std::string head;
  base::UniqueFd fd;
  std::string tail;
  std::size_t head_at = 0, tail_at = 0;
  bool file_done = false;

  std::expected<std::size_t, http::BodyError> pull(char* data, std::size_t size) {
    if (head_at < head.size()) {
      const std::size_t n = std::min(size, head.size() - head_at);
      std::memcpy(data, head.data() + head_at, n);
      head_at += n;
      return n;
    }
    while (!file_done) {
      const ssize_t n = ::read(fd.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return http::body_failure(http::BodyError::Kind::read, std::strerror(errno));
      if (n > 0) return static_cast<std::size_t>(n);
      file_done = true;
    }
    const std::size_t n = std::min(size, tail.size() - tail_at);
    std::memcpy(data, tail.data() + tail_at, n);
    tail_at += n;
    return n;
  }
};

}  // namespace

std::expected<std::string, VisualQueryError> build_visual_search_request(
    const std::string& upload_id, const std::vector<std::uint8_t>& drives, const VisualSearchParams& params) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<VisualPeerRequest>();
    root.setTopK(static_cast<std::uint32_t>(params.top_k));
    root.setFastMode(params.fast_mode);
    root.setSearchDetail(static_cast<std::uint32_t>(params.search_detail));
    root.setMinMatchCount(params.min_match_count);
    root.setReserved("");
    root.setUploadId(upload_id);
    auto list = root.initDriveIndices(static_cast<unsigned>(drives.size()));
    for (unsigned i = 0; i < drives.size(); ++i) list.set(i, drives[i]);
    return to_bytes(message);
  } catch (const kj::Exception& e) {
    return visual_failure(VisualQueryErrorKind::bad_message, e.getDescription().cStr());
  }
}

std::expected<VisualPeerSearch, VisualQueryError> read_visual_search_request(const std::string& bytes) {
  if (bytes.size() % sizeof(capnp::word) != 0)
    return visual_failure(VisualQueryErrorKind::invalid_request, "Invalid Cap'n Proto request");
  kj::Array<capnp::word> words = words_of(bytes);
  VisualPeerSearch out;
  try {
    capnp::FlatArrayMessageReader reader(words.asPtr(), reader_options());
    VisualPeerRequest::Reader root;
    try {
      root = reader.getRoot<VisualPeerRequest>();
    } catch (const kj::Exception&) {
      return visual_failure(VisualQueryErrorKind::invalid_request, "Invalid visual search request");
    }
    try {
      if (root.hasUploadId()) {
        std::string id(root.getUploadId().cStr(), root.getUploadId().size());
        if (base::is_valid_utf8(id)) out.upload_id = std::move(id);
      }
    } catch (const kj::Exception&) {
      out.upload_id.clear();
    }
    try {
      for (const std::uint8_t d : root.getDriveIndices()) out.drive_indices.push_back(d);
    } catch (const kj::Exception&) {
      out.drive_indices.clear();
    }
    const std::uint32_t top_k = root.getTopK();
    const std::uint32_t detail = root.getSearchDetail();
    const std::uint32_t min_count = root.getMinMatchCount();
    out.params.top_k = top_k == 0 ? 1 : std::min<std::uint32_t>(top_k, 100);
    out.params.search_detail = detail == 0 ? 128 : std::min<std::uint32_t>(detail, 512);
    out.params.min_match_count = min_count == 0 ? 2 : std::min<std::uint32_t>(min_count, 20);
    out.params.fast_mode = root.getFastMode();
  } catch (const kj::Exception&) {
    return visual_failure(VisualQueryErrorKind::invalid_request, "Invalid Cap'n Proto request");
  }
  return out;
}

std::expected<std::string, VisualQueryError> write_visual_search_reply(
    const std::vector<VisualSearchFileJson>& hits) {
  try {
    capnp::MallocMessageBuilder message;
    auto list = message.initRoot<VisualPeerReply>().initHits(static_cast<unsigned>(hits.size()));
    for (unsigned i = 0; i < hits.size(); ++i) {
      const VisualSearchFileJson& h = hits[i];
      auto m = list[i];
      m.setSize(h.size);
      m.setMediaKind(h.media_kind == "video" ? 1 : 0);
      m.setScore(h.score);
      m.setQueryStartMs(h.query_start_ms);
      m.setQueryEndMs(h.query_end_ms);
      m.setTargetStartMs(h.target_start_ms);
      m.setTargetEndMs(h.target_end_ms);
      m.setMatchCount(h.match_count);
      m.setServerName(h.server_name);
      m.setFullPath(h.full_path);
      m.setName(h.name);
      if (h.preview) {
        auto p = m.initPreview();
        p.setMime(h.preview->mime);
        // The preview travels as its bytes; the receiving side writes them as Base64.
        p.setData(
            kj::arrayPtr(reinterpret_cast<const kj::byte*>(h.preview->data.data()), h.preview->data.size()));
      }
    }
    return to_bytes(message);
  } catch (const kj::Exception& e) {
    return visual_failure(VisualQueryErrorKind::bad_message, e.getDescription().cStr());
  }
}

std::expected<std::vector<VisualSearchFileJson>, VisualQueryError> read_visual_search_reply(
    const std::string& bytes) {
  if (bytes.size() % sizeof(capnp::word) != 0)
    return visual_failure(VisualQueryErrorKind::bad_message, "message is not a whole number of words");
  kj::Array<capnp::word> words = words_of(bytes);
  std::vector<VisualSearchFileJson> hits;
  try {
    capnp::FlatArrayMessageReader reader(words.asPtr(), reader_options());
    for (const auto m : reader.getRoot<VisualPeerReply>().getHits()) {
      VisualSearchFileJson h;
      h.server_name = text_of(m.getServerName());
      h.full_path = text_of(m.getFullPath());
      h.name = text_of(m.getName());
      h.size = m.getSize();
      h.media_kind = m.getMediaKind() == 1 ? "video" : "image";
      h.score = m.getScore();
      h.query_start_ms = m.getQueryStartMs();
      h.query_end_ms = m.getQueryEndMs();
      h.target_start_ms = m.getTargetStartMs();
      h.target_end_ms = m.getTargetEndMs();
      h.match_count = m.getMatchCount();
      if (m.hasPreview() && m.getPreview().hasData()) {
        const auto p = m.getPreview();
        const auto data = p.getData();
        h.preview = records::MediaPreview{
            text_of(p.getMime()), std::string(reinterpret_cast<const char*>(data.begin()), data.size())};
      }
      hits.push_back(std::move(h));
    }
  } catch (const kj::Exception& e) {
    return visual_failure(VisualQueryErrorKind::bad_message, e.getDescription().cStr());
  } catch (const InvalidText&) {
    return visual_failure(VisualQueryErrorKind::bad_message, "reply text is not valid UTF-8");
  }
  return hits;
}

std::expected<std::vector<VisualSearchFileJson>, VisualQueryError> search_remote_visual(
    const peer::RemoteRegistry& registry, const std::string& server, const std::string& file_path,
    const std::string& file_name, const std::vector<std::uint8_t>& drives, const VisualSearchParams& params) {
  auto upload = peer::request_to_peer(registry, server, "POST", "/api/visual_query_upload_internal");
  if (!upload) return visual_failure(VisualQueryErrorKind::peer, "remote login token is missing");
  const std::string boundary = fmt::format("vandrelle-visual-{}", ::getpid());
  auto body = std::make_shared<MultipartFileBody>();
  const int raw = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0)
    return visual_failure(VisualQueryErrorKind::file_system,
                          fmt::format("{}: {}", file_path, std::strerror(errno)));
  body->fd = base::UniqueFd(raw);
  struct stat st {};
  ::fstat(body->fd.get(), &st);
  const std::string part_name = fs::path(file_path).filename().string();
  body->head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
      boundary, part_name, visual_media::media_type_for_name(part_name));
  body->tail =
      fmt::format("\r\n--{}\r\nContent-Disposition: form-data; name=\"file_name\"\r\n\r\n{}\r\n--{}--\r\n",
                  boundary, file_name, boundary);
  upload->headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
  upload->body_length = body->head.size() + static_cast<std::uint64_t>(st.st_size) + body->tail.size();
  upload->body_source = [body](char* data, std::size_t size) { return body->pull(data, size); };
  auto uploaded = peer::exchange(std::move(*upload));
  if (!uploaded) return visual_failure(VisualQueryErrorKind::peer, uploaded.error().message);
  if (uploaded->status < 200 || uploaded->status > 299)
    return visual_failure(VisualQueryErrorKind::peer,
                          "remote visual upload failed: " + status_text(uploaded->status));
  auto reply = json::parse<UploadReply>(uploaded->body);
  if (!reply) return visual_failure(VisualQueryErrorKind::bad_message, reply.error().message());

  std::expected<std::vector<VisualSearchFileJson>, VisualQueryError> outcome;
  auto message = build_visual_search_request(reply->upload_id, drives, params);
  if (!message) {
    outcome = std::unexpected(message.error());
  } else if (auto search = peer::request_to_peer(registry, server, "POST", "/api/visual_search_internal");
             !search) {
    outcome = visual_failure(VisualQueryErrorKind::peer, "remote login token is missing");
  } else {
    search->headers.emplace_back("server_name", server);
    search->body = std::move(*message);
    auto answered = peer::exchange(std::move(*search), std::size_t{512} << 20);
    if (!answered) {
      outcome = visual_failure(VisualQueryErrorKind::peer, answered.error().message);
    } else if (answered->status >= 200 && answered->status <= 299) {
      outcome = read_visual_search_reply(answered->body);
    } else {
      std::string text = "remote visual query returned " + status_text(answered->status);
      if (!answered->body.empty() && base::is_valid_utf8(answered->body)) text += ": " + answered->body;
      outcome = visual_failure(VisualQueryErrorKind::peer, std::move(text));
    }
  }
  if (auto remove = peer::request_to_peer(registry, server, "DELETE",
                                          "/api/visual_query_upload_internal/" + reply->upload_id))
    (void)peer::exchange(std::move(*remove));
  return outcome;
}

VisualSearchGroupResult search_remote_visual_group(const peer::RemoteRegistry& registry,
                                                   const VisualSearchTarget& target,
                                                   const PreparedVisualQuery& query,
                                                   const std::string& file_path, const std::string& file_name,
                                                   const VisualSearchParams& params) {
  VisualSearchGroupResult result;
  const std::string failed = "remote visual search failed on " + target.server_name + ": ";
  if (!query.is_video) {
    auto hits = search_remote_visual(registry, target.server_name, file_path, file_name, target.drive_indices,
                                     params);
    if (hits)
      result.hits = std::move(*hits);
    else
      result.warnings.push_back(failed + hits.error().message);
    return result;
  }
  // One frame after another: a peer sees at most one upload of this query at a time, and a
  // failing frame costs only its own hits.
  for (const QueryFrameImage& frame : query.frame_images) {
    auto hits = search_remote_visual(registry, target.server_name, frame.path, frame.name,
                                     target.drive_indices, params);
    if (!hits) {
      result.warnings.push_back(fmt::format("{}frame {}: {}", failed, frame.index, hits.error().message));
      continue;
    }
    for (VisualSearchFileJson& h : *hits) {
      h.query_start_ms = frame.start_ms;
      h.query_end_ms = frame.end_ms;
      h.query_frame_count = 0;
      result.hits.push_back(std::move(h));
    }
  }
  return result;
}

http::Handler visual_search_internal_handler() {
  return [](http::RequestContext& context) {
    auto task = new_visual_query_task();
    struct Release {
      VisualTaskPtr t;
      ~Release() { t->cancel(); }
    } release{task};
    auto request = read_visual_search_request(context.request.body);
    if (!request) {
      http::render_json_error(context.reply, 400, request.error().message);
      return;
    }
    const std::string& id = request->upload_id;
    const fs::path path = visual_path(settings::work_paths::kVisualQueryCacheFolder) / id;
    std::error_code ec;
    if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos || id == "." ||
        id == ".." || !fs::is_regular_file(fs::symlink_status(path, ec))) {
      http::render_json_error(context.reply, 400, "Missing uploaded query media");
      return;
    }
    std::string server_name;
    if (auto header = context.request.headers.get("server_name"); header && base::is_valid_utf8(*header))
      server_name = std::string(*header);
    else if (auto config = context.states.get(http::kSettingsState); config && *config)
      server_name = (*config)->server_name;
    const std::uint8_t kind = media_kind_for_path(path.string());
    if (kind != kMediaImage && kind != kMediaVideo) {
      http::render_json_error(context.reply, 500, "unsupported query media");
      return;
    }
    auto prepared = prepare_query_media(path, kind == kMediaVideo, *task);
    if (!prepared) {
      if (!prepared.error().stopped())
        http::render_json_error(context.reply, 500, prepared.error().message);
      else
        visual_query_error_reply(context.reply, prepared.error());
      return;
    }
    std::shared_ptr<ntfs_cache::SharedCore> core;
    if (auto shared = context.states.get(http::kCoreDataState); shared) core = *shared;
    auto found = search_local_visual(prepared->descriptors, prepared->frames, prepared->is_video,
                                     request->drive_indices, server_name, request->params,
                                     {core ? &core->lock : nullptr, core ? core->data.get() : nullptr}, *task,
                                     prepared->whole, prepared->framed);
    if (!found) {
      if (!found.error().stopped())
        http::render_json_error(context.reply, 500, found.error().message);
      else
        visual_query_error_reply(context.reply, found.error());
      return;
    }
    auto bytes = write_visual_search_reply(found->hits);
    if (!bytes) {
      http::render_json_error(context.reply, 500, bytes.error().message);
      return;
    }
    context.reply.status = 200;
    context.reply.write(*bytes);
  };
}

}  // namespace vandrelle::com::visual_search
