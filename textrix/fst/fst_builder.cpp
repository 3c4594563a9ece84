#include "textrix/fst/fst_builder.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "textrix/fst/fst_node.hpp"

namespace textrix::fst {
namespace {

using detail::Node;

struct BuilderTransition {
  std::uint8_t input;
  std::uint64_t output;
  std::uint64_t target;  // address of a frozen node; meaningless for the last transition of an
                         // unfrozen node (it leads to the next unfrozen node)
};

struct UnfinishedNode {
  bool final = false;
  std::uint64_t final_output = 0;
  std::vector<BuilderTransition> trans;

  void clear() {
    final = false;
    final_output = 0;
    trans.clear();
  }
  // Pushes `extra` down into every way out of this node (used when a parent edge keeps only
  // the part of its output that every key below it shares).
  void add_output_prefix(std::uint64_t extra) {
    if (final) final_output += extra;
    for (auto& t : trans) t.output += extra;
  }
};

unsigned bytes_for(std::uint64_t v) { return static_cast<unsigned>((std::bit_width(v) + 7) / 8); }

void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

std::uint64_t hash_node(bool final, std::uint64_t final_output, unsigned n, auto&& transition_at) {
  std::uint64_t h = mix(final ? 1 : 2, final_output);
  for (unsigned i = 0; i < n; ++i) {
    const BuilderTransition t = transition_at(i);
    h = mix(mix(mix(h, t.input), t.output), t.target);
  }
  return h;
}

constexpr std::size_t kInitialSlots = 1u << 10;
constexpr std::size_t kMaxSlots = 1u << 21;

}  // namespace

struct FstBuilder::Rep {
  std::vector<std::uint8_t> out;
  std::vector<UnfinishedNode> stack;  // stack[d] is the unfrozen node at depth d
  std::size_t depth_count = 0;        // live entries of `stack` (vectors are reused)
  std::string last_key;
  std::uint64_t key_count = 0;
  // Cache of frozen nodes by content hash: one address per slot, replaced on collision.
  std::vector<std::uint64_t> registry;
  std::size_t frozen_count = 0;
  bool terminal_at_start = false;  // the terminal node sits at detail::kTerminalAddr

  Rep() : registry(kInitialSlots, 0) {
    append_le(out, detail::kFormatVersion, 8);
    append_le(out, 0, 8);  // map type: plain map
    push_node();
  }

  UnfinishedNode& push_node() {
    if (depth_count == stack.size()) stack.emplace_back();
    UnfinishedNode& n = stack[depth_count++];
    n.clear();
    return n;
  }

  static BuilderTransition decoded_transition(const Node& node, unsigned i) {
    return {node.input(i), node.output(i), node.target(i)};
  }

  bool same(const Node& node, const UnfinishedNode& u) const {
    if (node.final != u.final || node.final_output != u.final_output || node.num_trans != u.trans.size())
      return false;
    for (unsigned i = 0; i < node.num_trans; ++i) {
      const BuilderTransition t = decoded_transition(node, i);
      const BuilderTransition& v = u.trans[i];
      if (t.input != v.input || t.output != v.output || t.target != v.target) return false;
    }
    return true;
  }

  void grow_registry() {
    std::vector<std::uint64_t> old(registry.size() * 2, 0);
    old.swap(registry);
    for (std::uint64_t addr : old) {
      if (addr == 0) continue;
      Node node;
      decode_written(addr, node);
      registry[node_hash(node) & (registry.size() - 1)] = addr;
    }
  }

  // Decodes one of the nodes written so far (the buffer has no trailer yet).
  bool decode_written(std::uint64_t addr, Node& node) const {
    return detail::decode_node(out, addr, node, /*trailer_bytes=*/0);
  }

  std::uint64_t node_hash(const Node& node) const {
    return hash_node(node.final, node.final_output, node.num_trans,
                     [&](unsigned i) { return decoded_transition(node, i); });
  }

  std::uint64_t freeze(const UnfinishedNode& u) {
    // The terminal node ends almost every key; it must never fall out of the cache, or copies
    // of it would appear and chains could no longer point to it in two bytes.
    if (terminal_at_start && u.final && u.trans.empty() && u.final_output == 0) {
      return detail::kTerminalAddr;
    }
    const std::uint64_t h = hash_node(u.final, u.final_output, static_cast<unsigned>(u.trans.size()),
                                      [&](unsigned i) { return u.trans[i]; });
    std::uint64_t& slot = registry[h & (registry.size() - 1)];
    if (slot != 0) {
      Node node;
      if (decode_written(slot, node) && same(node, u)) return slot;
    }
    const std::uint64_t addr = write_node(u);
    slot = addr;
    if (++frozen_count > registry.size() && registry.size() < kMaxSlots) grow_registry();
    return addr;
  }

