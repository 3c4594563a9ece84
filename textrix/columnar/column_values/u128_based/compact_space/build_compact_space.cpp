#include "textrix/columnar/column_values/u128_based/compact_space/build_compact_space.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/common/panic.hpp"

namespace textrix::columnar {
namespace {

constexpr u128 kU128Max = ~u128{0};

// A max-heap of blanks ordered by size alone. Among equal sizes the order of removal is fixed by
// the exact sift steps below (sink to the bottom promoting the larger child, the right one on a
// tie, then rise), and it decides which of a run of equal blanks are cut at a bit boundary, so
// files only reproduce when these steps are kept as they are.
class BlankHeap {
 public:
  bool empty() const { return data_.empty(); }

  void push(const Blank& blank) {
    data_.push_back(blank);
    sift_up(data_.size() - 1);
  }

  Blank pop() {
    Blank item = data_.back();
    data_.pop_back();
    if (!data_.empty()) {
      std::swap(item, data_[0]);
      sift_down_to_bottom();
    }
    return item;
  }

 private:
  void sift_up(std::size_t pos) {
    const Blank moving = data_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (moving.size() <= data_[parent].size()) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = moving;
  }

  void sift_down_to_bottom() {
    const std::size_t end = data_.size();
    const Blank moving = data_[0];
    std::size_t pos = 0;
    std::size_t child = 1;
    while (end >= 2 && child <= end - 2) {
      if (data_[child].size() <= data_[child + 1].size()) ++child;
      data_[pos] = data_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child == end - 1) {
      data_[pos] = data_[child];
      pos = child;
    }
    data_[pos] = moving;
    sift_up(pos);
  }

  std::vector<Blank> data_;
};

}  // namespace

std::uint32_t u128_bit_width(u128 value) {
  const auto high = static_cast<std::uint64_t>(value >> 64);
  if (high != 0) return 64 + static_cast<std::uint32_t>(std::bit_width(high));
  return static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint64_t>(value)));
}

std::expected<CompactSpace, IoError> build_compact_space(std::span<const u128> distinct_sorted,
                                                         std::uint32_t total_num_values,
                                                         std::uint64_t cost_per_blank) {
  if (distinct_sorted.empty()) return finish_compact_space({});
  const u128 min = distinct_sorted.front();
  const u128 max = distinct_sorted.back();

  BlankHeap heap;
  for (std::size_t i = 1; i < distinct_sorted.size(); ++i) {
    const u128 a = distinct_sorted[i - 1];
    const u128 b = distinct_sorted[i];
    // Only gaps of three or more missing values: a smaller cut never pays for its footer room.
    if (b - a >= 4) heap.push(Blank{a + 1, b - 1});
  }

  u128 amplitude = max - min == kU128Max ? kU128Max : max - min + 1;
  std::uint32_t amplitude_bits = u128_bit_width(amplitude);

  std::vector<Blank> blanks;
  if (min != 0) blanks.push_back(Blank{0, min - 1});
  if (max != kU128Max) blanks.push_back(Blank{max + 1, kU128Max});

  std::vector<Blank> staged;
  u128 staged_sum = 0;
  while (!heap.empty()) {
    const Blank blank = heap.pop();
    staged.push_back(blank);
    staged_sum += blank.size();
    const u128 new_amplitude = amplitude - staged_sum;
    const std::uint32_t new_bits = u128_bit_width(new_amplitude);
    if (new_bits == amplitude_bits) continue;
    const std::uint64_t cost = static_cast<std::uint64_t>(staged.size()) * cost_per_blank;
    const std::uint64_t saving =
        static_cast<std::uint64_t>(static_cast<std::uint8_t>(amplitude_bits - new_bits)) * total_num_values;
    if (amplitude_bits <= 32 && cost >= saving) continue;
    blanks.insert(blanks.end(), staged.begin(), staged.end());
    staged.clear();
    staged_sum = 0;
    amplitude = new_amplitude;
    amplitude_bits = new_bits;
  }
  if (amplitude_bits > 32) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, std::string(messages::kAmplitudeTooWide)));
  }
  return finish_compact_space(std::move(blanks));
}

CompactSpace finish_compact_space(std::vector<Blank> blanks) {
  std::sort(blanks.begin(), blanks.end(), [](const Blank& a, const Blank& b) { return a.start < b.start; });
  std::vector<CodeSpan> ranges;
  if (blanks.empty()) {
    ranges.push_back(CodeSpan{0, 0, 1});
    return CompactSpace(std::move(ranges));
  }
  if (blanks.front().start != 0) ranges.push_back(CodeSpan{0, blanks.front().start - 1, 0});
  for (std::size_t i = 1; i < blanks.size(); ++i) {
    const Blank& left = blanks[i - 1];
    const Blank& right = blanks[i];
    // Touching blanks would leave an empty covered range between them.
    if (left.end >= right.start || left.end + 1 == right.start) {
      panic(messages::kOverlappingRanges);
    }
    ranges.push_back(CodeSpan{left.end + 1, right.start - 1, 0});
  }
  if (blanks.back().end != kU128Max) ranges.push_back(CodeSpan{blanks.back().end + 1, kU128Max, 0});
  std::uint32_t next_code = 1;
  for (CodeSpan& range : ranges) {
    range.first_code = next_code;
    next_code += static_cast<std::uint32_t>(range.end - range.start + 1);
  }
  return CompactSpace(std::move(ranges));
}

}  // namespace textrix::columnar
