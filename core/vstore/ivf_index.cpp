#include "core/vstore/ivf_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
#include <fmt/format.h>
#include <immintrin.h>
#include <omp.h>

#include "core/vstore/blas_on_demand.hpp"

namespace vandrelle::vstore {
namespace {

constexpr std::uint32_t kBlockRows = 32;
constexpr std::uint32_t kCodeWords = 16;  // centres per sub-quantizer: four bits
constexpr std::uint32_t kSubDims = 2;     // values per sub-quantizer
constexpr std::uint32_t kFormatVersion = 1;
constexpr char kMagic[8] = {'V', 'S', 'I', 'V', 'F', '4', 'P', 'Q'};
// The code books need far fewer points than the partitions: 256 a centre is faiss's own bound,
// and a sample of this many rows keeps their training to a fraction of a second.
constexpr std::size_t kCodeBookSample = 65536;
// k-means rounds of the partition centres between checks of the objective, and the relative
// change over a turn below which the centres count as settled.
constexpr std::uint32_t kRoundsATurn = 5;
constexpr double kSettled = 1e-3;

using idx_t = faiss::Index::idx_t;

struct List {
  std::vector<std::uint64_t> ids;
  // Blocks of kBlockRows rows: for each sub-quantizer 16 bytes, byte p holding the code of row p
  // in its low four bits and that of row p + 16 in its high four bits. Rows past the list's end
  // in its last block hold 0 and are never read.
  std::vector<std::uint8_t> codes;
};

float dot(const float* a, const float* b, std::uint32_t n) {
  float s = 0;
  for (std::uint32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// ---- products of one query with many centres ----
//
// A plain loop sums one product after another (the compiler keeps the order of float sums), so
// every addition waits for the one before: four centres at a time, each with its own sums, keep
// the processor's adders busy.

using Products = void (*)(const float* q, const float* centres, std::size_t n, std::uint32_t dim, float* out);

void products_scalar(const float* q, const float* centres, std::size_t n, std::uint32_t dim, float* out) {
  for (std::size_t c = 0; c < n; ++c) out[c] = dot(q, centres + c * dim, dim);
}

__attribute__((target("avx2,fma"))) float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// dim is a multiple of 8.
__attribute__((target("avx2,fma"))) void products_avx2(const float* q, const float* centres, std::size_t n,
                                                       std::uint32_t dim, float* out) {
  std::size_t c = 0;
  for (; c + 4 <= n; c += 4) {
    const float* a = centres + c * dim;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (std::uint32_t i = 0; i < dim; i += 8) {
      const __m256 x = _mm256_loadu_ps(q + i);
      s0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(a + i), s0);
      s1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(a + dim + i), s1);
      s2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(a + 2 * dim + i), s2);
      s3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(a + 3 * dim + i), s3);
    }
    out[c] = sum8(s0);
    out[c + 1] = sum8(s1);
    out[c + 2] = sum8(s2);
    out[c + 3] = sum8(s3);
  }
  for (; c < n; ++c) {
    __m256 s = _mm256_setzero_ps();
    for (std::uint32_t i = 0; i < dim; i += 8)
      s = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(centres + c * dim + i), s);
    out[c] = sum8(s);
  }
}

Products pick_products() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return products_avx2;
  return products_scalar;
}

const Products kProducts = pick_products();

// ---- the nearest centre of many rows ----
//
// faiss's flat search hands each block of rows to one BLAS product spread over OpenMP's threads,
// then picks the best centres on those threads again: every block makes the threads meet twice, and
// with other work on the machine a training's 50 k-means rounds spent most of their time waiting
// for the slowest thread (a table of 128,000 rows: 13-26 s on four threads, more on sixteen). Here
// each thread takes whole blocks of rows and multiplies them with the centres itself (a BLAS call
// inside a parallel region runs on its caller's thread), so the threads meet once a search.

using Sgemm = BlasSgemm;

// The index of the least of `n` values (n ≥ 1), the first on a tie; a value that is not a number
// is never the least unless all are.
using Least = std::size_t (*)(const float* v, std::size_t n);

std::size_t least_scalar(const float* v, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < n; ++c)
    if (v[c] < v[best] || (std::isnan(v[best]) && !std::isnan(v[c]))) best = c;
  return best;
}

// The least value eight lanes at a time, then the first place that holds it.
__attribute__((target("avx2"))) std::size_t least_avx2(const float* v, std::size_t n) {
  if (n < 16) return least_scalar(v, n);
  __m256 m = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  std::size_t c = 0;
  // The minimum instruction returns its second operand when either is not a number, so those
  // values never replace a number already held.
  for (; c + 8 <= n; c += 8) m = _mm256_min_ps(_mm256_loadu_ps(v + c), m);
  __m128 h = _mm_min_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_min_ps(h, _mm_movehl_ps(h, h));
  h = _mm_min_ss(h, _mm_shuffle_ps(h, h, 1));
  float least = _mm_cvtss_f32(h);
  for (; c < n; ++c)
    if (v[c] < least) least = v[c];
  if (std::isinf(least) && least > 0) return least_scalar(v, n);
  for (std::size_t i = 0; i < n; ++i)
    if (v[i] == least) return i;
  return least_scalar(v, n);
}

Least pick_least() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? least_avx2 : least_scalar;
}

const Least kLeast = pick_least();

constexpr std::size_t kAssignBlock = 256;

