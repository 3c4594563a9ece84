#include "core/vstore/byte_rows.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <immintrin.h>

namespace vandrelle::vstore {

namespace {

constexpr std::size_t kLanes = 16;   // rows of a group: one 32-bit sum each in a 512-bit register
constexpr std::size_t kQueries = 8;  // queries measured against a group at once
// Groups scanned for every query before the next: 4,096 rows of 128 values stay in a core's
// second-level cache while each block of queries reads them.
constexpr std::size_t kTileGroups = 256;

// A query's best estimates so far, each as one key: the estimate's bits in an order that sorts as
// the floats do, above the row's place inverted, so that a larger key is a larger estimate or, at
// the same estimate, the earlier row. Kept to `want` whenever twice as many have come, and a row
// must beat the last kept one to come in.
struct Best {
  std::vector<std::uint64_t> held;
  float bar = -std::numeric_limits<float>::infinity();
};

std::uint64_t key_of(float estimate, std::uint32_t row) {
  std::uint32_t bits;
  std::memcpy(&bits, &estimate, sizeof bits);
  bits = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  return (std::uint64_t{bits} << 32) | (0xFFFFFFFFu - row);
}
float estimate_of(std::uint64_t key) {
  auto bits = static_cast<std::uint32_t>(key >> 32);
  bits = (bits & 0x80000000u) ? (bits & 0x7FFFFFFFu) : ~bits;
  float estimate;
  std::memcpy(&estimate, &bits, sizeof estimate);
  return estimate;
}
std::uint32_t row_of(std::uint64_t key) { return 0xFFFFFFFFu - static_cast<std::uint32_t>(key); }

void keep_best(Best& b, std::size_t want) {
  if (b.held.size() <= want) return;
  std::nth_element(b.held.begin(), b.held.begin() + static_cast<std::ptrdiff_t>(want - 1), b.held.end(),
                   std::greater<>());
  b.bar = estimate_of(b.held[want - 1]);
  // nth_element leaves the better ones before the want-th, in any order.
  b.held.resize(want);
}

// GCC 12's AVX-512 conversions start from an undefined register it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// sum += the products of the row bytes with the query's, four at a time into each 32-bit lane.
// Written out because GCC 12 copies the accumulator to another register around every use of
// its intrinsic, which took two of every three instructions of the scan.
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void add_products(
    __m512i& sum, __m512i rows, __m512i query) {
  asm("vpdpbusd %2, %1, %0" : "+v"(sum) : "v"(rows), "v"(query));
}

// Offers a group's estimates for one query (its products `sum`) to the query's best.
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void offer(
    __m512i sum, std::size_t g, const float* scale, const float* floor, const std::uint16_t* signs,
    std::int32_t offset, Best& best, std::size_t want) {
  const __m512i centred = _mm512_mask_sub_epi32(sum, signs[g], sum, _mm512_set1_epi32(offset));
  const __m512 e =
      _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(centred), _mm512_loadu_ps(scale + g * kLanes)),
                    _mm512_loadu_ps(floor + g * kLanes));
  __mmask16 over = _mm512_cmp_ps_mask(e, _mm512_set1_ps(best.bar), _CMP_GT_OQ);
  if (over == 0) return;
  alignas(64) float estimate[kLanes];
  _mm512_store_ps(estimate, e);
  while (over != 0) {
    const int lane = __builtin_ctz(over);
    over = static_cast<__mmask16>(over & (over - 1));
    best.held.push_back(key_of(estimate[lane], static_cast<std::uint32_t>(g * kLanes + lane)));
  }
  if (best.held.size() >= 2 * want + kLanes) keep_best(best, want);
}

