#include "textrix/sstable/sstable_term_merger.hpp"

#include <algorithm>

namespace textrix {

SSTableTermMerger::SSTableTermMerger(std::vector<std::pair<SSTableStream, std::uint32_t>> sources)
    : sources_(std::move(sources)) {
  // At first every stream counts as current, so the first advance steps each of them once.
  for (std::size_t i = 0; i < sources_.size(); ++i) current_.push_back(i);
}

bool SSTableTermMerger::heap_less(std::size_t a, std::size_t b) const {
  // std heaps keep the largest element on top; invert to pop the smallest (key, segment).
  const std::string_view ka = sources_[a].first.key(), kb = sources_[b].first.key();
  if (ka != kb) return ka > kb;
  return sources_[a].second > sources_[b].second;
}

std::expected<bool, IoError> SSTableTermMerger::advance() {
  auto less = [this](std::size_t a, std::size_t b) { return heap_less(a, b); };
  for (const std::size_t i : current_) {
    auto has = sources_[i].first.advance();
    if (!has) {
      heap_.clear();
      current_.clear();
      return std::unexpected(has.error());
    }
    if (*has) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), less);
    }
  }
  current_.clear();
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), less);
  current_.push_back(heap_.back());
  heap_.pop_back();
  while (!heap_.empty() && sources_[heap_.front()].first.key() == key()) {
    std::pop_heap(heap_.begin(), heap_.end(), less);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  return true;
}

std::string_view SSTableTermMerger::key() const {
  return current_.empty() ? std::string_view() : sources_[current_.front()].first.key();
}

}  // namespace textrix