// For each of `rows` rows of `x`, the centre of `centres` (`n` of them) with the greatest product
// (inner product) or the least squared distance (L2), the lower index on a tie, and that product or
// distance. `n` is at least 1.
void nearest_centres(IvfMetric metric, std::uint32_t dim, const float* centres, std::size_t n, const float* x,
                     std::size_t rows, idx_t* labels, float* scores) {
  if (rows == 0) return;
  const bool l2 = metric == IvfMetric::l2;
  std::vector<float> norms(l2 ? n : 0);
  for (std::size_t c = 0; c < norms.size(); ++c) norms[c] = dot(centres + c * dim, centres + c * dim, dim);
  const Sgemm sgemm = optimised_sgemm();
  const std::size_t blocks = (rows + kAssignBlock - 1) / kAssignBlock;
#pragma omp parallel
  {
    std::vector<float> products(kAssignBlock * n);
#pragma omp for schedule(dynamic, 1)
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t first = b * kAssignBlock, count = std::min(kAssignBlock, rows - first);
      const float* block = x + first * dim;
      if (sgemm) {
        // Column-major: products (n × count) = centresᵀ · block, so row r's products lie together.
        const int ni = static_cast<int>(n), ci = static_cast<int>(count), di = static_cast<int>(dim);
        const float one = 1, zero = 0;
        sgemm("T", "N", &ni, &ci, &di, &one, centres, &di, block, &di, &zero, products.data(), &ni);
      } else {
        for (std::size_t r = 0; r < count; ++r) kProducts(block + r * dim, centres, n, dim, &products[r * n]);
      }
      for (std::size_t r = 0; r < count; ++r) {
        float* p = &products[r * n];
        // Lower is nearer: the negated product, or the squared distance less the row's own length.
        for (std::size_t c = 0; c < n; ++c) p[c] = l2 ? norms[c] - 2 * p[c] : -p[c];
        const std::size_t best = kLeast(p, n);
        labels[first + r] = static_cast<idx_t>(best);
        if (scores)
          scores[first + r] =
              l2 ? std::max(0.0f, dot(block + r * dim, block + r * dim, dim) + p[best]) : -p[best];
      }
    }
  }
}

// The flat index k-means assigns the training rows with: the nearest centre found as above.
struct BlockedFlat final : faiss::IndexFlat {
  BlockedFlat(std::uint32_t dim, IvfMetric metric)
      : faiss::IndexFlat(static_cast<idx_t>(dim),
                         metric == IvfMetric::inner_product ? faiss::METRIC_INNER_PRODUCT : faiss::METRIC_L2),
        metric_(metric) {}
  void search(idx_t n, const float* x, idx_t k, float* distances, idx_t* labels,
              const faiss::SearchParameters* params) const override {
    if (k != 1 || params || ntotal == 0) return faiss::IndexFlat::search(n, x, k, distances, labels, params);
    nearest_centres(metric_, static_cast<std::uint32_t>(d), get_xb(), static_cast<std::size_t>(ntotal), x,
                    static_cast<std::size_t>(n), labels, distances);
  }
  IvfMetric metric_;
};

// ---- the block scan: 32 rows' sums of their table entries, and which are within a bound ----
//
// Each sub-quantizer's table holds 16 bytes. The sums are formed as 16-bit words holding two
// rows' bytes: the word sum adds the odd row's bytes into the high half (and the even row's
// carries into it), the sum of the words shifted right by 8 is the odd rows' alone, and the even
// rows' is the difference. A sum never exceeds 65535 (the tables' entries are bounded by
// 65535 / sub-quantizers), so the arithmetic modulo 2^16 is exact.

using ScanBlock = std::uint32_t (*)(const std::uint8_t* codes, const std::uint8_t* table, std::uint32_t subq,
                                    std::uint16_t bound, std::uint16_t* sums);

std::uint32_t scan_block_scalar(const std::uint8_t* codes, const std::uint8_t* table, std::uint32_t subq,
                                std::uint16_t bound, std::uint16_t* sums) {
  std::uint32_t s[kBlockRows] = {};
  for (std::uint32_t m = 0; m < subq; ++m) {
    const std::uint8_t* c = codes + std::size_t{m} * 16;
    const std::uint8_t* t = table + std::size_t{m} * 16;
    for (std::uint32_t p = 0; p < 16; ++p) {
      s[p] += t[c[p] & 15];
      s[p + 16] += t[c[p] >> 4];
    }
  }
  std::uint32_t mask = 0;
  for (std::uint32_t p = 0; p < kBlockRows; ++p) {
    sums[p] = static_cast<std::uint16_t>(s[p]);
    if (s[p] <= bound) mask |= 1u << p;
  }
  return mask;
}

// The sum of a vector's 128-bit lanes, as eight 16-bit words.
__attribute__((target("avx2"))) inline __m128i fold2(__m256i v) {
  return _mm_add_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
// GCC 12 takes the "undefined" vectors of the AVX-512 lane extractions for uninitialized reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw"))) inline __m128i fold4(__m512i v) {
  const __m256i s = _mm256_add_epi16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_add_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

__attribute__((target("avx2"))) std::uint32_t scan_block_avx2(const std::uint8_t* codes,
                                                              const std::uint8_t* table, std::uint32_t subq,
                                                              std::uint16_t bound, std::uint16_t* sums) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i even_lo = _mm256_setzero_si256(), odd_lo = even_lo, even_hi = even_lo, odd_hi = even_lo;
  for (std::uint32_t m = 0; m < subq; m += 2) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + std::size_t{m} * 16));
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + std::size_t{m} * 16));
    const __m256i lo = _mm256_shuffle_epi8(t, _mm256_and_si256(c, low4));
    const __m256i hi = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(c, 4), low4));
    even_lo = _mm256_add_epi16(even_lo, lo);
    odd_lo = _mm256_add_epi16(odd_lo, _mm256_srli_epi16(lo, 8));
    even_hi = _mm256_add_epi16(even_hi, hi);
    odd_hi = _mm256_add_epi16(odd_hi, _mm256_srli_epi16(hi, 8));
  }
  even_lo = _mm256_sub_epi16(even_lo, _mm256_slli_epi16(odd_lo, 8));
  even_hi = _mm256_sub_epi16(even_hi, _mm256_slli_epi16(odd_hi, 8));
  const __m128i el = fold2(even_lo), ol = fold2(odd_lo), eh = fold2(even_hi), oh = fold2(odd_hi);
  const __m256i rows_lo = _mm256_set_m128i(_mm_unpackhi_epi16(el, ol), _mm_unpacklo_epi16(el, ol));
  const __m256i rows_hi = _mm256_set_m128i(_mm_unpackhi_epi16(eh, oh), _mm_unpacklo_epi16(eh, oh));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), rows_lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), rows_hi);
  // Unsigned a <= b exactly when max(a, b) == b.
  const __m256i b = _mm256_set1_epi16(static_cast<short>(bound));
  const __m256i in_lo = _mm256_cmpeq_epi16(_mm256_max_epu16(rows_lo, b), b);
  const __m256i in_hi = _mm256_cmpeq_epi16(_mm256_max_epu16(rows_hi, b), b);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(in_lo, in_hi), 0xD8);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
}