// The products of `kGroups` (one or two) groups from `g` on with eight queries: each query's word
// is read once for all the groups. The sums are named one by one so that they stay in registers.
template <std::size_t kGroups>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void scan_groups(
    const std::uint8_t* codes, const float* scale, const float* floor, const std::uint16_t* signs,
    std::size_t words, std::size_t g, const std::int8_t* queries, const std::int32_t* offsets,
    std::size_t live, Best* const* best, std::size_t want) {
  static_assert(kQueries == 8 && (kGroups == 1 || kGroups == 2));
  const std::size_t stride = words * 4;
  __m512i a0 = _mm512_set1_epi32(0), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  __m512i b0 = a0, b1 = a0, b2 = a0, b3 = a0, b4 = a0, b5 = a0, b6 = a0, b7 = a0;
  const std::uint8_t* first = codes + g * words * 64;
  const std::uint8_t* second = first + words * 64;
  for (std::size_t w = 0; w < words; ++w) {
    const __m512i r0 = _mm512_loadu_si512(first + w * 64);
    const __m512i r1 = kGroups == 2 ? _mm512_loadu_si512(second + w * 64) : r0;
    // (A macro, not a lambda: a lambda would not take the function's processor features.)
#define VANDRELLE_BYTE_STEP(j, x, y)                               \
  do {                                                             \
    std::int32_t word;                                             \
    std::memcpy(&word, queries + (j)*stride + w * 4, sizeof word); \
    const __m512i q = _mm512_set1_epi32(word);                     \
    add_products(x, r0, q);                                        \
    if constexpr (kGroups == 2) add_products(y, r1, q);            \
  } while (false)
    VANDRELLE_BYTE_STEP(0, a0, b0);
    VANDRELLE_BYTE_STEP(1, a1, b1);
    VANDRELLE_BYTE_STEP(2, a2, b2);
    VANDRELLE_BYTE_STEP(3, a3, b3);
    VANDRELLE_BYTE_STEP(4, a4, b4);
    VANDRELLE_BYTE_STEP(5, a5, b5);
    VANDRELLE_BYTE_STEP(6, a6, b6);
    VANDRELLE_BYTE_STEP(7, a7, b7);
#undef VANDRELLE_BYTE_STEP
  }
  const __m512i firsts[kQueries] = {a0, a1, a2, a3, a4, a5, a6, a7};
  const __m512i seconds[kQueries] = {b0, b1, b2, b3, b4, b5, b6, b7};
  for (std::size_t j = 0; j < live; ++j) {
    offer(firsts[j], g, scale, floor, signs, offsets[j], *best[j], want);
    if constexpr (kGroups == 2) offer(seconds[j], g + 1, scale, floor, signs, offsets[j], *best[j], want);
  }
}

// One query against the groups from `g` to `end`, four groups at a time: a lone query (a single
// nearest, or the last of a partition's) would otherwise cost as much as eight.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void scan_alone(
    const std::uint8_t* codes, const float* scale, const float* floor, const std::uint16_t* signs,
    std::size_t words, std::size_t g, std::size_t end, const std::int8_t* query, std::int32_t offset,
    Best& best, std::size_t want) {
  const std::size_t group_bytes = words * 64;
  for (; g + 4 <= end; g += 4) {
    __m512i a0 = _mm512_set1_epi32(0), a1 = a0, a2 = a0, a3 = a0;
    const std::uint8_t* c = codes + g * group_bytes;
    for (std::size_t w = 0; w < words; ++w) {
      std::int32_t word;
      std::memcpy(&word, query + w * 4, sizeof word);
      const __m512i q = _mm512_set1_epi32(word);
      add_products(a0, _mm512_loadu_si512(c + w * 64), q);
      add_products(a1, _mm512_loadu_si512(c + group_bytes + w * 64), q);
      add_products(a2, _mm512_loadu_si512(c + 2 * group_bytes + w * 64), q);
      add_products(a3, _mm512_loadu_si512(c + 3 * group_bytes + w * 64), q);
    }
    offer(a0, g, scale, floor, signs, offset, best, want);
    offer(a1, g + 1, scale, floor, signs, offset, best, want);
    offer(a2, g + 2, scale, floor, signs, offset, best, want);
    offer(a3, g + 3, scale, floor, signs, offset, best, want);
  }
  for (; g < end; ++g) {
    __m512i a0 = _mm512_set1_epi32(0);
    const std::uint8_t* c = codes + g * group_bytes;
    for (std::size_t w = 0; w < words; ++w) {
      std::int32_t word;
      std::memcpy(&word, query + w * 4, sizeof word);
      add_products(a0, _mm512_loadu_si512(c + w * 64), _mm512_set1_epi32(word));
    }
    offer(a0, g, scale, floor, signs, offset, best, want);
  }
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void scan_tile(
    const std::uint8_t* codes, const float* scale, const float* floor, const std::uint16_t* signs,
    std::size_t words, std::size_t first_group, std::size_t end_group, const std::int8_t* queries,
    const std::int32_t* offsets, std::size_t live, Best* const* best, std::size_t want) {
  // Up to two queries are measured alone; from three, eight side by side cost less.
  if (live <= 2) {
    for (std::size_t j = 0; j < live; ++j)
      scan_alone(codes, scale, floor, signs, words, first_group, end_group, queries + j * words * 4,
                 offsets[j], *best[j], want);
    return;
  }
  std::size_t g = first_group;
  for (; g + 2 <= end_group; g += 2)
    scan_groups<2>(codes, scale, floor, signs, words, g, queries, offsets, live, best, want);
  if (g < end_group) scan_groups<1>(codes, scale, floor, signs, words, g, queries, offsets, live, best, want);
}
#pragma GCC diagnostic pop

}  // namespace

bool ByteRows::available() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
  }();
  return has;
}

