// Segment metas: what "meta.json" says about one segment, shared by every holder, and the
// registry that knows which metas are still held anywhere (garbage collection keeps their files).
//
// `SegmentMeta` is a handle; copies share one immutable record (id, max_doc, delete record) whose
// only mutable part is the atomic `include_temp_doc_store` flag. A meta with another document
// count or delete record is a new record, registered in the same registry.
//
// `SegmentMetaRegistry` (one per index handle, shared by all its copies) counts the living
// records: registration adds one, the release of a record's last handle removes one; both wake
// the registry's condition variable. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/src/directory/directory.hpp"
#include "textrix/src/segment/segment_id.hpp"

namespace textrix {

// The files of a segment, each named by the plain segment id, "." and the component's extension.
enum class SegmentComponent { Postings, Positions, FastFields, FieldNorms, Terms, Store, TempStore, Delete };

// "idx", "pos", "fast", "fieldnorm", "term", "store", "store.temp", "del" (Delete's file name
// carries its opstamp before "del", see `segment_file_name`).
std::string_view component_extension(SegmentComponent component);

// The extensions of the three built-in segment plugins, in their fixed order.
inline constexpr std::string_view kBuiltinExtensions[] = {"fieldnorm", "term", "idx", "pos", "fast", "store"};

// Deletes applied to a segment: how many documents are deleted and up to which opstamp deletes
// were applied (the opstamp also names the delete file).
struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  std::uint64_t opstamp = 0;
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
  std::string debug() const;
};

// One segment as read from or written to "meta.json".
struct InnerSegmentMeta {
  SegmentId segment_id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  // True while the segment's store may still exist as its temporary file; never written out.
  std::shared_ptr<std::atomic<bool>> include_temp_doc_store = std::make_shared<std::atomic<bool>>(false);
  std::string debug() const;
};

class SegmentMetaRegistry;
struct SegmentMetaRegistryState;

// The shared record behind `SegmentMeta` handles; its destructor tells the registry.
struct TrackedSegmentMeta {
  InnerSegmentMeta inner;
  std::shared_ptr<SegmentMetaRegistryState> registry;
  ~TrackedSegmentMeta();
};

class SegmentMeta {
 public:
  SegmentMeta() = default;

  const SegmentId& id() const { return tracked_->inner.segment_id; }
  std::uint32_t max_doc() const { return tracked_->inner.max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return tracked_->inner.deletes; }
  // max_doc minus the deleted documents.
  std::uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::uint32_t num_deleted_docs() const { return deletes() ? deletes()->num_deleted_docs : 0; }
  std::optional<std::uint64_t> delete_opstamp() const {
    return deletes() ? std::optional(deletes()->opstamp) : std::nullopt;
  }
  bool include_temp_doc_store() const { return tracked_->inner.include_temp_doc_store->load(); }
  const InnerSegmentMeta& inner() const { return tracked_->inner; }

  // A new registered meta with `max_doc`; this one must have max_doc 0 and no deletes (else the
  // process stops). The new record's temporary-store flag is set.
  SegmentMeta derive_with_doc_count(std::uint32_t max_doc) const;
  // A new registered meta carrying the delete record; more deletes than documents stops the
  // process with "There cannot be more deleted docs than there are docs.".
  SegmentMeta derive_with_deletes(std::uint32_t num_deleted_docs, std::uint64_t opstamp) const;
  // Clears the temporary-store flag (seen through every handle of this record).
  void clear_temp_store_flag() const { tracked_->inner.include_temp_doc_store->store(false); }

  // The file name of a component of this segment.
  Path relative_path(SegmentComponent component) const;
  Path custom_path(std::string_view extension) const;

  bool valid() const { return tracked_ != nullptr; }
  // True when both handles share one record.
  bool same_record(const SegmentMeta& other) const { return tracked_ == other.tracked_; }

  using Tracked = TrackedSegmentMeta;

 private:
  friend class SegmentMetaRegistry;
  explicit SegmentMeta(std::shared_ptr<Tracked> tracked) : tracked_(std::move(tracked)) {}
  std::shared_ptr<Tracked> tracked_;
};

class SegmentMetaRegistry {
 public:
  SegmentMetaRegistry();
  SegmentMetaRegistry(const SegmentMetaRegistry&) = delete;
  SegmentMetaRegistry& operator=(const SegmentMetaRegistry&) = delete;

  // Registers `inner` and returns its first handle (`track_segment_meta`).
  SegmentMeta track(InnerSegmentMeta inner);
  // A handle to every record still held somewhere.
  std::vector<SegmentMeta> living_metas() const;
  std::size_t living_count() const;
  // Called, on the releasing thread and without the registry's lock, whenever the last handle of
  // a record goes; replaces the listener set before (an empty function removes it).
  void set_release_listener(std::function<void()> listener);

  using State = SegmentMetaRegistryState;

 private:
  friend class SegmentMeta;
  static SegmentMeta track_in(const std::shared_ptr<State>& state, InnerSegmentMeta inner);
  std::shared_ptr<State> state_;
};

// The file name of `component` for segment `id`; `delete_opstamp` fills the delete file's name
// (0 when the segment has no delete record).
Path segment_file_name(const SegmentId& id, SegmentComponent component, std::uint64_t delete_opstamp = 0);

// Every file that `metas` keep alive: per meta, one per built-in extension and per
// `extra_extensions`, the delete file, and the temporary store while its flag is set.
std::set<Path> list_segment_files(std::span<const SegmentMeta> metas,
                                  std::span<const std::string> extra_extensions);

}  // namespace textrix