// Four rows' worth of sums kept as even and odd words (see above), for the 512-bit scans.
struct Sums512 {
  __m512i even_lo, odd_lo, even_hi, odd_hi;
};

// Adds the entries that four sub-quantizers' codes `c` pick from their tables `t`.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void add_codes(Sums512& s, __m512i c,
                                                                                 __m512i t, __m512i low4) {
  const __m512i lo = _mm512_shuffle_epi8(t, _mm512_and_si512(c, low4));
  const __m512i hi = _mm512_shuffle_epi8(t, _mm512_and_si512(_mm512_srli_epi16(c, 4), low4));
  s.even_lo = _mm512_add_epi16(s.even_lo, lo);
  s.odd_lo = _mm512_add_epi16(s.odd_lo, _mm512_srli_epi16(lo, 8));
  s.even_hi = _mm512_add_epi16(s.even_hi, hi);
  s.odd_hi = _mm512_add_epi16(s.odd_hi, _mm512_srli_epi16(hi, 8));
}

// The 32 rows' sums, row p in word p.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i row_sums(Sums512 s) {
  s.even_lo = _mm512_sub_epi16(s.even_lo, _mm512_slli_epi16(s.odd_lo, 8));
  s.even_hi = _mm512_sub_epi16(s.even_hi, _mm512_slli_epi16(s.odd_hi, 8));
  const __m128i el = fold4(s.even_lo), ol = fold4(s.odd_lo), eh = fold4(s.even_hi), oh = fold4(s.odd_hi);
  const __m256i rows_lo = _mm256_set_m128i(_mm_unpackhi_epi16(el, ol), _mm_unpacklo_epi16(el, ol));
  const __m256i rows_hi = _mm256_set_m128i(_mm_unpackhi_epi16(eh, oh), _mm_unpacklo_epi16(eh, oh));
  return _mm512_inserti64x4(_mm512_castsi256_si512(rows_lo), rows_hi, 1);
}

__attribute__((target("avx512f,avx512bw"))) std::uint32_t scan_block_avx512(const std::uint8_t* codes,
                                                                            const std::uint8_t* table,
                                                                            std::uint32_t subq,
                                                                            std::uint16_t bound,
                                                                            std::uint16_t* sums) {
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  Sums512 s{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  for (std::uint32_t m = 0; m < subq; m += 4)
    add_codes(s, _mm512_loadu_si512(codes + std::size_t{m} * 16),
              _mm512_loadu_si512(table + std::size_t{m} * 16), low4);
  const __m512i rows = row_sums(s);
  _mm512_storeu_si512(sums, rows);
  return static_cast<std::uint32_t>(
      _mm512_cmple_epu16_mask(rows, _mm512_set1_epi16(static_cast<short>(bound))));
}

#pragma GCC diagnostic pop

ScanBlock pick_scan_block() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return scan_block_avx512;
  if (__builtin_cpu_supports("avx2")) return scan_block_avx2;
  return scan_block_scalar;
}

const ScanBlock kScanBlock = pick_scan_block();

// ---- the best candidates of one query ----

// A float as an unsigned key in the same order (the two zeros alike); a score that is not a
// number goes after every number.
inline std::uint32_t score_key(float f) {
  if (std::isnan(f)) return std::numeric_limits<std::uint32_t>::max();
  const auto bits = std::bit_cast<std::uint32_t>(f + 0.0f);
  return bits >> 31 ? ~bits : bits | 0x80000000u;
}

struct Candidate {
  float estimate;
  std::uint32_t key;  // score_key(estimate)
  std::uint64_t id;
};
bool better(const Candidate& a, const Candidate& b) {
  return a.key < b.key || (a.key == b.key && a.id < b.id);
}

// The `limit` best candidates offered. Offers go into a buffer; once it holds `limit` (then four
// times that) it is cut to the best `limit` by selection, whose worst becomes the bar a later offer
// must beat. A heap paid a logarithmic step on nearly every offer, and the scan offers many rows of
// the first partitions; the selection costs about one comparison an offer. Each cut also goes over
// the `limit` it keeps: cut at twice the limit, that was once for every `limit` offers dropped, at
// four times once for three times as many, and the bar, tightened less often, lets few more rows in
// (a picture query's store time at 38,400 rows 0.9 of that with twice).
class BestCandidates {
 public:
  static constexpr std::size_t kCutAt = 4;

