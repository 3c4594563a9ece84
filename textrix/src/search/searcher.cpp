/*
 * Opens a consistent set of segments as one immutable record and answers document lookups and term
 * statistics from it. `create_searcher` fills the record step by step: readers, generation,
 * stores, then warming. Readers and stores are kept in the same order, so one segment ordinal
 * indexes both. The inventory holds only weak references, so it observes generations without
 * keeping them alive.
 */
#include "textrix/src/search/searcher.hpp"

#include <fmt/format.h>

#include "textrix/src/search/warming_state.hpp"
#include "textrix/src/segment/segment_reader.hpp"
#include "textrix/src/store/block_cache.hpp"

namespace textrix {

// Expired entries are swept out on each registration, which keeps the list from growing with every
// reload. New entries go at the back, so registration order is kept.
std::shared_ptr<const SearcherGeneration> GenerationInventory::track(SearcherGeneration generation) {
  auto handle = std::make_shared<const SearcherGeneration>(std::move(generation));
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const auto& w) { return w.expired(); });
  entries_.push_back(handle);
  return handle;
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const SearcherGeneration>> out;
  for (const auto& w : entries_) {
    // Locking the weak pointer tests and takes ownership in one step, so a generation cannot die
    // between the check and the push. The returned handles keep their generations listed for as
    // long as the caller holds them.
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

// The field selects the inverted index of each segment, so only the value bytes form the lookup
// key, which is a view into `term`. Frequencies of 3 and 5 in two segments give 8; an error in one
// segment ends the sum instead of returning a partial count.
TextrixResult<std::uint64_t> term_doc_freq_over_segments(SegmentReaders readers, const Term& term) {
  std::uint64_t sum = 0;
  const auto bytes = term.value_bytes();
  const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const auto& reader : readers) {
    auto inv = reader->inverted_index(term.field().id);
    if (!inv) return fail(inv.error());
    auto n = (*inv)->doc_freq(key);
    if (!n) return fail(n.error());
    sum += *n;
  }
  return sum;
}

TextrixResult<std::uint64_t> Searcher::total_num_tokens(std::uint32_t field) const {
  std::uint64_t sum = 0;
  for (const auto& reader : rep_->readers) {
    auto inv = reader->inverted_index(field);
    if (!inv) return fail(inv.error());
    sum += (*inv)->total_num_tokens();
  }
  return sum;
}

// Nothing here can fail; the result type comes from the statistics interface.
TextrixResult<std::uint64_t> Searcher::total_num_docs() const {
  std::uint64_t sum = 0;
  for (const auto& reader : rep_->readers) sum += reader->max_doc();
  return sum;
}

TextrixResult<std::uint64_t> Searcher::doc_freq(const Term& term) const {
  return term_doc_freq_over_segments(rep_->readers, term);
}

// Only the segment ordinal is checked here: with 2 segments, 0 and 1 pass and 2 is refused. The
// document id goes to the store reader as it is.
TextrixResult<DefaultDocument> Searcher::doc(DocAddress address) const {
  if (address.segment_ord >= rep_->stores.size()) {
    return fail(TextrixError::invalid_argument(
        fmt::format("segment ordinal {} of {} segments", address.segment_ord, rep_->stores.size())));
  }
  return rep_->stores[address.segment_ord].get(address.doc_id);
}

TextrixResult<StoreReader::TextPrefix> Searcher::text_prefix(DocAddress address, Field field,
                                                             std::size_t want) const {
  if (address.segment_ord >= rep_->stores.size()) {
    return fail(TextrixError::invalid_argument(
        fmt::format("segment ordinal {} of {} segments", address.segment_ord, rep_->stores.size())));
  }
  return rep_->stores[address.segment_ord].read_text_prefix(address.doc_id, field.id, want);
}

