/*
 * Counts the segment metas still in use, derives new states of a segment from old ones and names
 * the files of each state. New metas are registered through track_in, which stores a weak entry in
 * the shared state and raises the count; when the last copy goes, the destructor lowers the count,
 * wakes waiters on `changed` and then runs the release listener. Deriving adds a separately
 * tracked meta with the same segment id and leaves the old one unchanged.
 */
#include "textrix/src/segment/segment_meta.hpp"

#include <fmt/format.h>

#include "textrix/common/panic.hpp"

namespace textrix {

// Held through a shared_ptr by the registry and by each tracked meta, so a meta that outlives the
// registry object can still lower the count.
struct SegmentMetaRegistryState {
  mutable std::mutex mu;
  std::vector<std::weak_ptr<SegmentMeta::Tracked>> entries;  // GUARDED_BY(mu)
  std::size_t living = 0;                                    // GUARDED_BY(mu)
  std::condition_variable changed;
  std::shared_ptr<const std::function<void()>> on_release;  // GUARDED_BY(mu)

  // Dropping dead entries only once they are at least half the list keeps registration O(1)
  // amortised without scanning on every call.
  void compact_locked() {
    // With 10 entries, 6 living returns at once (10 < 12), while 5 living starts the sweep.
    if (entries.empty() || entries.size() < 2 * living) return;
    for (std::size_t i = 0; i < entries.size();) {
      if (entries[i].expired()) {
        // The last entry fills the gap and `i` stays, because the moved entry is still untested.
        // Entries therefore do not keep their order of registration.
        entries[i] = std::move(entries.back());
        entries.pop_back();
      } else {
        ++i;
      }
    }
  }
};

TrackedSegmentMeta::~TrackedSegmentMeta() {
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard lock(registry->mu);
    --registry->living;
    registry->changed.notify_all();
    // Copying the pointer under the lock keeps the function alive for the call below, even if
    // set_release_listener replaces it meanwhile.
    listener = registry->on_release;
  }
  // Outside the registry's lock: the listener takes locks of its own.
  if (listener) (*listener)();
}

std::string_view component_extension(SegmentComponent component) {
  switch (component) {
    case SegmentComponent::Postings:
      return "idx";
    case SegmentComponent::Positions:
      return "pos";
    case SegmentComponent::FastFields:
      return "fast";
    case SegmentComponent::FieldNorms:
      return "fieldnorm";
    case SegmentComponent::Terms:
      return "term";
    case SegmentComponent::Store:
      return "store";
    case SegmentComponent::TempStore:
      return "store.temp";
    case SegmentComponent::Delete:
      return "del";
  }
  return "";
}

std::string DeleteMeta::debug() const {
  return fmt::format("DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }}", num_deleted_docs, opstamp);
}

std::string InnerSegmentMeta::debug() const {
  return fmt::format(
      "InnerSegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {}, include_temp_doc_store: {} }}",
      segment_id.debug(), max_doc, deletes ? "Some(" + deletes->debug() + ")" : "None",
      include_temp_doc_store->load() ? "true" : "false");
}

SegmentMetaRegistry::SegmentMetaRegistry() : state_(std::make_shared<State>()) {}

SegmentMeta SegmentMetaRegistry::track(InnerSegmentMeta inner) { return track_in(state_, std::move(inner)); }

SegmentMeta SegmentMetaRegistry::track_in(const std::shared_ptr<State>& state, InnerSegmentMeta inner) {
  auto tracked = std::make_shared<SegmentMeta::Tracked>();
  tracked->inner = std::move(inner);
  tracked->registry = state;
  std::lock_guard lock(state->mu);
  state->compact_locked();
  state->entries.push_back(tracked);
  ++state->living;
  state->changed.notify_all();
  return SegmentMeta(std::move(tracked));
}

std::vector<SegmentMeta> SegmentMetaRegistry::living_metas() const {
  std::lock_guard lock(state_->mu);
  state_->compact_locked();
  std::vector<SegmentMeta> out;
  for (const auto& weak : state_->entries) {
    // lock() fails once the last owner is gone, even if the destructor still waits for the mutex,
    // so living_count can briefly exceed the size of this list. Each meta returned is a new owner
    // and holds off the release.
    if (auto strong = weak.lock()) out.push_back(SegmentMeta(std::move(strong)));
  }
  return out;
}

void SegmentMetaRegistry::set_release_listener(std::function<void()> listener) {
  std::lock_guard lock(state_->mu);
  state_->on_release =
      listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
}

std::size_t SegmentMetaRegistry::living_count() const {
  std::lock_guard lock(state_->mu);
  return state_->living;
}

// Only a meta with no documents and no deletes can be given a count; otherwise this panics. The
// new meta gets its own temp store flag, set to true, instead of sharing the original's.
SegmentMeta SegmentMeta::derive_with_doc_count(std::uint32_t max_doc) const {
  if (tracked_->inner.max_doc != 0) panic("assertion failed: self.tracked.max_doc == 0");
  if (tracked_->inner.deletes) panic("assertion failed: self.tracked.deletes.is_none()");
  InnerSegmentMeta inner;
  inner.segment_id = id();
  inner.max_doc = max_doc;
  inner.include_temp_doc_store = std::make_shared<std::atomic<bool>>(true);
  return SegmentMetaRegistry::track_in(tracked_->registry, std::move(inner));
}

// The new deletes replace earlier ones, so num_deleted_docs is the segment's total, not an
// increment. It may equal max_doc; a larger number panics.
SegmentMeta SegmentMeta::derive_with_deletes(std::uint32_t num_deleted_docs, std::uint64_t opstamp) const {
  if (num_deleted_docs > max_doc()) panic("There cannot be more deleted docs than there are docs.");
  InnerSegmentMeta inner;
  inner.segment_id = id();
  inner.max_doc = max_doc();
  inner.deletes = DeleteMeta{num_deleted_docs, opstamp};
  inner.include_temp_doc_store = std::make_shared<std::atomic<bool>>(true);
  return SegmentMetaRegistry::track_in(tracked_->registry, std::move(inner));
}

Path SegmentMeta::relative_path(SegmentComponent component) const {
  // Without deletes the opstamp is 0, which shows only in the Delete name: the plain id followed
  // by ".0.del".
  return segment_file_name(id(), component, delete_opstamp().value_or(0));
}

Path SegmentMeta::custom_path(std::string_view extension) const {
  return Path(id().plain() + "." + std::string(extension));
}

// Only the delete file carries an opstamp, so newer deletes get a file of their own while the
// other names stay the same for every meta of the segment.
Path segment_file_name(const SegmentId& id, SegmentComponent component, std::uint64_t delete_opstamp) {
  if (component == SegmentComponent::Delete)
    return Path(fmt::format("{}.{}.del", id.plain(), delete_opstamp));
  return Path(id.plain() + "." + std::string(component_extension(component)));
}

std::set<Path> list_segment_files(std::span<const SegmentMeta> metas,
                                  std::span<const std::string> extra_extensions) {
  // A set, because two metas of one segment give the same names for all but the delete file.
  std::set<Path> out;
  for (const SegmentMeta& meta : metas) {
    for (std::string_view ext : kBuiltinExtensions) out.insert(meta.custom_path(ext));
    for (const std::string& ext : extra_extensions) out.insert(meta.custom_path(ext));
    // Added even for a meta without deletes, under opstamp 0: the result holds the names a segment
    // may use, and no file is looked up.
    out.insert(meta.relative_path(SegmentComponent::Delete));
    if (meta.include_temp_doc_store()) out.insert(meta.relative_path(SegmentComponent::TempStore));
  }
  return out;
}

}  // namespace textrix