  explicit BestCandidates(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {
    held_.reserve(kCutAt * limit_);
  }
  bool full() const { return full_; }
  // The bar's estimate; meaningful once full.
  float worst() const { return bar_.estimate; }
  void offer(float estimate, std::uint64_t id) {
    const Candidate c{estimate, score_key(estimate), id};
    if (full_ && !better(c, bar_)) return;
    held_.push_back(c);
    if (held_.size() >= (full_ ? kCutAt * limit_ : limit_)) cut();
  }
  std::vector<std::uint64_t> ids() {
    if (held_.size() > limit_) cut();
    std::vector<std::uint64_t> out;
    out.reserve(held_.size());
    for (const Candidate& c : held_) out.push_back(c.id);
    return out;
  }

 private:
  // Keeps the best `limit_` by (estimate, id). A selection over the candidates themselves
  // (comparing estimate, then id, with a branch the processor could not foresee) was the store's
  // largest cost at 38,400 rows; here the estimates' keys are counted into 256 bins over their
  // span, which shows the bin the last kept one lies in: those below are kept whole, and only the
  // few of that bin are selected among, by estimate and id. The first cut, at `limit_`, keeps all.
  void cut() {
    const std::size_t keep = std::min(limit_, held_.size());
    if (keep == held_.size()) {
      bar_ = held_.front();
      for (const Candidate& c : held_)
        if (better(bar_, c)) bar_ = c;
      full_ = true;
      return;
    }
    std::uint32_t lo = held_.front().key, hi = lo;
    for (const Candidate& c : held_) {
      lo = std::min(lo, c.key);
      hi = std::max(hi, c.key);
    }
    const int shift = std::max(0, static_cast<int>(std::bit_width(hi - lo)) - 8);
    std::uint32_t bins[257] = {};
    for (const Candidate& c : held_) ++bins[(c.key - lo) >> shift];
    std::uint32_t bin = 0, below = 0;
    while (below + bins[bin] < keep) below += bins[bin++];
    ties_.clear();
    std::size_t kept = 0;
    for (const Candidate& c : held_) {
      const std::uint32_t b = (c.key - lo) >> shift;
      if (b < bin)
        held_[kept++] = c;
      else if (b == bin)
        ties_.push_back(c);
    }
    const std::size_t room = keep - kept;
    std::nth_element(ties_.begin(), ties_.begin() + static_cast<std::ptrdiff_t>(room - 1), ties_.end(),
                     better);
    bar_ = ties_[room - 1];
    for (std::size_t t = 0; t < room; ++t) held_[kept++] = ties_[t];
    held_.resize(kept);
    full_ = true;
  }

  std::size_t limit_;
  std::vector<Candidate> held_;
  std::vector<Candidate> ties_;
  Candidate bar_{0, 0, 0};
  bool full_ = false;
};

// A query's table in bytes: entry j of sub-quantizer m is (table[m][j] - min over j) * scale,
// rounded, so that estimate = offset + sum / scale.
struct ByteTable {
  std::vector<std::uint8_t> bytes;
  float offset = 0;  // the sum of the sub-quantizers' minima
  float scale = 1;
};

void quantize_table(const std::vector<float>& table, std::uint32_t subq, ByteTable& out) {
  out.bytes.resize(table.size());
  float range = 0, offset = 0;
  std::vector<float> low(subq);
  for (std::uint32_t m = 0; m < subq; ++m) {
    const float* t = table.data() + std::size_t{m} * kCodeWords;
    const auto [lo, hi] = std::minmax_element(t, t + kCodeWords);
    low[m] = *lo;
    offset += *lo;
    range = std::max(range, *hi - *lo);
  }
  const float top = static_cast<float>(std::min<std::uint32_t>(255, 65535 / subq));
  out.scale = range > 0 && std::isfinite(range) ? top / range : 1.0f;
  out.offset = offset;
  for (std::uint32_t m = 0; m < subq; ++m)
    for (std::uint32_t j = 0; j < kCodeWords; ++j) {
      const float v = (table[std::size_t{m} * kCodeWords + j] - low[m]) * out.scale + 0.5f;
      out.bytes[std::size_t{m} * kCodeWords + j] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, top));
    }
}

// ---- a whole partition's scan ----

// The largest sum a row of the block may have and still beat the candidates held: (worst - base)
// in table units. Negative room means no row of the partition can, and the scan stops.
inline bool block_bound(const BestCandidates& best, float base, float scale, std::uint16_t& bound) {
  bound = 65535;
  if (!best.full()) return true;
  const float room = (best.worst() - base) * scale;
  if (!(room >= 0)) return false;
  bound = static_cast<std::uint16_t>(std::min(room, 65535.0f));
  return true;
}

inline void offer_rows(std::uint32_t mask, const std::uint16_t* sums, const List& list, std::size_t first,
                       float base, float scale, const IvfProbe& probe, BestCandidates& best) {
  const std::size_t valid = std::min<std::size_t>(kBlockRows, list.ids.size() - first);
  if (valid < kBlockRows) mask &= (1u << valid) - 1;
  while (mask != 0) {
    const int p = __builtin_ctz(mask);
    mask &= mask - 1;
    const std::uint64_t id = list.ids[first + static_cast<std::size_t>(p)];
    if (probe.filtered && (id / 8 >= probe.allowed.size() || !((probe.allowed[id / 8] >> (id % 8)) & 1)))
      continue;
    best.offer(base + static_cast<float>(sums[p]) / scale, id);
  }
}

using ScanList = void (*)(const List& list, const ByteTable& table, std::uint32_t subq, float base,
                          const IvfProbe& probe, BestCandidates& best);

