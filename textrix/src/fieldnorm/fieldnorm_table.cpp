#include "textrix/src/fieldnorm/fieldnorm_table.hpp"

namespace textrix {

std::uint8_t count_to_fieldnorm_id(std::uint32_t count) {
  // Binary search for the last entry <= count: eight halving steps over a power-of-two table, with
  // no data-dependent branch (the conditional becomes a select).
  std::uint32_t lo = 0;
  for (std::uint32_t step = 128; step > 0; step >>= 1) {
    lo = kFieldNormTable[lo + step] <= count ? lo + step : lo;
  }
  return static_cast<std::uint8_t>(lo);
}

}  // namespace textrix
