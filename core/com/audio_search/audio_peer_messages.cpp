/*
 * Turns audio peer requests and replies into Cap'n Proto bytes and back. Both encoders stamp the
 * version numbers, copy the record field by field into a message builder and flatten it. Both
 * readers copy the body into aligned words, compare the versions before any other field, and build
 * plain records that own their text. The request reader also enforces the rules of a sampling
 * plan, while the reply reader checks numbers only where they stand for a media kind or a state.
 * Library exceptions and bad text come back as error values.
 */
#include "core/com/audio_search/audio_peer_messages.hpp"

#include <cstring>
#include <set>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include "core/com/audio_search/audio_peer_messages.capnp.h"

namespace vandrelle::com::audio_search {
namespace {

namespace wire = ::audio_peer;

// The position of a text is its number on the wire: "no_audio" travels as 2. Encoder and decoder
// share this table, so reordering it changes what a peer with the old order reads; a new state
// belongs at the end.
constexpr std::string_view kTrackStates[] = {"ready", "too_short", "no_audio", "decode_failed",
                                             "insufficient_evidence"};
constexpr std::string_view kCheckpointStates[] = {"usable", "silence", "too_few_features", "unavailable"};

template <std::size_t N>
std::uint16_t state_number(const std::string_view (&table)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == text) return static_cast<std::uint16_t>(i);
  return 0;  // any other text travels as the first entry
}

template <class Builder>
void set_versions(Builder b) {
  b.setProtocolVersion(kAudioProtocolVersion);
  b.setDescriptorVersion(kAudioDescriptorVersion);
  b.setIndexSelectionVersion(kAudioSelectionVersion);
  b.setQuerySamplingVersion(kAudioSamplingVersion);
}

// All four numbers must be equal and no range is accepted, so raising one constant makes this
// build and its older peers refuse each other's messages.
template <class Reader>
bool versions_match(Reader r) {
  return r.getProtocolVersion() == kAudioProtocolVersion &&
         r.getDescriptorVersion() == kAudioDescriptorVersion &&
         r.getIndexSelectionVersion() == kAudioSelectionVersion &&
         r.getQuerySamplingVersion() == kAudioSamplingVersion;
}

// The flat array holds the segment table and then the segments in whole words, so the size is a
// multiple of 8, which both readers test for.
std::string to_bytes(capnp::MessageBuilder& message) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// The traversal limit bounds the words reached through pointers, counting repeated visits, and the
// nesting limit bounds the depth. Passing either raises a kj::Exception, which the readers report
// as `unreadable`.
capnp::ReaderOptions reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kAudioPeerTraversalWords;
  options.nestingLimit = kAudioPeerNestingLimit;
  return options;
}

// The body as aligned words (a body buffer carries no alignment promise).
kj::Array<capnp::word> words_of(std::string_view body) {
  // Rounds up so that a partial last word fits: 17 bytes take 3 words, and the 7 spare bytes stay
  // zero. The callers test the size only after this copy, so without the rounding the memcpy would
  // write past the end.
  auto words = kj::heapArray<capnp::word>((body.size() + 7) / 8);
  std::memset(words.begin(), 0, words.size() * sizeof(capnp::word));
  std::memcpy(words.begin(), body.data(), body.size());
  return words;
}

// Copies the text, so the result outlives the word buffer. A bad sequence throws
// std::invalid_argument, which the readers' second catch turns into `unreadable`; a call outside
// such a try would let it escape.
std::string text_of(capnp::Text::Reader text) {
  // Readers check UTF-8 themselves: the generated reader accepts any bytes.
  const std::string out(text.cStr(), text.size());
  std::size_t i = 0;
  while (i < out.size()) {
    const auto c = static_cast<unsigned char>(out[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three. A stray continuation byte such as 0x80 fits no case and gives 0. The test against the
    // size catches a sequence cut off by the end of the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > out.size()) throw std::invalid_argument("invalid utf-8 text");
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(out[i + k]) >> 6) != 2)
        throw std::invalid_argument("invalid utf-8 text");
    i += n;
  }
  return out;
}

