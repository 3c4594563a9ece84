/*
 * Maps each public pack, unpack and width call onto one or two kernel calls from the table that
 * impl_ selects. Packing checks the width, puts the transformed values in a stack buffer and packs
 * that, so the caller's values stay unchanged; unpacking writes straight into the caller's array
 * and undoes the deltas there in place. The num_bits_* methods run the same transform as their
 * pack_* partners and keep just the OR, so a width fits a block when both calls get the same
 * values and the same reference.
 */
#include "textrix/src/postings/bitpacker4x.hpp"

#include <bit>

#include <fmt/format.h>

#include "textrix/common/panic.hpp"
#include "textrix/src/postings/bitpacker4x_kernels.hpp"

namespace textrix {
namespace {

// The vector table is dereferenced without a null test: the constructor stores Vector in impl_
// only after vector_available() has seen a non-null table.
const bp4x::Kernels& kernels(PackerImpl impl) {
  return impl == PackerImpl::Vector ? *bp4x::vector_kernels() : bp4x::scalar_kernels();
}

// The OR has the same top bit as the largest value, so no maximum is needed: 5 | 8 = 13 has 28
// leading zeros, which gives width 4. For 0, countl_zero returns 32 and the width is 0.
std::uint8_t width_of(std::uint32_t or_of_values) {
  return static_cast<std::uint8_t>(32 - std::countl_zero(or_of_values));
}

// Has to run before any kernel, since the kernels shift, size their buffers and index their tables
// by the width without testing it.
void check_width(std::uint8_t width) {
  if (!valid_block_width(width)) panic(fmt::format("bit width {} is above 32", width));
}

// An absent reference counts as 0xFFFFFFFF so that the first stored value is v[0] itself.
std::uint32_t strict_reference(std::optional<std::uint32_t> reference) {
  // Absent differs from 0: a first value of 7 is stored as 6 after reference 0, but as 7 after
  // none.
  return reference.value_or(0xFFFFFFFFu);
}

}  // namespace

bool BitPacker4x::vector_available() {
#if defined(__x86_64__) || defined(__i386__)
  return bp4x::vector_kernels() != nullptr && __builtin_cpu_supports("sse2");
#else
  return bp4x::vector_kernels() != nullptr;
#endif
}

BitPacker4x::BitPacker4x() : BitPacker4x(PackerImpl::Vector) {}

BitPacker4x::BitPacker4x(PackerImpl impl)
    : impl_(impl == PackerImpl::Vector && vector_available() ? PackerImpl::Vector : PackerImpl::Scalar) {}

std::uint8_t BitPacker4x::num_bits_plain(const std::uint32_t* values) const {
  return width_of(kernels(impl_).or_all(values));
}

std::uint8_t BitPacker4x::num_bits_sorted(std::uint32_t reference, const std::uint32_t* values) const {
  alignas(16) std::uint32_t stored[kBlockLen];
  return width_of(kernels(impl_).delta_encode(values, stored, reference, 0));
}

std::uint8_t BitPacker4x::num_bits_strict(std::optional<std::uint32_t> reference,
                                          const std::uint32_t* values) const {
  alignas(16) std::uint32_t stored[kBlockLen];
  return width_of(kernels(impl_).delta_encode(values, stored, strict_reference(reference), 1));
}

std::size_t BitPacker4x::pack_plain(const std::uint32_t* values, std::uint8_t* out,
                                    std::uint8_t width) const {
  check_width(width);
  kernels(impl_).pack(values, out, width);
  return 16u * width;
}

std::size_t BitPacker4x::pack_sorted(std::uint32_t reference, const std::uint32_t* values, std::uint8_t* out,
                                     std::uint8_t width) const {
  check_width(width);
  alignas(16) std::uint32_t stored[kBlockLen];
  kernels(impl_).delta_encode(values, stored, reference, 0);
  kernels(impl_).pack(stored, out, width);
  return 16u * width;
}

std::size_t BitPacker4x::pack_strict(std::optional<std::uint32_t> reference, const std::uint32_t* values,
                                     std::uint8_t* out, std::uint8_t width) const {
  check_width(width);
  alignas(16) std::uint32_t stored[kBlockLen];
  kernels(impl_).delta_encode(values, stored, strict_reference(reference), 1);
  kernels(impl_).pack(stored, out, width);
  return 16u * width;
}

std::size_t BitPacker4x::unpack_plain(const std::uint8_t* in, std::uint32_t* values,
                                      std::uint8_t width) const {
  check_width(width);
  kernels(impl_).unpack(in, values, width);
  return 16u * width;
}

std::size_t BitPacker4x::unpack_sorted(std::uint32_t reference, const std::uint8_t* in, std::uint32_t* values,
                                       std::uint8_t width) const {
  check_width(width);
  kernels(impl_).unpack(in, values, width);
  kernels(impl_).prefix_sum(values, reference, 0);
  return 16u * width;
}

std::size_t BitPacker4x::unpack_strict(std::optional<std::uint32_t> reference, const std::uint8_t* in,
                                       std::uint32_t* values, std::uint8_t width) const {
  check_width(width);
  kernels(impl_).unpack(in, values, width);
  kernels(impl_).prefix_sum(values, strict_reference(reference), 1);
  return 16u * width;
}

}  // namespace textrix
