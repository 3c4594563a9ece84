/*
 * Writes a column index as its cardinality code followed by the body that code calls for. The list
 * overload wraps its spans in repeatable walks and hands them to the stream overload, which does
 * the writing. Lengths there are differences of `written_position`, not of `out.size()`, because
 * `out` may be drained into the spill between two steps.
 */
#include "textrix/columnar/column_index/serialize_column_index.hpp"

#include "textrix/columnar/column_index/optional_index.hpp"
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"

namespace textrix::columnar {
namespace {

// The start offsets seen as the u64 values the codec choice walks.
class WidenedValues final : public RepeatableValues<std::uint64_t> {
 public:
  explicit WidenedValues(std::span<const std::uint32_t> values) : values_(values) {}
  std::unique_ptr<ValueIter<std::uint64_t>> fresh_iter() const override {
    return std::make_unique<Iter>(values_);
  }

 private:
  // Each iterator starts at position 0 with its own cursor, so the values can be walked several
  // times independently.
  class Iter final : public ValueIter<std::uint64_t> {
   public:
    explicit Iter(std::span<const std::uint32_t> values) : values_(values) {}
    std::optional<std::uint64_t> next() override {
      if (pos_ >= values_.size()) return std::nullopt;
      return values_[pos_++];
    }
    std::size_t remaining() const override { return values_.size() - pos_; }

   private:
    std::span<const std::uint32_t> values_;
    std::size_t pos_ = 0;
  };
  std::span<const std::uint32_t> values_;
};

}  // namespace

ColumnIndexToWrite finish_multivalued_index(MultiValueOffsetsBuilder& builder, std::uint32_t num_docs) {
  // Pushed before the spans are taken, since growing the vector may move its storage. Starts {0,
  // 2} with 3 values become {0, 2, 3}; a second call without `clear` would append the total again.
  builder.starts_.push_back(builder.num_values_);
  return ColumnIndexToWrite::multivalued(builder.docs_, num_docs, builder.starts_);
}

std::expected<std::uint32_t, IoError> serialize_column_index(const ColumnIndexStream& index,
                                                             std::vector<std::uint8_t>& out,
                                                             ByteSpill* spill) {
  const std::uint64_t start = written_position(out, spill);
  out.push_back(static_cast<std::uint8_t>(index.cardinality));
  switch (index.cardinality) {
    // A full index is the code byte alone, so its null `docs` and `start_offsets` are not touched.
    case Cardinality::Full:
      break;
    case Cardinality::Optional: {
      auto docs = index.docs->fresh_iter();
      serialize_optional_index(*docs, index.num_docs, out, spill);
      break;
    }
    case Cardinality::Multivalued: {
      const std::uint64_t optional_start = written_position(out, spill);
      auto docs = index.docs->fresh_iter();
      serialize_optional_index(*docs, index.num_docs, out, spill);
      const auto optional_len = static_cast<std::uint32_t>(written_position(out, spill) - optional_start);
      auto written = serialize_monotonic_u64_values(*index.start_offsets, out, spill);
      if (!written) return std::unexpected(written.error());
      // Low byte first: a length of 11 is written 0B 00 00 00.
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(optional_len >> (8 * i)));
      break;
    }
  }
  return static_cast<std::uint32_t>(written_position(out, spill) - start);
}

std::expected<std::uint32_t, IoError> serialize_column_index(const ColumnIndexToWrite& index,
                                                             std::vector<std::uint8_t>& out) {
  const SpanValues<std::uint32_t> docs(index.docs);
  const WidenedValues starts(index.start_offsets);
  // The stream holds pointers to these two locals, which live until the call returns.
  return serialize_column_index(ColumnIndexStream{index.cardinality, &docs, index.num_docs, &starts}, out,
                                nullptr);
}

}  // namespace textrix::columnar