ByteRows::ByteRows(std::size_t dim) : dim_(dim), words_((dim + 3) / 4) {}

ByteRows::ByteRows(std::size_t dim, std::span<const std::size_t> list_rows) : ByteRows(dim) {
  list_starts_.assign(1, 0);
  list_rows_.assign(list_rows.begin(), list_rows.end());
  std::size_t groups = 0;
  for (const std::size_t rows : list_rows) {
    groups += (rows + kLanes - 1) / kLanes;
    list_starts_.push_back(static_cast<std::uint32_t>(groups));
  }
  codes_.assign(groups * words_ * 64, 0);
  scale_.assign(groups * kLanes, 0.0f);
  // A group's places past the last row are never chosen.
  floor_.assign(groups * kLanes, -std::numeric_limits<float>::infinity());
  signed_.assign(groups, 0);
  ids_.assign(groups * kLanes, 0);
}

ByteRows::ByteRows(const ByteRows& base, std::span<const std::size_t> list_rows)
    : ByteRows(base.dim_, list_rows) {
  const std::size_t group_bytes = words_ * 64;
  for (std::size_t l = 0; l < std::min(base.lists(), lists()); ++l) {
    const std::size_t from = base.list_starts_[l], to = list_starts_[l];
    const std::size_t groups = base.list_starts_[l + 1] - from;
    // A list grows into the padding of its last group, which copies as it stands: no products
    // (zero bytes, or 128 for a row coded around 128, beside a query's zero padding) and a floor
    // no estimate is below.
    std::memcpy(codes_.data() + to * group_bytes, base.codes_.data() + from * group_bytes,
                groups * group_bytes);
    std::copy_n(base.scale_.begin() + from * kLanes, groups * kLanes, scale_.begin() + to * kLanes);
    std::copy_n(base.floor_.begin() + from * kLanes, groups * kLanes, floor_.begin() + to * kLanes);
    std::copy_n(base.ids_.begin() + from * kLanes, groups * kLanes, ids_.begin() + to * kLanes);
    std::copy_n(base.signed_.begin() + from, groups, signed_.begin() + to);
  }
}

void ByteRows::add(const float* row, std::uint64_t id) {
  if (ends_in_group_) {
    // Pads the group to its end: a list's rows begin a group.
    while (ids_.size() % kLanes != 0) ids_.push_back(0);
    ends_in_group_ = false;
  }
  const std::size_t r = ids_.size();
  if (r % kLanes == 0) {
    codes_.resize(codes_.size() + words_ * 64, 0);
    scale_.resize(scale_.size() + kLanes, 0.0f);
    floor_.resize(floor_.size() + kLanes, -std::numeric_limits<float>::infinity());
    signed_.push_back(0);
  }
  ids_.push_back(id);
  put(r, row, id);
}

std::size_t ByteRows::list_place(std::size_t list) const { return std::size_t{list_starts_[list]} * kLanes; }

void ByteRows::put(std::size_t place, const float* row, std::uint64_t id) {
  const std::size_t group = place / kLanes, lane = place % kLanes;
  ids_[place] = id;
  double norm = 0, largest = 0;
  bool finite = true, negative = false;
  for (std::size_t d = 0; d < dim_; ++d) {
    const double v = row[d];
    if (!std::isfinite(v)) finite = false;
    norm += v * v;
    largest = std::max(largest, std::fabs(v));
    negative = negative || v < 0;
  }
  std::uint8_t* word = codes_.data() + group * words_ * 64 + lane * 4;
  if (!finite || !(norm > 0) || !std::isfinite(norm)) {
    floor_[place] = -FLT_MAX;
    return;
  }
  floor_[place] = 0;
  // The row's own largest value takes the top of the byte range; the estimate's weight undoes
  // that and the row's length.
  const double top = negative ? 127 : 255;
  const double to_byte = top / largest;
  scale_[place] = static_cast<float>(largest / std::sqrt(norm) / top);
  if (negative) signed_[group] = static_cast<std::uint16_t>(signed_[group] | (1u << lane));
  for (std::size_t d = 0; d < dim_; ++d) {
    const long q = std::lround(row[d] * to_byte);
    const long b = negative ? std::clamp(q, -127L, 127L) + 128 : std::clamp(q, 0L, 255L);
    word[(d / 4) * 64 + d % 4] = static_cast<std::uint8_t>(b);
  }
  // Padding values past dim stay 0 (or 128 around 128): the queries' padding is 0 and adds nothing.
  if (negative)
    for (std::size_t d = dim_; d < words_ * 4; ++d) word[(d / 4) * 64 + d % 4] = 128;
}