void scan_list_blocks(const List& list, const ByteTable& table, std::uint32_t subq, float base,
                      const IvfProbe& probe, BestCandidates& best) {
  std::uint16_t sums[kBlockRows];
  const std::size_t block_bytes = std::size_t{subq} * 16;
  for (std::size_t first = 0; first < list.ids.size(); first += kBlockRows) {
    std::uint16_t bound;
    if (!block_bound(best, base, table.scale, bound)) return;
    const std::uint32_t mask = kScanBlock(list.codes.data() + (first / kBlockRows) * block_bytes,
                                          table.bytes.data(), subq, bound, sums);
    offer_rows(mask, sums, list, first, base, table.scale, probe, best);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 128 values (64 sub-quantizers, the descriptors' size): the query's whole table, 1 KiB, stays in
// sixteen registers for the partition, instead of being read again for every block of 32 rows.
__attribute__((target("avx512f,avx512bw"))) void scan_list_avx512(const List& list, const ByteTable& table,
                                                                  std::uint32_t subq, float base,
                                                                  const IvfProbe& probe,
                                                                  BestCandidates& best) {
  constexpr std::uint32_t kSubq = 64, kSteps = kSubq / 4;
  if (subq != kSubq) {
    scan_list_blocks(list, table, subq, base, probe, best);
    return;
  }
  __m512i t[kSteps];
#pragma GCC unroll 16
  for (std::uint32_t m = 0; m < kSteps; ++m)
    t[m] = _mm512_loadu_si512(table.bytes.data() + std::size_t{m} * 64);
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  alignas(64) std::uint16_t sums[kBlockRows];
  const std::uint8_t* codes = list.codes.data();
  for (std::size_t first = 0; first < list.ids.size(); first += kBlockRows, codes += kSubq * 16) {
    std::uint16_t bound;
    if (!block_bound(best, base, table.scale, bound)) return;
    Sums512 s{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 16
    for (std::uint32_t m = 0; m < kSteps; ++m)
      add_codes(s, _mm512_loadu_si512(codes + std::size_t{m} * 64), t[m], low4);
    const __m512i rows = row_sums(s);
    const std::uint32_t mask = static_cast<std::uint32_t>(
        _mm512_cmple_epu16_mask(rows, _mm512_set1_epi16(static_cast<short>(bound))));
    if (mask == 0) continue;
    _mm512_store_si512(sums, rows);
    offer_rows(mask, sums, list, first, base, table.scale, probe, best);
  }
}
#pragma GCC diagnostic pop

ScanList pick_scan_list() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return scan_list_avx512;
  return scan_list_blocks;
}

const ScanList kScanList = pick_scan_list();

}  // namespace

struct IvfIndex::Rep {
  IvfMetric metric = IvfMetric::inner_product;
  std::uint32_t dim = 0;
  std::uint32_t subq = 0;             // dim / kSubDims
  std::vector<float> centroids;       // lists × dim
  std::vector<float> centroid_norms;  // lists: squared lengths (L2)
  std::vector<float> codebook;        // subq × kCodeWords × kSubDims
  std::vector<List> lists;
  std::size_t count = 0;

  std::size_t block_bytes() const { return std::size_t{subq} * 16; }
  std::uint32_t nlist() const { return static_cast<std::uint32_t>(lists.size()); }

  void finish_centroids() {
    centroid_norms.resize(nlist());
    for (std::uint32_t l = 0; l < nlist(); ++l)
      centroid_norms[l] = dot(&centroids[std::size_t{l} * dim], &centroids[std::size_t{l} * dim], dim);
  }

  // The nearest partition of each row.
  std::vector<idx_t> assign(std::span<const float> vectors) const {
    const std::size_t rows = vectors.size() / dim;
    std::vector<idx_t> out(rows, 0);
    nearest_centres(metric, dim, centroids.data(), nlist(), vectors.data(), rows, out.data(), nullptr);
    return out;
  }

  // The codes of `x`'s offset from the centre of partition `list`.
  void encode(const float* x, std::uint32_t list, std::uint8_t* code) const {
    const float* c = &centroids[std::size_t{list} * dim];
    for (std::uint32_t m = 0; m < subq; ++m) {
      const float rx = x[2 * m] - c[2 * m], ry = x[2 * m + 1] - c[2 * m + 1];
      const float* book = &codebook[std::size_t{m} * kCodeWords * kSubDims];
      std::uint8_t best = 0;
      float best_d = std::numeric_limits<float>::infinity();
      for (std::uint32_t j = 0; j < kCodeWords; ++j) {
        const float dx = rx - book[2 * j], dy = ry - book[2 * j + 1];
        const float d = dx * dx + dy * dy;
        if (d < best_d) best_d = d, best = static_cast<std::uint8_t>(j);
      }
      code[m] = best;
    }
  }

  void place(List& list, std::uint64_t id, const std::uint8_t* code) const {
    const std::size_t at = list.ids.size();
    if (at % kBlockRows == 0) list.codes.resize(list.codes.size() + block_bytes(), 0);
    list.ids.push_back(id);
    std::uint8_t* block = list.codes.data() + (at / kBlockRows) * block_bytes();
    const std::size_t p = at % kBlockRows;
    for (std::uint32_t m = 0; m < subq; ++m) {
      std::uint8_t& b = block[std::size_t{m} * 16 + p % 16];
      b = p < 16 ? static_cast<std::uint8_t>((b & 0xF0) | code[m])
                 : static_cast<std::uint8_t>((b & 0x0F) | (code[m] << 4));
    }
  }

  void code_of(const List& list, std::size_t at, std::uint8_t* code) const {
    const std::uint8_t* block = list.codes.data() + (at / kBlockRows) * block_bytes();
    const std::size_t p = at % kBlockRows;
    for (std::uint32_t m = 0; m < subq; ++m) {
      const std::uint8_t b = block[std::size_t{m} * 16 + p % 16];
      code[m] = p < 16 ? (b & 15) : (b >> 4);
    }
  }

  void add(std::span<const float> vectors, std::span<const std::uint64_t> ids) {
    const std::vector<idx_t> where = assign(vectors);
    std::vector<std::uint8_t> codes(ids.size() * subq);
    // A row's code depends on that row alone.
#pragma omp parallel for schedule(static)
    for (std::size_t r = 0; r < ids.size(); ++r)
      encode(vectors.data() + r * dim, static_cast<std::uint32_t>(where[r]), codes.data() + r * subq);
    for (std::size_t r = 0; r < ids.size(); ++r)
      place(lists[static_cast<std::size_t>(where[r])], ids[r], codes.data() + r * subq);
    count += ids.size();
  }

  // The coarse score of each partition for one query: the negated product (inner product) or the
  // squared distance less the query's own length (L2); lower is nearer.
  void coarse_scores(const float* q, std::vector<float>& out) const {
    out.resize(nlist());
    kProducts(q, centroids.data(), nlist(), dim, out.data());
    for (std::uint32_t l = 0; l < nlist(); ++l)
      out[l] = metric == IvfMetric::inner_product ? -out[l] : centroid_norms[l] - 2 * out[l];
  }

  // Table entry j of sub-quantizer m for the offset `z` of a query from a centre (L2), or for the
  // query itself (inner product, negated so that lower is nearer).
  void float_table(const float* z, std::vector<float>& table) const {
    table.resize(std::size_t{subq} * kCodeWords);
    for (std::uint32_t m = 0; m < subq; ++m) {
      const float* book = &codebook[std::size_t{m} * kCodeWords * kSubDims];
      for (std::uint32_t j = 0; j < kCodeWords; ++j) {
        const float cx = book[2 * j], cy = book[2 * j + 1];
        float v;
        if (metric == IvfMetric::inner_product) {
          v = -(z[2 * m] * cx + z[2 * m + 1] * cy);
        } else {
          const float dx = z[2 * m] - cx, dy = z[2 * m + 1] - cy;
          v = dx * dx + dy * dy;
        }
        table[std::size_t{m} * kCodeWords + j] = v;
      }
    }
  }
};

IvfIndex::IvfIndex(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
IvfIndex::IvfIndex(IvfIndex&&) noexcept = default;
IvfIndex& IvfIndex::operator=(IvfIndex&&) noexcept = default;
IvfIndex::~IvfIndex() = default;

IvfMetric IvfIndex::metric() const { return rep_->metric; }
std::uint32_t IvfIndex::dim() const { return rep_->dim; }
std::uint32_t IvfIndex::lists() const { return rep_->nlist(); }
std::size_t IvfIndex::size() const { return rep_->count; }

// faiss hands large distance batches (the k-means steps of a training) to the system BLAS. An
// optimised BLAS does them many times faster than faiss's own scalar loops; the reference BLAS is
// about four times slower than those loops, and a training at a million rows went from seconds to
// minutes with it, so without the optimised BLAS the loops stay faiss's. Decided by the first
// training, before any of its faiss calls (a later training waits for the decision), which also
// loads the BLAS: a process that never trains an index never maps it.
namespace {
void choose_distance_loops() {
  static const bool own_loops = [] {
    const bool own = !optimised_blas();
    if (own) faiss::distance_compute_blas_threshold = 1 << 30;
    return own;
  }();
  (void)own_loops;
}
}  // namespace

Result<IvfIndex> IvfIndex::train(IvfMetric metric, std::uint32_t dim, std::span<const float> vectors,
                                 const IvfTraining& training) {
  if (dim == 0 || dim % 8 != 0 || dim > 1024)
    return std::unexpected(Error{fmt::format("train index: {} values cannot be coded", dim)});
  const std::size_t rows = vectors.size() / dim;
  const std::uint32_t nlist = std::max<std::uint32_t>(training.lists, 1);
  if (rows < nlist)
    return std::unexpected(Error{fmt::format("train index: {} rows for {} partitions", rows, nlist)});
  auto rep = std::make_unique<Rep>();
  rep->metric = metric;
  rep->dim = dim;
  rep->subq = dim / kSubDims;
  rep->lists.resize(nlist);
  choose_distance_loops();
  try {
    // The k-means runs in turns of a few rounds, each from the centres the last one left (the same
    // sample of rows each time), and stops before `iterations` once a turn moves the objective by
    // less than kSettled of it: by then no round changes which partitions a row's neighbours
    // fall into, and the rounds left cost as much as the first.
    faiss::ClusteringParameters cp;
    cp.max_points_per_centroid = static_cast<int>(training.points_per_list);
    cp.spherical = metric == IvfMetric::inner_product;
    BlockedFlat assign(dim, metric);
    std::vector<float> centroids;
    double last = 0;
    for (std::uint32_t done = 0; done < training.iterations;) {
      const std::uint32_t turn = std::min(kRoundsATurn, training.iterations - done);
      cp.niter = static_cast<int>(turn);
      faiss::Clustering centres(static_cast<int>(dim), static_cast<int>(nlist), cp);
      centres.centroids = std::move(centroids);
      assign.reset();
      centres.train(static_cast<idx_t>(rows), vectors.data(), assign);
      centroids = std::move(centres.centroids);
      done += turn;
      const double objective = centres.iteration_stats.empty() ? 0 : centres.iteration_stats.back().obj;
      if (done > turn && std::abs(objective - last) <= kSettled * std::abs(last)) break;
      last = objective;
    }
    rep->centroids = std::move(centroids);
    rep->finish_centroids();

    // The code books are trained on offsets from the centres, of rows spread over the table; only
    // those rows are assigned here (adding the rows assigns every row anyway).
    const std::size_t sample = std::min(rows, kCodeBookSample);
    std::vector<float> offsets(sample * dim);
    for (std::size_t s = 0; s < sample; ++s) {
      const float* x = vectors.data() + (s * rows / sample) * dim;
      std::copy(x, x + dim, offsets.begin() + static_cast<std::ptrdiff_t>(s * dim));
    }
    const std::vector<idx_t> where = rep->assign(offsets);
    for (std::size_t s = 0; s < sample; ++s) {
      float* x = offsets.data() + s * dim;
      const float* c = &rep->centroids[static_cast<std::size_t>(where[s]) * dim];
      for (std::uint32_t i = 0; i < dim; ++i) x[i] -= c[i];
    }
    // Each code book is a k-means of 16 centres over a few thousand pairs of values, the same as
    // faiss's product quantizer trains one after another: far too little work to share, and
    // waking the other threads for each of its many small steps took longer than the steps
    // themselves (1.6 s for a table of 128,000 rows on a busy machine). They share nothing, so
    // each thread trains whole code books, each on that thread alone.
    rep->codebook.assign(std::size_t{rep->subq} * kCodeWords * kSubDims, 0);
    faiss::ClusteringParameters books;
    books.niter = 25;
    std::string failed;
    const auto subq = static_cast<std::ptrdiff_t>(rep->subq);
    const int threads = omp_get_max_threads();
#pragma omp parallel
    {
      // faiss's own parallel loops inside run on this thread alone.
      omp_set_num_threads(1);
      std::vector<float> pairs(sample * kSubDims);
#pragma omp for schedule(dynamic, 1)
      for (std::ptrdiff_t m = 0; m < subq; ++m) {
        try {
          for (std::size_t s = 0; s < sample; ++s)
            for (std::uint32_t i = 0; i < kSubDims; ++i)
              pairs[s * kSubDims + i] = offsets[s * dim + static_cast<std::size_t>(m) * kSubDims + i];
          faiss::Clustering book(kSubDims, kCodeWords, books);
          faiss::IndexFlatL2 flat(kSubDims);
          book.train(static_cast<idx_t>(sample), pairs.data(), flat);
          std::copy(book.centroids.begin(), book.centroids.end(),
                    rep->codebook.begin() + m * std::ptrdiff_t{kCodeWords * kSubDims});
        } catch (const std::exception& e) {
#pragma omp critical(vstore_code_books)
          failed = e.what();
        }
      }
    }
    omp_set_num_threads(threads);
    if (!failed.empty()) return std::unexpected(Error{fmt::format("train index: {}", failed)});
  } catch (const std::exception& e) {
    return std::unexpected(Error{fmt::format("train index: {}", e.what())});
  }
  return IvfIndex(std::move(rep));
}

void IvfIndex::add(std::span<const float> vectors, std::span<const std::uint64_t> ids) {
  if (!ids.empty()) rep_->add(vectors, ids);
}

std::size_t IvfIndex::remove_if(const std::function<bool(std::uint64_t)>& gone) {
  std::size_t removed = 0;
  std::vector<std::uint8_t> code(rep_->subq);
  for (List& list : rep_->lists) {
    if (std::none_of(list.ids.begin(), list.ids.end(), gone)) continue;
    List kept;
    for (std::size_t at = 0; at < list.ids.size(); ++at) {
      if (gone(list.ids[at])) {
        ++removed;
        continue;
      }
      rep_->code_of(list, at, code.data());
      rep_->place(kept, list.ids[at], code.data());
    }
    list = std::move(kept);
  }
  rep_->count -= removed;
  return removed;
}

void IvfIndex::for_each_id(const std::function<void(std::uint64_t)>& take) const {
  for (const List& list : rep_->lists)
    for (const std::uint64_t id : list.ids) take(id);
}

void IvfIndex::for_each_list(
    const std::function<void(std::uint32_t, std::span<const std::uint64_t>)>& take) const {
  for (std::uint32_t l = 0; l < rep_->nlist(); ++l) take(l, rep_->lists[l].ids);
}

void IvfIndex::nearest_lists(std::span<const float> queries, std::uint32_t lists,
                             std::vector<std::vector<std::uint32_t>>& out) const {
  const Rep& r = *rep_;
  const std::size_t n = queries.size() / r.dim;
  out.assign(n, {});
  if (r.nlist() == 0) return;
  const std::uint32_t probes = std::clamp<std::uint32_t>(lists, 1, r.nlist());
  std::vector<float> scores;
  std::vector<std::uint64_t> keys(r.nlist());
  for (std::size_t q = 0; q < n; ++q) {
    r.coarse_scores(queries.data() + q * r.dim, scores);
    // The same choice as search's: by (score, partition).
    for (std::uint32_t l = 0; l < r.nlist(); ++l) keys[l] = std::uint64_t{score_key(scores[l])} << 32 | l;
    std::nth_element(keys.begin(), keys.begin() + (probes - 1), keys.end());
    std::vector<std::uint32_t>& chosen = out[q];
    chosen.reserve(probes);
    for (std::uint32_t p = 0; p < probes; ++p) chosen.push_back(static_cast<std::uint32_t>(keys[p]));
    std::sort(chosen.begin(), chosen.end());
  }
}

// A descriptor's probed partitions hold megabytes of codes, and a batch's descriptors share many
// partitions (a table of 1.3M rows: 149 probed of 2,263, about eight descriptors of a batch of 128
// on each). Scanned descriptor by descriptor, every partition came from main memory again for each
// of them, and the scans waited on memory; so the queries are taken in groups, and each partition
// is scanned once for every query of the group that probes it, while its codes are in the cache.
// The partitions go in the order of the nearest rank any query gives them, so that each query's
// nearest partitions come early and set a tight bar. Each query keeps the best estimates among its
// own probed partitions whatever their order, so the answers are those of one query at a time.
void IvfIndex::search(std::span<const float> queries, const IvfProbe& probe,
                      std::vector<std::vector<std::uint64_t>>& out) const {
  const Rep& r = *rep_;
  const std::size_t n = queries.size() / r.dim;
  out.assign(n, {});
  if (probe.candidates == 0 || r.nlist() == 0) return;
  const std::uint32_t probes = std::clamp<std::uint32_t>(probe.lists, 1, r.nlist());
  const bool shared_table = r.metric == IvfMetric::inner_product;
  // Queries a group: their candidates and tables stay within a few megabytes.
  constexpr std::size_t kGroup = 256;
  struct Visit {
    std::uint32_t list, rank, query;
    float base;  // the partition's score for the query (inner product); unused for L2
  };
  std::vector<float> scores, table, offset(r.dim);
  // A partition's score and number in one key, ordered as (score, partition): the selection
  // compares plain integers instead of looking both scores up for every comparison, which made
  // the choice of a query's partitions most of the coarse search at a few thousand of them.
  std::vector<std::uint64_t> keys(r.nlist());
  std::vector<Visit> visits, ordered;
  std::vector<std::uint32_t> first_rank(r.nlist()), counts(r.nlist()), starts(r.nlist()), lists_by_rank;
  std::vector<std::uint32_t> rank_starts(probes + 1);
  std::vector<ByteTable> tables;
  std::vector<BestCandidates> best;
  ByteTable own;
  for (std::size_t from = 0; from < n; from += kGroup) {
    const std::size_t to = std::min(n, from + kGroup);
    visits.clear();
    tables.assign(shared_table ? to - from : 0, {});
    best.assign(to - from, BestCandidates(probe.candidates));
    for (std::size_t q = from; q < to; ++q) {
      const float* x = queries.data() + q * r.dim;
      r.coarse_scores(x, scores);
      for (std::uint32_t l = 0; l < r.nlist(); ++l) keys[l] = std::uint64_t{score_key(scores[l])} << 32 | l;
      // Selecting first and sorting the few probed is linear in the partitions, where a partial
      // sort of thousands of them cost more than scanning the probed ones.
      std::nth_element(keys.begin(), keys.begin() + (probes - 1), keys.end());
      std::sort(keys.begin(), keys.begin() + probes);
      if (shared_table) {
        r.float_table(x, table);
        quantize_table(table, r.subq, tables[q - from]);
      }
      for (std::uint32_t p = 0; p < probes; ++p) {
        const auto l = static_cast<std::uint32_t>(keys[p]);
        if (r.lists[l].ids.empty()) continue;
        visits.push_back({l, p, static_cast<std::uint32_t>(q - from), scores[l]});
      }
    }
    // By the partition's nearest rank, then the partition, then the query: counted into place
    // (the visits come in query order, and each step keeps the order of the one before), where a
    // sort of a group's tens of thousands of visits compared through the ranks' table.
    std::fill(first_rank.begin(), first_rank.end(), std::numeric_limits<std::uint32_t>::max());
    std::fill(counts.begin(), counts.end(), 0u);
    for (const Visit& v : visits) {
      first_rank[v.list] = std::min(first_rank[v.list], v.rank);
      ++counts[v.list];
    }
    std::fill(rank_starts.begin(), rank_starts.end(), 0u);
    for (std::uint32_t l = 0; l < r.nlist(); ++l)
      if (counts[l] > 0) ++rank_starts[first_rank[l] + 1];
    for (std::uint32_t p = 0; p < probes; ++p) rank_starts[p + 1] += rank_starts[p];
    lists_by_rank.resize(rank_starts[probes]);
    for (std::uint32_t l = 0; l < r.nlist(); ++l)
      if (counts[l] > 0) lists_by_rank[rank_starts[first_rank[l]]++] = l;
    // Each partition's first place in the visiting order.
    std::uint32_t at = 0;
    for (const std::uint32_t l : lists_by_rank) {
      starts[l] = at;
      at += counts[l];
    }
    ordered.resize(visits.size());
    for (const Visit& v : visits) ordered[starts[v.list]++] = v;
    visits.swap(ordered);
    for (const Visit& v : visits) {
      const List& list = r.lists[v.list];
      BestCandidates& held = best[v.query];
      const ByteTable* bytes = &own;
      float base;
      if (shared_table) {
        bytes = &tables[v.query];
        base = v.base + bytes->offset;
      } else {
        const float* x = queries.data() + (from + v.query) * r.dim;
        const float* c = &r.centroids[std::size_t{v.list} * r.dim];
        for (std::uint32_t i = 0; i < r.dim; ++i) offset[i] = x[i] - c[i];
        r.float_table(offset.data(), table);
        quantize_table(table, r.subq, own);
        base = own.offset;
      }
      if (held.full() && !(base < held.worst())) continue;
      kScanList(list, *bytes, r.subq, base, probe, held);
    }
    for (std::size_t q = from; q < to; ++q) out[q] = best[q - from].ids();
  }
}

// ---- the file ----

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

template <class T>
bool put(std::FILE* f, const T* data, std::size_t n) {
  return n == 0 || std::fwrite(data, sizeof(T), n, f) == n;
}
template <class T>
bool get(std::FILE* f, T* data, std::size_t n) {
  return n == 0 || std::fread(data, sizeof(T), n, f) == n;
}

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t metric;
  std::uint32_t dim;
  std::uint32_t lists;
  std::uint64_t rows;
};

}  // namespace

Result<void> IvfIndex::save(const std::filesystem::path& file) const {
  const Rep& r = *rep_;
  File f(std::fopen(file.c_str(), "wb"));
  if (!f)
    return std::unexpected(Error{fmt::format("write index {}: {}", file.string(), std::strerror(errno))});
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kFormatVersion;
  h.metric = static_cast<std::uint32_t>(r.metric);
  h.dim = r.dim;
  h.lists = r.nlist();
  h.rows = r.count;
  bool ok = put(f.get(), &h, 1) && put(f.get(), r.centroids.data(), r.centroids.size()) &&
            put(f.get(), r.codebook.data(), r.codebook.size());
  for (const List& list : r.lists) {
    const std::uint64_t size = list.ids.size();
    ok = ok && put(f.get(), &size, 1) && put(f.get(), list.ids.data(), list.ids.size()) &&
         put(f.get(), list.codes.data(), list.codes.size());
  }
  ok = ok && std::fflush(f.get()) == 0;
  if (!ok)
    return std::unexpected(Error{fmt::format("write index {}: {}", file.string(), std::strerror(errno))});
  return {};
}

Result<IvfIndex> IvfIndex::load(const std::filesystem::path& file) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error{fmt::format("index file {}: {}", file.string(), why)});
  };
  File f(std::fopen(file.c_str(), "rb"));
  if (!f) return fail(std::strerror(errno));
  Header h{};
  if (!get(f.get(), &h, 1) || std::memcmp(h.magic, kMagic, sizeof kMagic) != 0)
    return fail("not an index file");
  if (h.version != kFormatVersion)
    return fail(fmt::format("format version {}, not {}", h.version, kFormatVersion));
  if (h.metric > 1 || h.dim == 0 || h.dim % 8 != 0 || h.dim > 1024 || h.lists == 0) return fail("bad header");
  auto rep = std::make_unique<Rep>();
  rep->metric = static_cast<IvfMetric>(h.metric);
  rep->dim = h.dim;
  rep->subq = h.dim / kSubDims;
  rep->centroids.resize(std::size_t{h.lists} * h.dim);
  rep->codebook.resize(std::size_t{rep->subq} * kCodeWords * kSubDims);
  rep->lists.resize(h.lists);
  if (!get(f.get(), rep->centroids.data(), rep->centroids.size()) ||
      !get(f.get(), rep->codebook.data(), rep->codebook.size()))
    return fail("cut short");
  for (List& list : rep->lists) {
    std::uint64_t size = 0;
    if (!get(f.get(), &size, 1) || size > h.rows - rep->count) return fail("cut short or inconsistent");
    list.ids.resize(size);
    list.codes.resize((size + kBlockRows - 1) / kBlockRows * rep->block_bytes());
    if (!get(f.get(), list.ids.data(), list.ids.size()) ||
        !get(f.get(), list.codes.data(), list.codes.size()))
      return fail("cut short");
    rep->count += size;
  }
  if (rep->count != h.rows || std::fgetc(f.get()) != EOF) return fail("inconsistent");
  rep->finish_centroids();
  return IvfIndex(std::move(rep));
}

}  // namespace vandrelle::vstore
