// The seam through which the postings serializer learns a term's BM25 length normalisation, to
// write each full block's block-max bytes (the field-norm id and tf of the block's best document).
//
// Without a factory (the default until the scoring side supplies one), or without field norms,
// every block-max pair is written as (0, 0), which readers take as "no information".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace textrix {

// c[id]: the normalisation term added to tf for a document whose field-norm id is `id`; a
// document's block-max candidate value is tf / (tf + c[id]).
struct BlockMaxNormalization {
  std::array<float, 256> norm_by_fieldnorm_id{};
};

// Builds a term's normalisation from (term doc freq, documents in the segment, average field
// norm), or nothing when the term gets no weight. Called once per term with frequencies.
using BlockMaxWeightFactory = std::function<std::optional<BlockMaxNormalization>(
    std::uint32_t term_doc_freq, std::uint32_t num_docs, float average_fieldnorm)>;

}  // namespace textrix
