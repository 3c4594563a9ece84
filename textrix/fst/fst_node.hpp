// Private to the FST library: the byte layout of one node (see doc/fst_format.md) and its
// bounds-checked decoder, shared by the builder (for minimisation) and the readers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace textrix::fst::detail {

inline constexpr std::uint64_t kFormatVersion = 2;
inline constexpr std::uint64_t kHeaderBytes = 16;   // u64 version, u64 type
inline constexpr std::uint64_t kTrailerBytes = 16;  // u64 key count, u64 root address
inline constexpr std::uint8_t kCompactFlag = 0x80;
// In a compact node: the transition leads to the terminal node instead of the node just below.
inline constexpr std::uint8_t kCompactTerminalFlag = 0x40;
// Address of the terminal node (final, no transitions, no output) when the builder wrote it as
// the first node, right after the header; compact nodes may then point to it for free.
inline constexpr std::uint64_t kTerminalAddr = kHeaderBytes + 2;
inline constexpr std::uint8_t kFinalFlag = 0x01;
inline constexpr std::uint8_t kFinalOutputFlag = 0x02;
// General form: the transition count is in bits 3-5 when it is 1 to 7; otherwise this flag says
// that a count byte (n - 1) precedes the widths byte.
inline constexpr std::uint8_t kCountByteFlag = 0x04;
inline constexpr unsigned kInlineCountShift = 3;
inline constexpr unsigned kMaxInlineCount = 7;
// A one-byte node: one transition without output to the node written just before, not final,
// on a common byte; bits 0-5 hold 1 + the byte's index in kTinyBytes. The bulk of a term
// dictionary is such chains (the unshared tails of keys).
inline constexpr std::uint8_t kTinyFlag = 0x40;
inline constexpr char kTinyBytes[] = "etaoinsrhldcumfpgwybvkxjqz0123456789-_. ";
inline constexpr unsigned kTinyCount = sizeof(kTinyBytes) - 1;  // at most 63

struct TinyCodes {
  std::array<std::uint8_t, 256> code{};
  constexpr TinyCodes() {
    for (unsigned i = 0; i < kTinyCount; ++i)
      code[static_cast<std::uint8_t>(kTinyBytes[i])] = static_cast<std::uint8_t>(i + 1);
  }
};
inline constexpr TinyCodes kTinyCodes;
static_assert(kTinyCount <= 63);

// The tiny code of `byte` (1..63), or 0 when the byte has none.
inline unsigned tiny_code(std::uint8_t byte) { return kTinyCodes.code[byte]; }

