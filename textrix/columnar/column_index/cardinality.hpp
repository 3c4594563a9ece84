// `Cardinality`: how many values a column holds per document; the code is the first byte of a
// serialised column index.
#pragma once

#include <cstdint>

namespace textrix::columnar {

enum class Cardinality : std::uint8_t {
  Full = 0,         // exactly one value per document
  Optional = 1,     // zero or one
  Multivalued = 2,  // zero or more
};

}  // namespace textrix::columnar