TextrixResult<std::optional<StoreReader::TextWindow>> Searcher::text_near(DocAddress address, Field field,
                                                                          std::uint32_t position,
                                                                          std::size_t before,
                                                                          std::size_t after) const {
  if (address.segment_ord >= rep_->stores.size()) {
    return fail(TextrixError::invalid_argument(
        fmt::format("segment ordinal {} of {} segments", address.segment_ord, rep_->stores.size())));
  }
  return rep_->stores[address.segment_ord].read_text_near(address.doc_id, field.id, position, before, after);
}

namespace {

// The delete opstamp is part of the value, so the same segment with newer deletes gives an unequal
// map.
std::map<SegmentId, std::optional<std::uint64_t>> segment_map(
    const std::vector<std::shared_ptr<SegmentReader>>& readers) {
  std::map<SegmentId, std::optional<std::uint64_t>> out;
  for (const auto& r : readers) out.emplace(r->segment_id(), r->delete_opstamp());
  return out;
}

}  // namespace

TextrixResult<Searcher> create_searcher(const Index& index, std::size_t store_cache_blocks,
                                        std::size_t store_cache_bytes, WarmingState& warming,
                                        std::atomic<std::uint64_t>& generation_counter,
                                        GenerationInventory& inventory) {
  std::vector<std::shared_ptr<SegmentReader>> readers;
  {
    // Garbage collection takes the same lock before deleting: no segment file goes away while its
    // reader is being opened.
    auto lock = index.directory().take_lock(meta_lock_spec());
    if (!lock) return fail(TextrixError::lock_failure(lock.error()));
    auto metas = index.searchable_segment_metas();
    if (!metas) return fail(metas.error());
    for (const SegmentMeta& meta : *metas) {
      auto reader = index.open_segment_reader(meta);
      if (!reader) return fail(reader.error());
      readers.push_back(std::move(*reader));
    }
  }
  SearcherGeneration generation;
  // `fetch_add` returns the old value, so numbering starts at the counter's initial value. A
  // failed open above uses no number, while a failure below leaves a gap; the numbers need not be
  // contiguous.
  generation.generation_id = generation_counter.fetch_add(1);
  generation.segments = segment_map(readers);
  auto rep = std::make_shared<Searcher::Rep>(index);
  // The generation is listed before the stores open and the warmers run. If a later step fails,
  // the record drops its handle and the entry expires.
  rep->generation = inventory.track(std::move(generation));
  if (segment_map(readers) != rep->generation->segments) {
    return fail(TextrixError::internal_error(
        "Set of segments referenced by this Searcher and its SearcherGeneration must match"));
  }
  // One cache for every segment: a page's rows spread over the segments, and the bound holds for
  // the whole searcher, however many segments it has.
  const auto shared_cache =
      store_cache_bytes > 0 ? std::make_shared<BlockCache>(SIZE_MAX, store_cache_bytes) : nullptr;
  for (const auto& reader : readers) {
    // With a shared cache `store_cache_blocks` plays no part. Without one the bound applies per
    // store, so 8 segments at 100 blocks may keep 800 blocks between them.
    auto store = shared_cache ? reader->open_store(shared_cache) : reader->open_store(store_cache_blocks);
    if (!store) {
      const TextrixError& e = store.error();
      // I/O errors pass through unchanged; other kinds are wrapped as I/O errors that keep only
      // the display text, so callers meet a single kind for a store that does not open.
      return fail(e.kind() == TextrixError::Kind::IoError
                      ? e
                      : TextrixError::io(IoError::custom(IoErrorKind::Other, e.display())));
    }
    rep->stores.push_back(std::move(*store));
  }
  // The loop above still reads `readers`, so they move into the record only now. From the next
  // line on the record is reached as const.
  rep->readers = std::move(readers);
  Searcher searcher(std::move(rep));
  // Warming gets the finished searcher before it is returned. An error here discards it, so a
  // reload never publishes a searcher whose warming failed.
  if (auto warmed = warming.warm_searcher(searcher); !warmed) return fail(warmed.error());
  return searcher;
}

}  // namespace textrix
