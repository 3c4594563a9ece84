#include "textrix/src/search/top_docs_collector.hpp"

#include <algorithm>
#include <limits>

namespace textrix {
namespace {

constexpr Score kLowest = std::numeric_limits<Score>::lowest();

// The result order: a ranks before b (higher score; equal or unordered scores by address).
bool ranks_before(const ScoredAddress& a, const ScoredAddress& b) {
  if (a.first > b.first) return true;
  if (a.first < b.first) return false;
  return a.second < b.second;
}

}  // namespace

TextrixResult<TopDocsCollector> TopDocsCollector::with_limit(std::size_t limit) {
  if (limit == 0) return fail(TextrixError::invalid_argument("Limit must be greater than 0"));
  return TopDocsCollector(limit, 0);
}

std::size_t TopDocsCollector::heap_len() const {
  return limit_ > std::numeric_limits<std::size_t>::max() - offset_ ? std::numeric_limits<std::size_t>::max()
                                                                    : limit_ + offset_;
}

TextrixResult<std::vector<ScoredAddress>> TopDocsCollector::collect_segment(
    const Weight& weight, std::uint32_t segment_ord, const SegmentReader& reader) const {
  // The heap never holds more entries than the segment has documents: a limit taken from a
  // request must not decide how much memory is reserved.
  TopScoreHeap heap(heap_len(), reader.max_doc());
  const auto& alive = reader.alive_bitset();
  TextrixResult<void> walked;
  if (alive) {
    Score last = kLowest;
    walked = weight.for_each_pruning(reader, kLowest, [&](DocId doc, Score score) {
      if (!alive->is_alive(doc)) return last;
      heap.push(doc, score);
      last = heap.threshold().value_or(kLowest);
      return last;
    });
  } else {
    walked = weight.for_each_pruning(reader, kLowest, [&](DocId doc, Score score) {
      heap.push(doc, score);
      return heap.threshold().value_or(kLowest);
    });
  }
  if (!walked) return fail(walked.error());
  std::vector<ScoredAddress> out;
  out.reserve(heap.entries().size());
  for (const auto& [score, doc] : heap.entries()) out.emplace_back(score, DocAddress{segment_ord, doc});
  return out;
}

TextrixResult<std::vector<ScoredAddress>> TopDocsCollector::merge_results(
    std::vector<std::vector<ScoredAddress>> segments) const {
  std::size_t total = 0;
  for (const auto& s : segments) total += s.size();
  const std::size_t top_n = heap_len();
  // Twice the kept size, but never more room than there are entries to merge.
  const std::size_t room = std::min(total, top_n > total / 2 ? total : 2 * top_n);
  std::vector<ScoredAddress> buffer;
  buffer.reserve(room);
  // The entry that ranked right after the kept ones at the last cut. An entry is skipped unless it
  // ranks before it by the full order (score, then address): equal scores with a lower address
  // still belong in the result.
  std::optional<ScoredAddress> threshold;
  auto truncate = [&] {
    std::nth_element(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(top_n), buffer.end(),
                     ranks_before);
    ScoredAddress next = buffer[top_n];
    buffer.resize(top_n);
    return next;
  };
  for (auto& segment : segments) {
    for (const ScoredAddress& entry : segment) {
      if (threshold && !ranks_before(entry, *threshold)) continue;
      if (top_n <= total / 2 && buffer.size() == 2 * top_n) threshold = truncate();
      buffer.push_back(entry);
    }
  }
  if (buffer.size() > top_n) truncate();
  std::sort(buffer.begin(), buffer.end(), ranks_before);
  if (offset_ >= buffer.size()) return std::vector<ScoredAddress>{};
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset_));
  if (buffer.size() > limit_) buffer.resize(limit_);
  return buffer;
}

}  // namespace textrix