void ByteRows::end_list() {
  const auto groups = static_cast<std::uint32_t>(signed_.size());
  if (list_starts_.empty()) list_starts_.push_back(0);
  list_rows_.push_back(ends_in_group_ ? 0 : ids_.size() - std::size_t{list_starts_.back()} * kLanes);
  list_starts_.push_back(groups);
  // The next list starts a group of its own.
  ends_in_group_ = true;
}

void ByteRows::nearest(std::span<const float> queries, std::size_t want,
                       std::vector<std::vector<std::uint64_t>>& out,
                       const std::vector<std::vector<std::uint32_t>>* probed) const {
  const std::size_t n = dim_ == 0 ? 0 : queries.size() / dim_;
  out.assign(n, {});
  want = std::min(want, ids_.size());
  if (n == 0 || want == 0) return;
  const std::size_t stride = words_ * 4;
  // Each query at 127 for its largest value; the query's length does not change its order.
  std::vector<std::int8_t> coded(n * stride, 0);
  std::vector<std::int32_t> offsets(n, 0);
  for (std::size_t q = 0; q < n; ++q) {
    const float* v = queries.data() + q * dim_;
    double largest = 0;
    bool finite = true;
    for (std::size_t d = 0; d < dim_; ++d) {
      finite = finite && std::isfinite(v[d]);
      largest = std::max(largest, std::fabs(double(v[d])));
    }
    if (!finite || !(largest > 0)) continue;  // every row estimated alike
    std::int32_t sum = 0;
    for (std::size_t d = 0; d < dim_; ++d) {
      const auto b = static_cast<std::int8_t>(std::clamp(std::lround(v[d] * (127.0 / largest)), -127L, 127L));
      coded[q * stride + d] = b;
      sum += b;
    }
    // A row coded around 128 sums 128 times the query's values on top of its products.
    offsets[q] = 128 * sum;
  }
  std::vector<Best> best(n);
  for (Best& b : best) b.held.reserve(2 * want + kLanes);
  // Eight queries side by side for the scan; places past the last query stay zero.
  std::vector<std::int8_t> block(kQueries * stride);
  std::int32_t block_offsets[kQueries];
  Best* block_best[kQueries];
  const auto scan = [&](std::span<const std::uint32_t> which, std::size_t first_group,
                        std::size_t end_group) {
    for (std::size_t at = 0; at < which.size(); at += kQueries) {
      const std::size_t live = std::min(kQueries, which.size() - at);
      std::fill(block.begin(), block.end(), std::int8_t{0});
      for (std::size_t j = 0; j < live; ++j) {
        const std::uint32_t q = which[at + j];
        std::copy_n(coded.begin() + static_cast<std::ptrdiff_t>(q * stride), stride,
                    block.begin() + static_cast<std::ptrdiff_t>(j * stride));
        block_offsets[j] = offsets[q];
        block_best[j] = &best[q];
      }
      scan_tile(codes_.data(), scale_.data(), floor_.data(), signed_.data(), words_, first_group, end_group,
                block.data(), block_offsets, live, block_best, want);
    }
  };
  const std::size_t groups = signed_.size();
  if (probed == nullptr || list_starts_.empty()) {
    std::vector<std::uint32_t> every(n);
    for (std::size_t q = 0; q < n; ++q) every[q] = static_cast<std::uint32_t>(q);
    for (std::size_t tile = 0; tile < groups; tile += kTileGroups)
      scan(every, tile, std::min(groups, tile + kTileGroups));
  } else {
    // List by list, each with the queries that probe it (in query order), while its rows are cached.
    const std::size_t lists = list_starts_.size() - 1;
    std::vector<std::uint32_t> first(lists + 1, 0);
    for (const std::vector<std::uint32_t>& chosen : *probed)
      for (const std::uint32_t l : chosen)
        if (l < lists) ++first[l + 1];
    for (std::size_t l = 0; l < lists; ++l) first[l + 1] += first[l];
    std::vector<std::uint32_t> who(first[lists]);
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t q = 0; q < std::min(n, probed->size()); ++q)
      for (const std::uint32_t l : (*probed)[q])
        if (l < lists) who[fill[l]++] = static_cast<std::uint32_t>(q);
    for (std::size_t l = 0; l < lists; ++l) {
      if (first[l] == first[l + 1] || list_starts_[l] == list_starts_[l + 1]) continue;
      scan(std::span<const std::uint32_t>(who).subspan(first[l], first[l + 1] - first[l]), list_starts_[l],
           list_starts_[l + 1]);
    }
  }
  for (std::size_t q = 0; q < n; ++q) {
    keep_best(best[q], want);
    out[q].reserve(best[q].held.size());
    for (const std::uint64_t key : best[q].held) out[q].push_back(ids_[row_of(key)]);
  }
}

}  // namespace vandrelle::vstore
