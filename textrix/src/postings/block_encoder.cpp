/*
 * Bit-packs full groups through `BitPacker4x` and writes partial groups as VInts laid end to end,
 * both from the start of the one buffer `out_`. A caller must therefore copy a returned view
 * before it uses the same encoder again. Nothing but that buffer is carried between calls, so the
 * caller also has to pass in the last document id of the previous block.
 */
#include "textrix/src/postings/block_encoder.hpp"

#include <cstring>

#include "textrix/common/vint.hpp"

namespace textrix {
namespace {

std::size_t put_vint(std::uint8_t* out, std::uint32_t value) {
  VIntBuffer buf;
  const std::size_t n = write_vint(value, buf);
  std::memcpy(out, buf.data(), n);
  return n;
}

}  // namespace

std::pair<std::uint8_t, std::span<const std::uint8_t>> BlockEncoder::compress_block_sorted(
    const std::uint32_t* docs, std::uint32_t previous_last_doc) {
  // Reference 0 means "first block of the term": no reference, so doc[0] is stored whole.
  const std::optional<std::uint32_t> reference =
      previous_last_doc == 0 ? std::nullopt : std::optional<std::uint32_t>(previous_last_doc);
  const std::uint8_t width = packer_.num_bits_strict(reference, docs);
  const std::size_t n = packer_.pack_strict(reference, docs, out_.data(), width);
  return {width, std::span<const std::uint8_t>(out_.data(), n)};
}

std::pair<std::uint8_t, std::span<const std::uint8_t>> BlockEncoder::compress_block_unsorted(
    const std::uint32_t* values) {
  const std::uint8_t width = packer_.num_bits_plain(values);
  const std::size_t n = packer_.pack_plain(values, out_.data(), width);
  return {width, std::span<const std::uint8_t>(out_.data(), n)};
}

std::span<const std::uint8_t> BlockEncoder::compress_vint_sorted(std::span<const std::uint32_t> docs,
                                                                 std::uint32_t reference) {
  std::size_t n = 0;
  for (std::uint32_t doc : docs) {
    // Each id is stored as its gap to the one before: 130 and 135 after reference 127 give 3 and
    // 5, one byte each.
    n += put_vint(out_.data() + n, doc - reference);
    reference = doc;
  }
  return {out_.data(), n};
}

std::span<const std::uint8_t> BlockEncoder::compress_vint_unsorted(std::span<const std::uint32_t> values) {
  std::size_t n = 0;
  for (std::uint32_t v : values) n += put_vint(out_.data() + n, v);
  return {out_.data(), n};
}

}  // namespace textrix
