// The nearest-neighbour index of a vector column: the rows split into partitions around k-means
// centres, and each row's offset from its centre kept as product-quantized codes of four bits, one
// code for every two values (32 bytes a row for 128 values). The codes of 32 rows of a partition
// lie side by side, a sub-quantizer's 32 codes in 16 bytes, so that one byte shuffle looks up the
// table entries of 16 rows at once (64 with 512-bit vectors).
//
// The index only proposes candidates: its estimates rank the rows of the probed partitions, and
// the caller measures the best of them exactly. The estimate is the squared L2 distance, or for
// inner product the negated product of the query with the row's centre and code (the query's
// table is then the same for every partition, which makes probing many partitions cheap).
//
// Files: one per index (the caller writes a temporary file and renames it), in the machine's byte
// order: a header (8 bytes "VSIVF4PQ", u32 format version, metric, values, partitions, u64 rows),
// the centres (partitions × values f32), the code books (values / 2 × 16 × 2 f32), then for each
// partition its row count (u64), its ids (u64 each) and its code blocks. A file of another
// format version, or one that does not add up, does not load (the caller trains the index again).
//
// Thread rule: a loaded index may be searched from many threads at once; `add` and `remove_if`
// need it alone (the store changes a private copy and replaces the file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/vstore/vector_store.hpp"

namespace vandrelle::vstore {

enum class IvfMetric : std::uint8_t { inner_product = 0, l2 = 1 };

struct IvfTraining {
  std::uint32_t lists = 1;              // partitions
  std::uint32_t iterations = 50;        // k-means rounds of the partition centres, at most
  std::uint32_t points_per_list = 256;  // training sample per partition
};

struct IvfProbe {
  std::uint32_t lists = 1;      // nearest partitions searched per query
  std::size_t candidates = 64;  // best estimates proposed per query
  // With `filtered`, one bit per id (bit id % 8 of byte id / 8): only ids whose bit is set are
  // proposed.
  bool filtered = false;
  std::span<const std::uint8_t> allowed = {};
};

class IvfIndex {
 public:
  // An empty index whose partitions and code books are trained on `vectors` (`rows × dim` floats,
  // unit length for inner product). `dim` must be a positive multiple of 8 and at most 1024, and
  // there must be at least as many rows as partitions. Runs faiss's k-means, on OpenMP's threads.
  static Result<IvfIndex> train(IvfMetric metric, std::uint32_t dim, std::span<const float> vectors,
                                const IvfTraining& training);
  // "index file ...: ..." when the file is missing, of another version or inconsistent.
  static Result<IvfIndex> load(const std::filesystem::path& file);
  Result<void> save(const std::filesystem::path& file) const;

  IvfIndex(IvfIndex&&) noexcept;
  IvfIndex& operator=(IvfIndex&&) noexcept;
  ~IvfIndex();

  // Adds rows (`ids.size() × dim` floats) to their nearest partitions (on OpenMP's threads).
  void add(std::span<const float> vectors, std::span<const std::uint64_t> ids);
  // Drops every row whose id `gone` picks; returns how many went.
  std::size_t remove_if(const std::function<bool(std::uint64_t)>& gone);
  // Every id held, partition by partition.
  void for_each_id(const std::function<void(std::uint64_t)>& take) const;

  // Every partition's ids, partition by partition: `take(partition, ids)`.
  void for_each_list(const std::function<void(std::uint32_t, std::span<const std::uint64_t>)>& take) const;
  // For each query (`queries.size() / dim` of them), its `lists` nearest partitions (all of them
  // when there are fewer), ascending: the partitions `search` probes.
  void nearest_lists(std::span<const float> queries, std::uint32_t lists,
                     std::vector<std::vector<std::uint32_t>>& out) const;

  // For each query (`queries.size() / dim` of them), the ids of its best `probe.candidates` rows
  // by estimate among its `probe.lists` nearest partitions (fewer when those hold fewer), in no
  // particular order. Deterministic: the same queries give the same ids.
  void search(std::span<const float> queries, const IvfProbe& probe,
              std::vector<std::vector<std::uint64_t>>& out) const;

  IvfMetric metric() const;
  std::uint32_t dim() const;
  std::uint32_t lists() const;
  std::size_t size() const;

 private:
  struct Rep;
  explicit IvfIndex(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::vstore
