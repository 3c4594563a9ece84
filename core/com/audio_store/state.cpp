#include "core/com/audio_store/state.hpp"

#include <chrono>

namespace vandrelle::com::audio_store {

namespace {

bool same_identity(const AudioChange& a, const AudioChange& b, std::string_view op) {
  return a.full_path == b.full_path && a.object_key == b.object_key && a.modified == b.modified &&
         a.size == b.size && a.drive_index == b.drive_index && a.op == op;
}

}  // namespace

void AudioIndexState::set_last_error(std::string text) {
  std::unique_lock lock(last_error_lock);
  last_error = std::move(text);
}

std::string AudioIndexState::read_last_error() {
  std::shared_lock lock(last_error_lock);
  return last_error;
}

AudioIndexState& audio_state() {
  // Never destroyed: the worker may still wait on it while the process exits.
  static AudioIndexState* state = new AudioIndexState();
  return *state;
}

void reset_audio_state_for_tests() {
  AudioIndexState& s = audio_state();
  {
    std::unique_lock lock(s.pending_lock);
    s.pending.clear();
  }
  {
    std::unique_lock lock(s.ready_lock);
    s.ready.clear();
  }
  s.indexing = false;
  s.preparing = false;
  s.cancel_requested = false;
  s.current_file_count = 0;
  s.total_file_count = 0;
  s.start_time = 0;
  s.ready_files = 0;
  s.descriptor_rows = 0;
  s.worker_started = false;
  s.set_last_error({});
  s.wakeup.take_permit_for_tests();
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void begin_audio_preparation() {
  AudioIndexState& s = audio_state();
  s.cancel_requested = false;
  s.set_last_error({});
  s.current_file_count = 0;
  s.total_file_count = 0;
  s.start_time = unix_seconds_now();
  s.preparing = true;
}

std::uint64_t count_pending_audio_changes() {
  AudioIndexState& s = audio_state();
  std::shared_lock lock(s.pending_lock);
  std::uint64_t n = 0;
  for (const auto& [key, change] : s.pending) n += change.attempts < kMaxAttempts;
  return n;
}

std::uint64_t count_failed_audio_changes() {
  AudioIndexState& s = audio_state();
  std::shared_lock lock(s.pending_lock);
  std::uint64_t n = 0;
  for (const auto& [key, change] : s.pending) n += change.attempts >= kMaxAttempts;
  return n;
}

bool finish_audio_change(const AudioChange& change, std::string_view op, std::uint32_t attempts,
                         bool succeeded, bool cancelled) {
  if (cancelled) return false;
  AudioIndexState& s = audio_state();
  std::lock_guard feeder(s.feeder_lock);
  std::unique_lock lock(s.pending_lock);
  auto it = s.pending.find(change.key());
  if (it == s.pending.end() || !same_identity(it->second, change, op) || it->second.attempts != attempts)
    return false;
  if (succeeded) {
    s.pending.erase(it);
    return true;
  }
  it->second.attempts += 1;
  return it->second.attempts >= kMaxAttempts;
}

bool is_audio_change_current(const AudioChange& change, std::string_view op) {
  AudioIndexState& s = audio_state();
  std::shared_lock lock(s.pending_lock);
  auto it = s.pending.find(change.key());
  return it != s.pending.end() && same_identity(it->second, change, op);
}

void recompute_audio_totals() {
  AudioIndexState& s = audio_state();
  std::uint64_t files = 0, rows = 0;
  {
    std::shared_lock lock(s.ready_lock);
    for (const auto& [key, entry] : s.ready) {
      files += entry.has_audio;
      rows += entry.descriptor_count;
    }
  }
  s.ready_files = files;
  s.descriptor_rows = rows;
}

std::optional<AudioReadyEntry> current_audio_ready_entry(std::uint8_t drive_index, std::uint64_t object_key,
                                                         std::uint64_t generation) {
  AudioIndexState& s = audio_state();
  std::shared_lock lock(s.ready_lock);
  auto it = s.ready.find({drive_index, object_key});
  if (it == s.ready.end() || it->second.generation != generation || !it->second.has_audio)
    return std::nullopt;
  return it->second;
}

void queue_audio_change(const AudioChange& file, std::string_view op) {
  AudioIndexState& s = audio_state();
  AudioChange change = file;
  change.op = std::string(op);
  change.attempts = 0;
  {
    std::unique_lock lock(s.pending_lock);
    s.pending.insert_or_assign(change.key(), std::move(change));
  }
  s.wakeup.notify();
}

}  // namespace vandrelle::com::audio_store