// Counts the data words the sender really wrote. Cap'n Proto reads a field beyond a short data
// section as its default, without an error, so this size is what tells a missing field from a sent
// zero.
std::size_t data_words(capnp::AnyStruct::Reader any) { return any.getDataSection().size() / 8; }

struct PlanRefusal {
  std::string text;
};

}  // namespace

std::expected<std::string, AudioSearchError> encode_audio_peer_request(const AudioPeerRequest& request) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<wire::AudioPeerRequest>();
    set_versions(root);
    root.setTopK(request.top_k);
    root.setFastMode(request.fast_mode);
    root.setMinHitCheckpointCount(request.min_hit_checkpoint_count);
    root.setRequestTag(request.request_tag);
    root.setUploadId(request.upload_id);
    auto drives = root.initDriveIndices(static_cast<unsigned>(request.drive_indices.size()));
    for (unsigned i = 0; i < drives.size(); ++i) drives.set(i, request.drive_indices[i]);
    auto range = root.initQueryRange();
    // The range struct is written even without a range, and the flag then stays unset. Without the
    // flag, the reader could not tell "no range" from a range of zeros.
    if (request.query_range) {
      range.setHasRange(true);
      range.setStartMs(request.query_range->start_ms);
      range.setEndMs(request.query_range->end_ms);
    }
    auto tracks = root.initTracks(static_cast<unsigned>(request.tracks.size()));
    for (unsigned t = 0; t < tracks.size(); ++t) {
      const audio_query::AudioTrackPlan& plan = request.tracks[t];
      auto out = tracks[t];
      out.setStreamIndex(plan.stream.stream_index);
      out.setStartOffsetMs(plan.stream.start_offset_ms);
      out.setDurationMs(static_cast<std::uint64_t>(plan.stream.duration_ms));
      out.setEffectiveStartMs(plan.effective_start_ms);
      out.setEffectiveEndMs(plan.effective_end_ms);
      auto checkpoints = out.initCheckpoints(static_cast<unsigned>(plan.checkpoints.size()));
      for (unsigned c = 0; c < checkpoints.size(); ++c) {
        checkpoints[c].setId(plan.checkpoints[c].id);
        checkpoints[c].setStartMs(plan.checkpoints[c].start_ms);
        checkpoints[c].setEndMs(plan.checkpoints[c].end_ms);
        checkpoints[c].setCenterMs(plan.checkpoints[c].center_ms);
      }
    }
    return to_bytes(message);
  } catch (const kj::Exception& e) {
    return audio_failure(AudioSearchFailure::encode, e.getDescription().cStr());
  }
}

