/*
 * Runs an audio search on another server and answers such searches for others. The asking side
 * uploads the query file, sends the sampling plan with the upload id it got back, reads the reply
 * and then deletes the upload. The answering side checks the plan, finds the upload in its query
 * cache, plans the file again and searches only if both plans agree. Its refusals and search
 * failures travel as coded replies with status 200, while an unreadable body gives 400 and a
 * failed encoding 500.
 */
#include "core/com/audio_search/audio_peer_search.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/com/audio_query/plan.hpp"
#include "core/com/audio_search/audio_routes.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/state_key.hpp"
#include "core/settings/config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;

// The name is used only if the entry found is for this very status. That also covers the
// narrowing: 65940 becomes 404 in 16 bits, differs from the status, and is printed as a bare
// number.
std::string status_text(int status) {
  const http::StatusText text = http::error_status_text(static_cast<std::uint16_t>(status));
  return text.code == status ? fmt::format("{} {}", status, text.name) : std::to_string(status);
}

bool in_2xx(int status) { return status >= 200 && status <= 299; }

// A multipart body: the file and its name as the search knows it.
std::string upload_body(const std::string& boundary, const std::string& file_name,
                        const std::string& part_name, const std::string& bytes,
                        const std::string& query_name) {
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     part_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  // The leading CRLF belongs to the delimiter, not to the file, so the file's bytes gain no line
  // end. The "--" after the last boundary closes the body.
  body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file_name\"\r\n\r\n" +
          query_name + "\r\n--" + boundary + "--\r\n";
  (void)file_name;
  return body;
}

// "upload_id" of the upload route's JSON reply.
std::expected<std::string, std::string> upload_id_of(const std::string& body) {
  // Goes key by key, so other fields are skipped and their order does not matter. If the field
  // occurs twice, the last one wins.
  json::Reader reader(body);
  if (auto begun = reader.begin_object("struct AudioUploadJson"); !begun)
    return std::unexpected(begun.error().message());
  std::string id;
  bool found = false;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error().message());
    if (!*key) break;
    if (auto colon = reader.colon(); !colon) return std::unexpected(colon.error().message());
    if (**key == "upload_id") {
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error().message());
      id = std::move(*text);
      found = true;
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::unexpected(skipped.error().message());
    }
  }
  if (auto ended = reader.end_object(); !ended) return std::unexpected(ended.error().message());
  if (!found) return std::unexpected(std::string("missing field `upload_id`"));
  return id;
}

// Uses status 200 because the asking side reports a non-2xx answer by its status alone, without
// decoding the body; the code and message would be lost.
void send_audio_peer_error(http::RequestContext& context, std::string tag, std::string_view code,
                           std::string message) {
  AudioPeerReply reply;
  reply.request_tag = std::move(tag);
  reply.error_code = std::string(code);
  reply.error_message = std::move(message);
  auto bytes = encode_audio_peer_reply(reply);
  if (!bytes) return http::render_json_error(context.reply, 500, bytes.error().message);
  context.reply.status = 200;
  context.reply.headers.set("Content-Type", "application/octet-stream");
  context.reply.write(*bytes);
}

// Order counts: the same tracks in another order are a different plan, and one moved checkpoint
// boundary is enough to differ.
bool same_plan(const std::vector<audio_query::AudioTrackPlan>& a,
               const std::vector<audio_query::AudioTrackPlan>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].stream.stream_index != b[i].stream.stream_index ||
        a[i].stream.start_offset_ms != b[i].stream.start_offset_ms ||
        a[i].stream.duration_ms != b[i].stream.duration_ms ||
        a[i].effective_start_ms != b[i].effective_start_ms ||
        a[i].effective_end_ms != b[i].effective_end_ms || a[i].checkpoints != b[i].checkpoints)
      return false;
  }
  return true;
}

