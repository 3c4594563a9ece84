// Document ids and the constants every postings format and cursor shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace textrix {

// A document id within one segment, assigned from 0 in order of addition.
using DocId = std::uint32_t;

// The id an exhausted document cursor stands on. Every real document id is below it.
inline constexpr DocId TERMINATED = 0x7fffffff;

// Values per bit-packed block: documents, term frequencies and positions alike.
inline constexpr std::size_t POSTINGS_BLOCK_LEN = 128;

}  // namespace textrix