// Stops at the first failed check, so the error names one problem. The whole read sits in the try
// because Cap'n Proto checks pointers as they are followed: a damaged body may throw at a later
// getter, not just when the reader is made.
std::expected<AudioPeerRequest, AudioSearchError> validate_audio_plan(std::string_view body) {
  try {
    const auto words = words_of(body);
    if (body.size() % 8 != 0)
      return audio_failure(AudioSearchFailure::unreadable, "message ends in the middle of a word");
    capnp::FlatArrayMessageReader reader(words.asPtr(), reader_options());
    const auto root = reader.getRoot<wire::AudioPeerRequest>();
    // Comes before the plan checks, so a peer of another version is told so instead of getting a
    // complaint about its plan.
    if (!versions_match(root))
      return audio_failure(AudioSearchFailure::incompatible_version, std::string(kIncompatibleVersion));
    AudioPeerRequest out;
    if (root.hasQueryRange()) {
      const auto range = root.getQueryRange();
      if (range.getHasRange()) {
        // With fewer than three data words, a bound could be a default that was not sent. An empty
        // range such as 5000 to 5000 is refused too.
        if (data_words(capnp::AnyStruct::Reader(range)) < 3 || range.getStartMs() >= range.getEndMs())
          return audio_failure(AudioSearchFailure::invalid_plan, "invalidPlan: invalid query range");
        out.query_range = audio_query::AudioQueryRange{range.getStartMs(), range.getEndMs()};
      }
    }
    std::set<std::uint32_t> streams;
    for (const auto track : root.getTracks()) {
      if (!streams.insert(track.getStreamIndex()).second)
        return audio_failure(AudioSearchFailure::invalid_plan, "invalidPlan: duplicate stream index");
      const auto checkpoints = track.getCheckpoints();
      if (checkpoints.size() < audio_query::kMinCheckpoints ||
          checkpoints.size() > audio_query::kMaxCheckpoints)
        return audio_failure(AudioSearchFailure::invalid_plan, "invalidPlan: invalid checkpoint count");
      audio_query::AudioTrackPlan plan;
      plan.stream = {track.getStartOffsetMs(), static_cast<std::int64_t>(track.getDurationMs()),
                     track.getStreamIndex()};
      plan.effective_start_ms = track.getEffectiveStartMs();
      plan.effective_end_ms = track.getEffectiveEndMs();
      // A track cut short could have its times read as defaults. The result joins the checkpoint
      // test below, so such a track is reported as an invalid checkpoint.
      const bool whole = data_words(capnp::AnyStruct::Reader(track)) >= 5;
      for (unsigned i = 0; i < checkpoints.size(); ++i) {
        const auto c = checkpoints[i];
        const audio_query::AudioCheckpoint cp{c.getStartMs(), c.getEndMs(), c.getCenterMs(), c.getId()};
        // Ids must equal their position, spans must be non-empty and lie inside the effective
        // range, and the centre must lie in the half-open span. Spans may touch but not overlap:
        // after 0 to 1000, a start of 1000 passes and 999 fails. A checkpoint is pushed only after
        // it passes, so back() is the preceding one, and i == 0 keeps it from being called on an
        // empty vector.
        const bool ok = whole && cp.id == i && cp.start_ms < cp.end_ms &&
                        cp.start_ms >= plan.effective_start_ms && cp.end_ms <= plan.effective_end_ms &&
                        cp.center_ms >= cp.start_ms && cp.center_ms < cp.end_ms &&
                        (i == 0 || cp.start_ms >= plan.checkpoints.back().end_ms);
        if (!ok) return audio_failure(AudioSearchFailure::invalid_plan, "invalidPlan: invalid checkpoint");
        plan.checkpoints.push_back(cp);
      }
      // The comparison keeps the subtraction from wrapping: a start of 8000 with an end of 3000
      // counts as length 0, not as a huge value that would pass the minimum.
      const std::uint64_t length = plan.effective_end_ms > plan.effective_start_ms
                                       ? plan.effective_end_ms - plan.effective_start_ms
                                       : 0;
      if (length < audio_query::kMinTrackMs)
        return audio_failure(AudioSearchFailure::invalid_plan,
                             "invalidPlan: track shorter than five seconds");
      out.tracks.push_back(std::move(plan));
    }
    for (const std::uint8_t d : root.getDriveIndices()) out.drive_indices.push_back(d);
    out.min_hit_checkpoint_count = root.getMinHitCheckpointCount();
    // 0 is let through and handed on unchanged, as is 3 or more.
    if (out.min_hit_checkpoint_count == 1 || out.min_hit_checkpoint_count == 2)
      return audio_failure(AudioSearchFailure::invalid_plan, "invalidPlan: minimum hit count below three");
    out.request_tag = text_of(root.getRequestTag());
    out.upload_id = text_of(root.getUploadId());
    out.top_k = root.getTopK();
    out.fast_mode = root.getFastMode();
    return out;
  } catch (const kj::Exception& e) {
    return audio_failure(AudioSearchFailure::unreadable, e.getDescription().cStr());
  } catch (const std::invalid_argument& e) {
    return audio_failure(AudioSearchFailure::unreadable, e.what());
  }
}