inline std::uint64_t read_le(const std::uint8_t* p, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// A decoded node. Pointers alias the map's bytes; valid as long as those bytes are.
struct Node {
  std::uint64_t addr = 0;         // end offset (exclusive) of the node's bytes
  std::uint64_t target_base = 0;  // targets are stored as distances below this address
  bool final = false;
  std::uint64_t final_output = 0;
  unsigned num_trans = 0;
  unsigned output_width = 0;  // bytes per transition output
  unsigned target_width = 0;  // bytes per target delta
  const std::uint8_t* inputs = nullptr;
  const std::uint8_t* outputs = nullptr;
  const std::uint8_t* targets = nullptr;

  std::uint8_t input(unsigned i) const { return inputs[i]; }
  std::uint64_t output(unsigned i) const { return read_le(outputs + i * output_width, output_width); }
  // Target addresses are stored as distances below this node's start, so every edge points to
  // a lower address: the graph is acyclic by construction and every walk terminates. A corrupt
  // distance larger than `target_base` wraps to a huge address that `decode_node` refuses.
  std::uint64_t target(unsigned i) const {
    return target_base - read_le(targets + i * target_width, target_width);
  }
  // Index of the transition on `byte`, or num_trans when there is none.
  unsigned find(std::uint8_t byte) const {
    if (num_trans == 1) return inputs[0] == byte ? 0 : 1;
    const void* hit = std::memchr(inputs, byte, num_trans);
    return hit ? static_cast<unsigned>(static_cast<const std::uint8_t*>(hit) - inputs) : num_trans;
  }
  // Index of the first transition whose input is >= byte (inputs are ascending).
  unsigned lower_bound(std::uint8_t byte) const {
    unsigned i = 0;
    while (i < num_trans && inputs[i] < byte) ++i;
    return i;
  }
};

// Decodes the node ending at `addr` of `data`, a whole FST (header to trailer; the builder
// passes its unfinished buffer with `trailer_bytes` 0). Returns false when the node does not lie
// inside the node area [16, size - trailer_bytes); nothing is read outside it.
inline bool decode_node(std::span<const std::uint8_t> data, std::uint64_t addr, Node& node,
                        std::uint64_t trailer_bytes = kTrailerBytes) {
  const std::uint64_t lo = kHeaderBytes;
  if (data.size() < kHeaderBytes + trailer_bytes) return false;
  const std::uint64_t hi = data.size() - trailer_bytes;
  if (addr < lo + 2 || addr > hi) return false;
  const std::uint8_t* d = data.data();
  const std::uint8_t flags = d[addr - 1];
  node.addr = addr;
  if (flags & kCompactFlag) {
    // One transition with output 0: [target distance, tw bytes][input][flags], tw in bits 1-3.
    // Distance 0 (tw 0) is the node written just before this one; the terminal flag points to
    // the terminal node. Either way the target lies strictly below this node, which keeps
    // walks finite.
    const unsigned tw = (flags >> 1) & 0x07;
    if (addr < lo + 4 + tw) return false;
    node.target_base = (flags & kCompactTerminalFlag) ? kTerminalAddr : addr - 2 - tw;
    node.final = flags & kFinalFlag;
    node.final_output = 0;
    node.num_trans = 1;
    node.output_width = 0;
    node.target_width = (flags & kCompactTerminalFlag) ? 0 : tw;
    node.inputs = d + addr - 2;
    node.outputs = node.inputs;
    node.targets = d + addr - 2 - tw;
    return true;
  }
  if (flags & kTinyFlag) {
    const unsigned code = flags & 0x3F;
    if (code == 0 || code > kTinyCount || addr < lo + 3) return false;
    node.target_base = addr - 1;  // the node just below, which must hold at least one byte
    node.final = false;
    node.final_output = 0;
    node.num_trans = 1;
    node.output_width = 0;
    node.target_width = 0;
    node.inputs = reinterpret_cast<const std::uint8_t*>(kTinyBytes) + code - 1;
    node.outputs = node.targets = node.inputs;
    return true;
  }
  const std::uint8_t widths = d[addr - 2];
  node.output_width = widths & 0x0F;
  node.target_width = widths >> 4;
  if (node.output_width > 8 || node.target_width > 8) return false;
  std::uint64_t pos = addr - 2;  // start of the widths byte
  node.num_trans = (flags >> kInlineCountShift) & kMaxInlineCount;
  if (flags & kCountByteFlag) {
    if (node.num_trans != 0 || pos < lo + 1) return false;
    --pos;
    node.num_trans = unsigned{d[pos]} + 1;
  }
  if (pos < lo + node.num_trans) return false;
  pos -= node.num_trans;
  node.inputs = d + pos;
  node.final = flags & kFinalFlag;
  node.final_output = 0;
  if (flags & kFinalOutputFlag) {
    if (node.output_width == 0 || pos < lo + node.output_width) return false;
    pos -= node.output_width;
    node.final_output = read_le(d + pos, node.output_width);
  }
  const std::uint64_t out_bytes = std::uint64_t{node.num_trans} * node.output_width;
  if (pos < lo + out_bytes) return false;
  pos -= out_bytes;
  node.outputs = d + pos;
  const std::uint64_t target_bytes = std::uint64_t{node.num_trans} * node.target_width;
  if (pos < lo + target_bytes) return false;
  pos -= target_bytes;
  node.targets = d + pos;
  node.target_base = pos;
  return true;
}

}  // namespace textrix::fst::detail
