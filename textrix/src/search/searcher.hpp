// `Searcher`: the read side's snapshot of one index at one moment: a reader for every searchable
// segment that existed when it was made, a store reader for each, the schema, the index handle and
// the `SearcherGeneration` naming this set of segments. It never changes after it is built, so one
// request sees one consistent set of segments while commits go on beside it.
//
// A cheap, copyable, thread-safe handle: copies share one immutable record, which (with its
// segment readers, store caches and generation) goes away with the last copy. It serves as the
// BM25 statistics of the searches run on it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "textrix/src/index/index.hpp"
#include "textrix/src/query/bm25.hpp"
#include "textrix/src/query/query.hpp"
#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/search/executor.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix {

// The identity of a searcher's segment set: its number from the reader's counter and, per
// segment, the delete opstamp (absent without deletes).
struct SearcherGeneration {
  std::uint64_t generation_id = 0;
  std::map<SegmentId, std::optional<std::uint64_t>> segments;
};

// The generations still held by some searcher. Thread-safe.
class GenerationInventory {
 public:
  // Registers a generation; it stays listed while the returned handle (or a copy) lives.
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation);
  // The live generations, oldest registration first.
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const SearcherGeneration>> entries_;  // GUARDED_BY(mu_)
};

class Searcher;
class WarmingState;

class Searcher final : public Bm25Statistics {
 public:
  const Index& index() const { return rep_->index; }
  const Schema& schema() const { return rep_->index.schema(); }
  const SearcherGeneration& generation() const { return *rep_->generation; }
  // In segment order; position = `DocAddress::segment_ord`.
  const std::vector<std::shared_ptr<SegmentReader>>& segment_readers() const { return rep_->readers; }
  SegmentReaders readers_span() const { return rep_->readers; }
  const Executor& executor() const { return rep_->executor; }

  // The stored document of `address`. Errors: InvalidArgument for an ordinal beyond the
  // segments; the store's errors (DeserializeError for damaged bytes).
  TextrixResult<DefaultDocument> doc(DocAddress address) const;
  // About the first `want` bytes of the text `field` holds in `address`'s stored document, and the
  // text's whole length (see StoreReader::read_text_prefix). Errors as `doc`.
  TextrixResult<StoreReader::TextPrefix> text_prefix(DocAddress address, Field field, std::size_t want) const;
  // A window of that text around the token at `position` (see StoreReader::read_text_near);
  // nothing when the text has no map. Errors as `doc`.
  TextrixResult<std::optional<StoreReader::TextWindow>> text_near(DocAddress address, Field field,
                                                                  std::uint32_t position, std::size_t before,
                                                                  std::size_t after) const;

  // Matches of `query` over every segment (weight built without scores).
  TextrixResult<std::uint64_t> count(const Query& query) const {
    return query.count(readers_span(), schema());
  }
  TextrixResult<Explanation> explain(const Query& query, DocAddress address) const {
    return query.explain(*this, readers_span(), schema(), address);
  }

  // BM25 statistics: sums over the segments (deleted documents included in the document count).
  TextrixResult<std::uint64_t> total_num_tokens(std::uint32_t field) const override;
  TextrixResult<std::uint64_t> total_num_docs() const override;
  TextrixResult<std::uint64_t> doc_freq(const Term& term) const override;

  struct Rep {
    explicit Rep(Index i) : index(std::move(i)) {}
    Index index;
    std::vector<std::shared_ptr<SegmentReader>> readers;
    std::vector<StoreReader> stores;
    std::shared_ptr<const SearcherGeneration> generation;
    Executor executor = Executor::single_thread();
  };
  explicit Searcher(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

 private:
  std::shared_ptr<const Rep> rep_;
};

// The sum of the term's document frequency over the segments (0 without segments).
TextrixResult<std::uint64_t> term_doc_freq_over_segments(SegmentReaders readers, const Term& term);

// Lists the searchable segments and opens their readers under the meta lock, draws a generation
// number, opens a store reader per segment (`store_cache_blocks` blocks each or, with
// `store_cache_bytes` > 0, all of them in one cache of that many bytes) and hands the searcher to
// the warming state. Errors: LockFailure; the segment listing or open; IoError for a store; the
// warming error.
TextrixResult<Searcher> create_searcher(const Index& index, std::size_t store_cache_blocks,
                                        std::size_t store_cache_bytes, WarmingState& warming,
                                        std::atomic<std::uint64_t>& generation_counter,
                                        GenerationInventory& inventory);

}  // namespace textrix