// Allows tab and 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed (negative) or
// unsigned (above 0x7e). An empty name passes.
bool printable_name(std::string_view name) {
  for (char c : name)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

AudioTargetOutcome search_remote_audio(const AudioSearchShared& shared, const AudioSearchTarget& target,
                                       const AudioPeerSend& send) {
  const std::string& server = target.server_name;
  std::ifstream in(shared.query_path, std::ios::binary);
  if (!in) return fmt::format("{}: {}", shared.query_path, std::strerror(errno));
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string boundary = "vandrelle-audio-query-boundary";
  AudioPeerCall upload{"POST",
                       std::string(kAudioQueryUploadPath),
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                       upload_body(boundary, shared.file_name,
                                   fs::path(shared.query_path).filename().string(), bytes, shared.file_name)};
  auto uploaded = send(server, upload);
  // The result has two layers: an empty outer one means no login token, an inner error means the
  // call failed. The HTTP status is a third test, since an answer with a bad status is still an
  // answer.
  if (!uploaded) return server + ": remote login token is missing";
  if (!*uploaded) return uploaded->error().message;
  if (!in_2xx((*uploaded)->status)) return "remote audio upload failed: " + status_text((*uploaded)->status);
  auto upload_id = upload_id_of((*uploaded)->body);
  // The returns up to this one send no delete, as there is no id to name the upload by.
  if (!upload_id) return upload_id.error();

  // The lambda gives its early returns one common exit, so the delete below follows each of them.
  const auto outcome = [&]() -> AudioTargetOutcome {
    AudioPeerRequest request = shared.request;
    request.upload_id = *upload_id;
    request.drive_indices = target.drive_indices;
    auto message = encode_audio_peer_request(request);
    if (!message) return message.error().message;
    // The peer's handler prefers this server_name header to the name in its own settings.
    auto answer = send(server, {"POST",
                                "/api/audio_search_internal",
                                {{"Content-Type", "application/octet-stream"}, {"server_name", server}},
                                std::move(*message)});
    if (!answer) return server + ": remote login token is missing";
    if (!*answer) return answer->error().message;
    if (!in_2xx((*answer)->status)) return "remote audio search failed: " + status_text((*answer)->status);
    auto reply = decode_audio_peer_reply((*answer)->body);
    if (!reply) return reply.error().message;
    // A coded refusal arrives with status 200, so it shows only after decoding.
    if (!reply->error_code.empty()) return reply->error_code + ": " + reply->error_message;
    return audio_query::AudioLocalReply{std::move(reply->hits), std::move(reply->tracks),
                                        std::move(reply->warnings)};
  }();
  // The upload goes whatever the search gave; the peer's purge is the fallback.
  (void)send(server, {"DELETE", std::string(kAudioQueryUploadPath) + "/" + *upload_id, {}, {}});
  // The delete's result is dropped, so a failed cleanup does not turn a good search into an error.
  return outcome;
}

http::Handler audio_search_internal_handler() {
  return [](http::RequestContext& context) {
    const std::string& body = context.request.body;
    auto request = validate_audio_plan(body);
    if (!request) {
      const std::string& text = request.error().message;
      // The coded replies here carry an empty tag, because a failed validation returns no request
      // to take it from.
      switch (request.error().cause) {
        case AudioSearchFailure::incompatible_version:
          return send_audio_peer_error(context, "", "incompatibleVersion", text);
        case AudioSearchFailure::invalid_plan:
          return send_audio_peer_error(context, "", "invalidPlan", text);
        default:
          return http::render_json_error(context.reply, 400, text);
      }
    }
    const std::string& tag = request->request_tag;
    const fs::path cached = fs::path(audio_store::kQueryCacheDir) / request->upload_id;
    struct stat st {};
    // The id check must stay first: the id comes from the caller and is part of the path, so only
    // an accepted one may reach stat. A missing file and a directory both give missingUpload.
    if (!valid_audio_upload_id(request->upload_id) || ::stat(cached.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      return send_audio_peer_error(context, tag, "missingUpload", std::string(kMissingUpload));
    // The sent plan serves only for comparison: the tracks searched below are the ones planned
    // here from the cached file and the sent range.
    auto plan = audio_query::plan_audio_query_job(cached.string(), request->query_range);
    if (!plan) return send_audio_peer_error(context, tag, "invalidQuery", plan.error().text());
    if (!same_plan(plan->tracks, request->tracks))
      return send_audio_peer_error(context, tag, "invalidPlan", std::string(kInvalidSamplingPlan));
    std::string name;
    // A printable header wins, then the settings; with neither, the name stays empty. An
    // unprintable header is passed over, not refused.
    if (auto header = context.request.headers.get("server_name"); header && printable_name(*header)) {
      name = std::string(*header);
    } else if (auto settings = context.states.get(http::kSettingsState); settings && *settings) {
      name = (*settings)->server_name;
    }
    audio_query::AudioMatchOptions options;
    options.server_name = name;
    options.drive_indices = request->drive_indices;
    options.min_hit_checkpoint_count = request->min_hit_checkpoint_count;
    options.fast_mode = request->fast_mode;
    // head is lent as a raw pointer, so plan must stay alive through this call.
    auto match = audio_query::run_local_audio_match(cached.string(), plan->tracks, plan->skipped, options,
                                                    plan->head.get());
    if (!match) return send_audio_peer_error(context, tag, "searchFailed", match.error().text());
    AudioPeerReply reply;
    reply.request_tag = tag;
    reply.hits = std::move(match->hits);
    reply.tracks = std::move(match->tracks);
    reply.warnings = std::move(match->warnings);
    auto bytes = encode_audio_peer_reply(reply);
    // A coded reply would need the encoder that just failed, so this answer is plain JSON.
    if (!bytes) return http::render_json_error(context.reply, 500, bytes.error().message);
    context.reply.status = 200;
    context.reply.headers.set("Content-Type", "application/octet-stream");
    context.reply.write(*bytes);
  };
}

}  // namespace vandrelle::com::audio_search
