// `ByteSpill`: lets a writer that appends to a byte vector hand its bytes on while it writes, so
// that a column of millions of rows never sits in memory whole (the merge of large segments).
//
// Writers that accept a spill only ever append to their output vector and keep no position in
// it; between two appends they may call `drain`, which moves the bytes written so far elsewhere
// and leaves the vector empty. A spill that fails keeps its first error and drops what follows;
// its owner asks for that error once the part is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/value_iter.hpp"

namespace textrix::columnar {

// Bytes a writer may hold before it drains.
inline constexpr std::size_t kSpillBytes = 64 * 1024;

class ByteSpill {
 public:
  virtual ~ByteSpill() = default;

  // Takes the content of `buffer` (any amount, also none) and empties it.
  void drain(std::vector<std::uint8_t>& buffer) {
    drained_ += buffer.size();
    take(buffer);
    buffer.clear();
  }
  void maybe_drain(std::vector<std::uint8_t>& buffer) {
    if (buffer.size() >= kSpillBytes) drain(buffer);
  }
  // Bytes taken so far.
  std::uint64_t drained() const { return drained_; }

 protected:
  virtual void take(std::span<const std::uint8_t> bytes) = 0;

 private:
  std::uint64_t drained_ = 0;
};

// How many bytes a writer has produced into `out` and its spill together.
inline std::uint64_t written_position(const std::vector<std::uint8_t>& out, const ByteSpill* spill) {
  return out.size() + (spill != nullptr ? spill->drained() : 0);
}

// An iterator that drains `out` into `spill` every few thousand values: a codec that pulls its
// values from it writes with bounded memory.
template <class T>
class SpillingIter final : public ValueIter<T> {
 public:
  SpillingIter(ValueIter<T>& inner, std::vector<std::uint8_t>& out, ByteSpill& spill)
      : inner_(&inner), out_(&out), spill_(&spill) {}
  std::optional<T> next() override {
    if ((++count_ & 4095) == 0) spill_->maybe_drain(*out_);
    return inner_->next();
  }
  std::size_t remaining() const override { return inner_->remaining(); }
  std::uint64_t skip(std::uint64_t n) override { return inner_->skip(n); }

 private:
  ValueIter<T>* inner_;
  std::vector<std::uint8_t>* out_;
  ByteSpill* spill_;
  std::uint64_t count_ = 0;
};

}  // namespace textrix::columnar