// Results and errors share one message: an error reply has empty lists and a filled error_code,
// and the receiver tells the two apart by that code.
std::expected<std::string, AudioSearchError> encode_audio_peer_reply(const AudioPeerReply& reply) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<wire::AudioPeerReply>();
    set_versions(root);
    root.setRequestTag(reply.request_tag);
    auto hits = root.initHits(static_cast<unsigned>(reply.hits.size()));
    for (unsigned i = 0; i < hits.size(); ++i) {
      const audio_query::AudioHit& h = reply.hits[i];
      auto o = hits[i];
      o.setSize(h.size);
      o.setMediaKind(h.media_kind == "video" ? 1 : 0);
      o.setQueryStreamIndex(h.query_stream_index);
      o.setTargetStreamIndex(h.target_stream_index);
      o.setPlannedCount(h.planned_count);
      o.setQueryStartMs(h.query_start_ms);
      o.setQueryEndMs(h.query_end_ms);
      o.setTargetStartMs(h.target_start_ms);
      o.setTargetEndMs(h.target_end_ms);
      o.setUsableCount(h.usable_count);
      o.setHitCount(h.hit_count);
      o.setMeanDistance(h.mean_distance);
      o.setQueryCoverage(h.query_coverage);
      o.setMedianTimeErrorMs(h.median_time_error_ms);
      o.setTimeScale(h.time_scale);
      o.setFrequencyShiftBins(h.frequency_shift_bins);
      o.setEvidenceStartMs(h.evidence_start_ms);
      o.setEvidenceEndMs(h.evidence_end_ms);
      o.setServerName(h.server_name);
      o.setFullPath(h.full_path);
      o.setName(h.name);
      auto evidence = o.initEvidence(static_cast<unsigned>(h.evidence.size()));
      for (unsigned e = 0; e < evidence.size(); ++e) {
        const audio_query::AudioHitEvidence& x = h.evidence[e];
        evidence[e].setCheckpointId(x.checkpoint_id);
        evidence[e].setPairCount(x.pair_count);
        evidence[e].setQueryKeypointId(x.query_keypoint_id);
        evidence[e].setTargetKeypointId(x.target_keypoint_id);
        evidence[e].setQueryTimeMs(x.query_time_ms);
        evidence[e].setTargetTimeMs(x.target_time_ms);
        evidence[e].setMeanDistance(x.mean_distance);
      }
    }
    auto tracks = root.initTracks(static_cast<unsigned>(reply.tracks.size()));
    for (unsigned i = 0; i < tracks.size(); ++i) {
      const audio_query::AudioTrackState& t = reply.tracks[i];
      tracks[i].setStreamIndex(t.stream_index);
      // A state missing from the table would arrive as "ready", so a new one must be added there
      // before it is used.
      tracks[i].setState(state_number(kTrackStates, t.state));
      tracks[i].setPlannedCount(t.planned_count);
      tracks[i].setUsableCount(t.usable_count);
      auto checkpoints = tracks[i].initCheckpoints(static_cast<unsigned>(t.checkpoints.size()));
      for (unsigned c = 0; c < checkpoints.size(); ++c) {
        checkpoints[c].setId(t.checkpoints[c].id);
        checkpoints[c].setDescriptorCount(t.checkpoints[c].descriptor_count);
        checkpoints[c].setState(state_number(kCheckpointStates, t.checkpoints[c].state));
      }
    }
    auto warnings = root.initWarnings(static_cast<unsigned>(reply.warnings.size()));
    for (unsigned i = 0; i < warnings.size(); ++i) warnings.set(i, reply.warnings[i]);
    root.setErrorCode(reply.error_code);
    root.setErrorMessage(reply.error_message);
    return to_bytes(message);
  } catch (const kj::Exception& e) {
    return audio_failure(AudioSearchFailure::encode, e.getDescription().cStr());
  }
}

