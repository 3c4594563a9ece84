// `ValueIter<T>`: the boxed iterator of column values, and `RepeatableValues<T>`, a source that
// can be walked several times (once to gather statistics and estimate, once to write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace textrix::columnar {

template <class T>
class ValueIter {
 public:
  virtual ~ValueIter() = default;

  // The next value, or nothing once the end is reached.
  virtual std::optional<T> next() = 0;

  // Number of values still to come: exact for the iterators over stored values (the lower and
  // upper bounds of a size hint are then both this number); at least the values already located
  // for the walks of a merge, which learn their length as they go. No codec relies on it.
  virtual std::size_t remaining() const = 0;
  std::pair<std::size_t, std::size_t> size_hint() const { return {remaining(), remaining()}; }

  // Steps over up to n values; returns how many of the n remained unskipped (0 when all were).
  virtual std::uint64_t skip(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!next()) return n - i;
    }
    return 0;
  }

  // Skips n values, then gives the next one (nothing past the end).
  std::optional<T> nth(std::uint64_t n) {
    if (skip(n) != 0) return std::nullopt;
    return next();
  }
};

// A source of values that hands out a fresh iterator on every call. Implementations must yield
// the same values in the same order each time.
template <class T>
class RepeatableValues {
 public:
  virtual ~RepeatableValues() = default;
  virtual std::unique_ptr<ValueIter<T>> fresh_iter() const = 0;
};

// Iterator over a borrowed span; the span must outlive the iterator.
template <class T>
class SpanIter final : public ValueIter<T> {
 public:
  explicit SpanIter(std::span<const T> values) : values_(values) {}
  std::optional<T> next() override {
    if (pos_ >= values_.size()) return std::nullopt;
    return values_[pos_++];
  }
  std::size_t remaining() const override { return values_.size() - pos_; }
  std::uint64_t skip(std::uint64_t n) override {
    const std::uint64_t left = remaining();
    const std::uint64_t step = n < left ? n : left;
    pos_ += static_cast<std::size_t>(step);
    return n - step;
  }

 private:
  std::span<const T> values_;
  std::size_t pos_ = 0;
};

// Repeatable values over a borrowed span (the row ids handed to a serialiser, a test's values).
template <class T>
class SpanValues final : public RepeatableValues<T> {
 public:
  explicit SpanValues(std::span<const T> values) : values_(values) {}
  std::unique_ptr<ValueIter<T>> fresh_iter() const override { return std::make_unique<SpanIter<T>>(values_); }

 private:
  std::span<const T> values_;
};

}  // namespace textrix::columnar