  std::uint64_t write_node(const UnfinishedNode& u) {
    const std::uint64_t start = out.size();
    if (u.trans.size() == 1 && u.trans[0].output == 0 && u.final_output == 0) {
      // Most nodes below the point where keys diverge have one transition without output: to
      // the node written just before (2 bytes), to the terminal node (2 bytes) or to a shared
      // suffix further down (2 bytes plus the distance).
      const std::uint64_t target = u.trans[0].target;
      const bool to_terminal = terminal_at_start && target == detail::kTerminalAddr;
      const unsigned tw = to_terminal ? 0 : bytes_for(start - target);
      const unsigned tiny = detail::tiny_code(u.trans[0].input);
      if (tw == 0 && !to_terminal && !u.final && tiny != 0) {
        out.push_back(static_cast<std::uint8_t>(detail::kTinyFlag | tiny));
        return out.size();
      }
      if (tw <= 7) {
        append_le(out, start - target, tw);
        out.push_back(u.trans[0].input);
        out.push_back(static_cast<std::uint8_t>(detail::kCompactFlag | (u.final ? detail::kFinalFlag : 0) |
                                                (to_terminal ? detail::kCompactTerminalFlag : 0) |
                                                (tw << 1)));
        return out.size();
      }
    }
    std::uint64_t max_output = u.final_output, max_delta = 0;
    for (const auto& t : u.trans) {
      max_output = std::max(max_output, t.output);
      max_delta = std::max(max_delta, start - t.target);
    }
    const unsigned ow = bytes_for(max_output), tw = bytes_for(max_delta);
    for (const auto& t : u.trans) append_le(out, start - t.target, tw);
    for (const auto& t : u.trans) append_le(out, t.output, ow);
    std::uint8_t flags = u.final ? detail::kFinalFlag : 0;
    if (u.final_output != 0) {
      append_le(out, u.final_output, ow);
      flags |= detail::kFinalOutputFlag;
    }
    for (const auto& t : u.trans) out.push_back(t.input);
    if (u.trans.size() > detail::kMaxInlineCount) {
      out.push_back(static_cast<std::uint8_t>(u.trans.size() - 1));
      flags |= detail::kCountByteFlag;
    } else {
      flags |= static_cast<std::uint8_t>(u.trans.size() << detail::kInlineCountShift);
    }
    out.push_back(static_cast<std::uint8_t>(ow | (tw << 4)));
    out.push_back(flags);
    if (start == detail::kHeaderBytes && u.final && u.trans.empty() && u.final_output == 0) {
      terminal_at_start = true;  // two bytes: widths 0, flags final
    }
    return out.size();
  }

  // Freezes every unfrozen node deeper than `depth`, wiring each into its parent's last edge.
  void freeze_below(std::size_t depth) {
    while (depth_count > depth + 1) {
      const std::uint64_t addr = freeze(stack[depth_count - 1]);
      --depth_count;
      stack[depth_count - 1].trans.back().target = addr;
    }
  }
};

FstBuilder::FstBuilder() : rep_(std::make_unique<Rep>()) {}
FstBuilder::~FstBuilder() = default;
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;

std::uint64_t FstBuilder::len() const { return rep_->key_count; }

std::expected<void, FstError> FstBuilder::insert(std::string_view key, std::uint64_t output) {
  Rep& r = *rep_;
  if (r.key_count > 0) {
    if (key == r.last_key) return std::unexpected(FstError::duplicate_key(std::string(key)));
    if (key < r.last_key) {
      return std::unexpected(FstError::out_of_order(r.last_key, std::string(key)));
    }
  }
  const std::size_t prefix = static_cast<std::size_t>(
      std::mismatch(key.begin(), key.end(), r.last_key.begin(), r.last_key.end()).first - key.begin());
  r.freeze_below(prefix);
  // Along the shared prefix each edge keeps the part of its output common to the old keys and
  // this one; the rest moves one level down. What is left of `output` goes on the new edge.
  for (std::size_t d = 0; d < prefix; ++d) {
    BuilderTransition& t = r.stack[d].trans.back();
    const std::uint64_t common = std::min(t.output, output);
    const std::uint64_t extra = t.output - common;
    t.output = common;
    output -= common;
    if (extra != 0) r.stack[d + 1].add_output_prefix(extra);
  }
  if (prefix == key.size()) {
    // Only the very first key can end here (the empty key); later keys are longer than the
    // shared prefix because they are strictly greater.
    r.stack[prefix].final = true;
    r.stack[prefix].final_output = output;
  } else {
    r.stack[prefix].trans.push_back({static_cast<std::uint8_t>(key[prefix]), output, 0});
    for (std::size_t d = prefix + 1; d < key.size(); ++d) {
      r.push_node().trans.push_back({static_cast<std::uint8_t>(key[d]), 0, 0});
    }
    r.push_node().final = true;
  }
  r.last_key.assign(key);
  ++r.key_count;
  return {};
}

std::vector<std::uint8_t> FstBuilder::finish() {
  Rep& r = *rep_;
  std::uint64_t root = 0;
  if (r.key_count > 0) {
    r.freeze_below(0);
    root = r.write_node(r.stack[0]);  // the root is never shared, so skip the cache
  }
  append_le(r.out, r.key_count, 8);
  append_le(r.out, root, 8);
  std::vector<std::uint8_t> bytes = std::move(r.out);
  rep_ = std::make_unique<Rep>();
  return bytes;
}

}  // namespace textrix::fst
