#include "textrix/sstable/sstable_stream.hpp"

namespace textrix {

SSTableStream::SSTableStream(DeltaReader reader, std::uint64_t first_ord, KeyBound lower, KeyBound upper,
                             std::optional<std::uint64_t> limit)
    : reader_(std::move(reader)),
      next_ord_(first_ord),
      lower_(std::move(lower)),
      upper_(std::move(upper)),
      remaining_(limit) {
  started_ = lower_.is_unbounded();
}

std::expected<bool, IoError> SSTableStream::read_entry() {
  auto has = reader_->advance();
  if (!has) return std::unexpected(has.error());
  if (!*has) return false;
  if (reader_->shared() > key_.size()) return std::unexpected(sstable_corruption());
  key_.resize(reader_->shared());
  const auto suffix = reader_->suffix();
  key_.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
  ord_ = next_ord_++;
  return true;
}

bool SSTableStream::above_lower() const {
  return lower_.kind == KeyBound::Kind::kIncluded ? std::string_view(key_) >= lower_.key
                                                  : std::string_view(key_) > lower_.key;
}

bool SSTableStream::upper_accepts(std::size_t shared, bool recompute) {
  if (upper_.is_unbounded()) return true;
  const std::string& hi = upper_.key;
  if (shared == 0 || recompute) {
    matched_ = 0;
  } else if (shared < matched_) {
    // The key leaves the previous key at `shared` with a larger byte, where the previous key
    // still equalled the upper key: it is above the bound.
    return false;
  } else if (shared > matched_) {
    // It keeps the byte at which the previous key was already below the bound.
    return true;
  }
  std::size_t p = matched_;
  for (; p < key_.size(); ++p) {
    if (p == hi.size()) return false;  // the bound is a proper prefix of the key
    const auto k = static_cast<std::uint8_t>(key_[p]), h = static_cast<std::uint8_t>(hi[p]);
    if (k != h) {
      matched_ = p;
      return k < h;
    }
  }
  matched_ = p;
  return upper_.kind == KeyBound::Kind::kIncluded ? key_.size() <= hi.size() : key_.size() < hi.size();
}

std::expected<bool, IoError> SSTableStream::advance() {
  if (finished_ || !reader_) return false;
  if (remaining_ && *remaining_ == 0) {
    finished_ = true;
    return false;
  }
  bool recompute = false;
  if (!started_) {
    // The lower-bound phase reads at most the one block the index pointed to, so comparing
    // whole keys here costs little.
    while (true) {
      auto has = read_entry();
      if (!has || !*has) {
        finished_ = true;
        return has;
      }
      if (above_lower()) break;
    }
    started_ = true;
    recompute = true;
  } else {
    auto has = read_entry();
    if (!has || !*has) {
      finished_ = true;
      return has;
    }
  }
  if (!upper_accepts(reader_->shared(), recompute)) {
    finished_ = true;
    return false;
  }
  if (remaining_) --*remaining_;
  return true;
}

}  // namespace textrix