// Checks framing, versions, media kinds, states and text; counts, times and the relations between
// fields come out as the peer sent them. One bad entry fails the whole reply, so no partial list
// is returned.
std::expected<AudioPeerReply, AudioSearchError> decode_audio_peer_reply(std::string_view body) {
  try {
    const auto words = words_of(body);
    if (body.size() % 8 != 0)
      return audio_failure(AudioSearchFailure::unreadable, "message ends in the middle of a word");
    capnp::FlatArrayMessageReader reader(words.asPtr(), reader_options());
    const auto root = reader.getRoot<wire::AudioPeerReply>();
    if (!versions_match(root))
      return audio_failure(AudioSearchFailure::incompatible_version, std::string(kIncompatibleVersion));
    AudioPeerReply out;
    out.request_tag = text_of(root.getRequestTag());
    for (const auto h : root.getHits()) {
      audio_query::AudioHit hit;
      if (h.getMediaKind() > 1) return audio_failure(AudioSearchFailure::unreadable, "invalid media kind");
      hit.media_kind = h.getMediaKind() == 1 ? "video" : "audio";
      hit.size = h.getSize();
      hit.query_stream_index = h.getQueryStreamIndex();
      hit.target_stream_index = h.getTargetStreamIndex();
      hit.planned_count = h.getPlannedCount();
      hit.query_start_ms = h.getQueryStartMs();
      hit.query_end_ms = h.getQueryEndMs();
      hit.target_start_ms = h.getTargetStartMs();
      hit.target_end_ms = h.getTargetEndMs();
      hit.usable_count = h.getUsableCount();
      hit.hit_count = h.getHitCount();
      hit.mean_distance = h.getMeanDistance();
      hit.query_coverage = h.getQueryCoverage();
      hit.median_time_error_ms = h.getMedianTimeErrorMs();
      hit.time_scale = h.getTimeScale();
      hit.frequency_shift_bins = h.getFrequencyShiftBins();
      hit.evidence_start_ms = h.getEvidenceStartMs();
      hit.evidence_end_ms = h.getEvidenceEndMs();
      hit.server_name = text_of(h.getServerName());
      hit.full_path = text_of(h.getFullPath());
      hit.name = text_of(h.getName());
      // The values are matched by position, so their order must follow the members of
      // AudioHitEvidence; swapping two numbers of the same type would still compile.
      for (const auto e : h.getEvidence())
        hit.evidence.push_back({e.getCheckpointId(), e.getPairCount(), e.getQueryKeypointId(),
                                e.getTargetKeypointId(), e.getQueryTimeMs(), e.getTargetTimeMs(),
                                e.getMeanDistance()});
      out.hits.push_back(std::move(hit));
    }
    for (const auto t : root.getTracks()) {
      // The number indexes the table below, so it must be under its size, 5 here.
      if (t.getState() >= std::size(kTrackStates))
        return audio_failure(AudioSearchFailure::unreadable, "invalid track state");
      audio_query::AudioTrackState state;
      state.state = std::string(kTrackStates[t.getState()]);
      state.stream_index = t.getStreamIndex();
      state.planned_count = t.getPlannedCount();
      state.usable_count = t.getUsableCount();
      for (const auto c : t.getCheckpoints()) {
        if (c.getState() >= std::size(kCheckpointStates))
          return audio_failure(AudioSearchFailure::unreadable, "invalid checkpoint state");
        state.checkpoints.push_back(
            {std::string(kCheckpointStates[c.getState()]), c.getId(), c.getDescriptorCount()});
      }
      out.tracks.push_back(std::move(state));
    }
    for (const auto w : root.getWarnings()) out.warnings.push_back(text_of(w));
    // The code is copied, not acted on: a reply that carries an error still decodes successfully,
    // and the caller has to look at error_code.
    out.error_code = text_of(root.getErrorCode());
    out.error_message = text_of(root.getErrorMessage());
    return out;
  } catch (const kj::Exception& e) {
    return audio_failure(AudioSearchFailure::unreadable, e.getDescription().cStr());
  } catch (const std::invalid_argument& e) {
    return audio_failure(AudioSearchFailure::unreadable, e.what());
  }
}

}  // namespace vandrelle::com::audio_search
