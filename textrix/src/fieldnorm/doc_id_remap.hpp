// `DocIdRemap`: a borrowed view of a new segment's document order when the segment is sorted by a
// field. The owner (the segment writer's document order mapping) keeps both lists alive while the
// segment is serialized. `new_to_old[j]` is the old id of new document j; `old_to_new[i]` the new
// id of old document i. Both lists have one entry per document.
#pragma once

#include <cstdint>
#include <span>

namespace textrix {

struct DocIdRemap {
  std::span<const std::uint32_t> new_to_old;
  std::span<const std::uint32_t> old_to_new;
};

}  // namespace textrix
