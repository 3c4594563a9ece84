// Corrupt value blocks are refused with an error value, and whatever a damaged block that still
// opens holds, reading it never aborts and never leaves its bytes.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/columnar/column_values/open_column_values.hpp"
#include "textrix/columnar/column_values/tests/test_util.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space_reader.hpp"

namespace textrix::columnar {
namespace {

using testing::bytes;
using testing::encode_with;

TEST(CorruptInputTest, OpenRefusesBrokenU64Blocks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    IoErrorKind kind;
    const char* message;  // nullptr: any message
  };
  const Case cases[] = {
      {"empty block", {}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {"codec 3", bytes({0x03, 0x80, 0x81, 0x80, 0x80}), IoErrorKind::InvalidData,
       "Failed to read codec type"},
      {"gcd 0", bytes({0x00, 0x80, 0x80}), IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {"cut statistics", bytes({0x00, 0x80, 0x81, 0x05}), IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"linear without width", bytes({0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"linear width 57", bytes({0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 57}), IoErrorKind::InvalidData,
       messages::kInvalidBitWidth.data()},
      {"linear cut slope", bytes({0x01, 0x80, 0x81, 0x80, 0x80, 0x00}), IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"blockwise without length", bytes({0x02, 0x80, 0x81, 0x80, 0x81, 0x00, 0x00}),
       IoErrorKind::InvalidData, messages::kCorruptBlockwiseFooter.data()},
      {"blockwise length beyond block",
       bytes({0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x00, 0x09, 0x00, 0x00, 0x00}),
       IoErrorKind::InvalidData, messages::kCorruptBlockwiseFooter.data()},
      {"blockwise without width", bytes({0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x02, 0x00, 0x00, 0x00}),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"blockwise width 60", bytes({0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 60, 0x03, 0x00, 0x00, 0x00}),
       IoErrorKind::InvalidData, messages::kInvalidBitWidth.data()},
      // Two blocks (513 rows); block 0 claims 56 bits a row but there is no data at all, so
      // block 1 would start 3,584 bytes past the end.
      {"blockwise block beyond data",
       bytes({0x02, 0x80, 0x81, 0x80, 0x01, 0x84, 0x80, 0x80, 56, 0x80, 0x80, 0x00, 0x06, 0x00, 0x00, 0x00}),
       IoErrorKind::InvalidData, messages::kCorruptBlockOffset.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_column_values<std::uint64_t>(OwnedBytes(c.block));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.kind);
    if (c.message) {
      EXPECT_EQ(opened.error().message(), c.message);
    }
  }
}

// Reads everything a damaged column offers, within a bounded number of rows.
template <class T>
void read_everything(const ColumnValues<T>& column, T low, T high) {
  const std::uint32_t rows = std::min<std::uint32_t>(column.num_vals(), 3000);
  std::vector<T> out(rows);
  column.get_range(0, out);
  for (std::uint32_t r = 0; r < rows; ++r) out[r] = column.get_val(r);
  // Rows past the end of the column are a caller's error, but must stay inside the bytes.
  (void)column.get_val(rows + 7);
  std::vector<std::uint32_t> hits;
  column.get_row_ids_for_value_range(low, high, 0, rows, hits);
  auto it = column.iter();
  for (int i = 0; i < 5 && it->next(); ++i) {
  }
  (void)column.min_value();
  (void)column.max_value();
}

TEST(CorruptInputTest, DamagedBlocksNeverAbortTheReader) {
  const std::uint64_t seed = 0x5eed0005;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (auto shape : {testing::Shape::Noisy, testing::Shape::Outliers, testing::Shape::Wide}) {
    const auto values = testing::make_values(shape, 700, seed);
    for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
      blocks.push_back(encode_with(codec, values));
    }
  }
  std::vector<unsigned __int128> addresses(300);
  for (auto& a : addresses) a = (static_cast<unsigned __int128>(rng() % 3) << 100) + rng() % 5000;
  std::vector<std::uint8_t> compact;
  ASSERT_TRUE(serialize_compact_space_values(addresses, compact).has_value());

  auto damage = [&](const std::vector<std::uint8_t>& block, int round) {
    auto b = block;
    if (round % 3 == 0) {
      b.resize(rng() % (b.size() + 1));  // truncated
    } else {
      for (int i = 0, n = 1 + round % 4; i < n && !b.empty(); ++i) {
        // Damage concentrated on the headers and footers, where lengths and widths live.
        const std::size_t at = rng() % 2 == 0 ? rng() % std::min<std::size_t>(b.size(), 16)
                                              : b.size() - 1 - rng() % std::min<std::size_t>(b.size(), 24);
        b[at] = static_cast<std::uint8_t>(rng());
      }
    }
    return b;
  };
  int opened = 0;
  for (const auto& block : blocks) {
    for (int round = 0; round < 300; ++round) {
      const auto b = damage(block, round);
      if (auto column = open_column_values<std::uint64_t>(OwnedBytes(b))) {
        ++opened;
        read_everything<std::uint64_t>(**column, rng() % 1000, rng());
      }
      if (auto column = open_column_values<double>(OwnedBytes(b))) {
        read_everything<double>(**column, -1.0, 1e300);
      }
    }
  }
  for (int round = 0; round < 600; ++round) {
    const auto b = damage(compact, round);
    if (auto column = open_compact_space_ipv6_values(OwnedBytes(b))) {
      ++opened;
      read_everything<Ipv6Addr>(**column, Ipv6Mapping::from_stored(0),
                                Ipv6Mapping::from_stored(~static_cast<unsigned __int128>(0)));
    }
    if (auto column = open_compact_space_code_values(OwnedBytes(b))) {
      read_everything<std::uint64_t>(**column, 0, ~0ull);
    }
  }
  EXPECT_GT(opened, 0);  // some damage leaves an openable block, so reads were exercised
}

}  // namespace
}  // namespace textrix::columnar
