// Helpers shared by the column values tests: encoding a column with a chosen codec, opening it,
// and the seeded value sequences the round-trip tests run over.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_values/open_column_values.hpp"
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix::columnar::testing {

// The values block of `values` written with exactly `codec` (the codec must apply).
inline std::vector<std::uint8_t> encode_with(CodecType codec, const std::vector<std::uint64_t>& values) {
  std::vector<std::uint8_t> out;
  // With a single candidate the serializer has no other codec to choose, so the test knows which
  // one it reads back.
  const CodecType candidates[] = {codec};
  auto written = serialize_u64_with_codecs(SpanValues<std::uint64_t>(values), candidates, out);
  // ASSERT needs a void function, so a failure is recorded here and the bytes are still returned.
  EXPECT_TRUE(written.has_value());
  return out;
}

// A block that fails to open records a test failure and gives nullptr, so callers check the
// pointer before using it where they want to stop cleanly.
template <class T>
ColumnValuesPtr<T> open_as(const std::vector<std::uint8_t>& block) {
  auto opened = open_column_values<T>(OwnedBytes(block));
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  return opened ? *opened : nullptr;
}

// Each int is cut to its low eight bits, which lets byte lists be written without casts.
inline std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Shapes of columns that the codecs must store exactly.
enum class Shape { Monotonic, Constant, Noisy, Outliers, Decreasing, Wide, Timestamps };

inline const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Monotonic:
      return "monotonic";
    case Shape::Constant:
      return "constant";
    case Shape::Noisy:
      return "noisy";
    case Shape::Outliers:
      return "outliers";
    case Shape::Decreasing:
      return "decreasing";
    case Shape::Wide:
      return "wide";
    case Shape::Timestamps:
      return "timestamps";
  }
  return "?";
}

// The same shape, length and seed give the same values on each run, because the output of
// mt19937_64 is fixed by the standard.
inline std::vector<std::uint64_t> make_values(Shape shape, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> v(n);
  std::uint64_t x = rng() % 1000;
  for (std::size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::Monotonic:
        // Steps run from 0 to 6, so neighbouring rows can be equal.
        x += rng() % 7;
        v[i] = x;
        break;
      case Shape::Constant:
        v[i] = 4242;
        break;
      case Shape::Noisy:
        v[i] = 1'000'000 + 13 * i + rng() % 50;
        break;
      case Shape::Outliers:
        // About one row in 97 takes a full 64-bit random value among values from 500 to 519.
        v[i] = (rng() % 97 == 0) ? rng() : 500 + rng() % 20;
        break;
      case Shape::Decreasing:
        // Strictly decreasing: row i is at least base - 3i - 2, and row i + 1 is at most base - 3i
        // - 3.
        v[i] = 10'000'000 - 3 * i - rng() % 3;
        break;
      case Shape::Wide:
        v[i] = rng();
        break;
      case Shape::Timestamps:
        // The remainder is taken before the multiplication, so all values are multiples of 1000.
        v[i] = 1'700'000'000'000'000'000ull + rng() % 1'000'000'000 * 1000;
        break;
    }
  }
  return v;
}

}  // namespace textrix::columnar::testing
