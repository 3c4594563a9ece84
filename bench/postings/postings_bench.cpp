// postings_bench [--docs N] [--seed S]
// Lines "<figure> <value>": per bit width, 128-value blocks packed and unpacked per second (vector
// and scalar paths); on the doc-id delta lists of a generated Zipf corpus, bytes per doc id and
// decoded doc ids per second for the block codec and for StreamVByte (delta form), with ratios;
// SegmentPostings advance and seek in ns per document; arena hash map inserts per second and bytes
// against std::unordered_map<std::string, uint32_t> on the same terms.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <streamvbyte.h>
#include <streamvbytedelta.h>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/postings/block_decoder.hpp"
#include "textrix/src/postings/block_encoder.hpp"
#include "textrix/src/postings/postings_segment.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"
#include "textrix/stacker/arena_hash_map.hpp"
#include "tools/textrix/zipf_corpus.hpp"

namespace {

using namespace textrix;
using Clock = std::chrono::steady_clock;

// The steady clock never steps backwards, so a system time change in the middle of a run cannot
// give a negative or skewed interval.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Heap bytes in use, the large blocks malloc maps on their own included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Anonymous resident bytes of the process. The arena maps its pages itself, past malloc, so only
// the resident set sees them.
std::size_t anonymous_resident() {
  // The kernel writes this line as "RssAnon:", padding, a number and "kB". The eight characters of
  // the label are cut off, stoull skips the padding and stops at the unit, and 1234 kB becomes
  // 1263616 bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  // Reached when the file cannot be read or has no such line. A caller that subtracts two readings
  // then gets 0 instead of an error.
  return 0;
}

// Four significant digits are kept, so 51234567 is printed as 5.123e+07. Exact counts above 9999
// are rounded too.
void figure(const std::string& name, double value) { std::printf("%s %.4g\n", name.c_str(), value); }

// A compiler barrier on a value, so that timed loops are not optimised away.
template <class T>
void keep(const T& v) {
  // The empty asm takes the address of v and declares that it touches memory, so the compiler has
  // to finish the pending stores to it and may not assume that its contents are unchanged
  // afterwards.
  asm volatile("" : : "g"(&v) : "memory");
}

// Each width is timed as one block packed over and over, then unpacked over and over. The data
// stays in a few hundred bytes of stack, so the figures show the cost of the kernels and hardly
// that of memory.
void bench_widths() {
  std::mt19937 rng(5);
  for (PackerImpl impl : {PackerImpl::Vector, PackerImpl::Scalar}) {
    const BitPacker4x packer(impl);
    // The label comes from what the packer reports, not from what was asked for, so a figure
    // carries the name of the path the packer says it uses.
    const char* name = packer.impl() == PackerImpl::Vector ? "vector" : "scalar";
    for (unsigned width : {1u, 2u, 4u, 7u, 8u, 12u, 16u, 20u, 24u, 31u, 32u}) {
      alignas(16) std::uint32_t values[128];
      // Values have to fit the width. Width 7 masks with 127, while width 32 takes the raw number,
      // because shifting a 32-bit value by 32 is undefined.
      for (auto& v : values) v = width == 32 ? rng() : rng() & ((1u << width) - 1);
      // Large enough for the widest case: 128 values of 32 bits are 512 bytes. Width 1 fills 16 of
      // them.
      alignas(16) std::uint8_t packed[512];
      const int rounds = 400000;
      auto t = Clock::now();
      for (int r = 0; r < rounds; ++r) {
        packer.pack_plain(values, packed, static_cast<std::uint8_t>(width));
        keep(packed);
      }
      const double pack_s = seconds_since(t);
      t = Clock::now();
      for (int r = 0; r < rounds; ++r) {
        // Reads the block left by the last pack round, so the pack loop must run first with the
        // same width. Unpacking writes back into values, which the next width fills again.
        packer.unpack_plain(packed, values, static_cast<std::uint8_t>(width));
        keep(values);
      }
      const double unpack_s = seconds_since(t);
      // The product is a double, 128.0 * 400000 = 51.2 million values per loop, divided by the
      // seconds of that loop.
      figure(fmt::format("pack_values_per_s_{}_w{}", name, width), 128.0 * rounds / pack_s);
      figure(fmt::format("unpack_values_per_s_{}_w{}", name, width), 128.0 * rounds / unpack_s);
    }
  }
}

// Doc id lists per term of the corpus (documents in which the term occurs, ascending).
std::vector<std::vector<std::uint32_t>> doc_lists(const textrix_tool::ZipfCorpus& corpus) {
  // Grouping goes through a hash map, so the order of the returned lists is unspecified, while the
  // ids inside each list ascend because documents are visited in order.
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_term;
  for (std::uint32_t d = 0; d < corpus.docs.size(); ++d) {
    std::istringstream words(corpus.docs[d]);
    for (std::string w; words >> w;) {
      auto& list = by_term[w];
      // A word repeated in a document must count once. Since d only grows, comparing with the last
      // entry is enough: "a b a" in document 3 adds a single 3 to the list of "a". Strict deltas
      // depend on this, as they need ids that really increase.
      if (list.empty() || list.back() != d) list.push_back(d);
    }
  }
  std::vector<std::vector<std::uint32_t>> lists;
  // The map is dropped on return, so its lists are moved out, not copied. A list is created
  // together with its first id, so no returned list is empty.
  for (auto& [term, list] : by_term) lists.push_back(std::move(list));
  return lists;
}

// The doc part of the postings format: strict-delta blocks of 128 and a VInt tail.
std::vector<std::uint8_t> encode_blocks(BlockEncoder& enc, const std::vector<std::uint32_t>& docs) {
  // For 300 ids the output is width, block, width, block, then a tail of 44 ids. No count is
  // stored, so the decoder has to be given the number of ids.
  std::vector<std::uint8_t> out;
  std::uint32_t last = 0;
  std::size_t i = 0;
  for (; i + 128 <= docs.size(); i += 128) {
    // Deltas are taken against last, which is 0 for the first block and the final id of the
    // previous block after that.
    const auto [width, bytes] = enc.compress_block_sorted(docs.data() + i, last);
    out.push_back(width);  // the width lives in the skip entry; counted here as its byte
    out.insert(out.end(), bytes.begin(), bytes.end());
    last = docs[i + 127];
  }
  // Takes the 0 to 127 ids that do not fill a block. With exactly 256 ids the span is empty and i
  // already stands at the end.
  const auto tail = enc.compress_vint_sorted({docs.data() + i, docs.size() - i}, last);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Mirrors encode_blocks and must read in the same order with the same base ids. n is the number of
// ids in the list, not the size of bytes.
std::uint64_t decode_blocks(BlockDecoder& dec, const std::vector<std::uint8_t>& bytes, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t pos = 0;
  std::uint32_t last = 0;
  std::size_t done = 0;
  for (; done + 128 <= n; done += 128) {
    const std::uint8_t width = bytes[pos++];
    // The call returns the number of bytes the block took up, which moves pos to the next width
    // byte or to the tail.
    pos += *dec.uncompress_block_sorted(std::span(bytes).subspan(pos), last, width, true);
    // Slot 127 holds the block's last id. It is the base for the next block, so it has to be read
    // before the decoder's output is overwritten.
    last = dec.output(127);
    // Adding one id per block makes the result depend on the decoding without adding the cost of
    // summing all 128 to the measurement.
    sum += last;
  }
  // With n = 300, done stops at 256 and 44 ids are left for the VInt form. A multiple of 128 skips
  // this step.
  if (done < n) {
    (void)dec.uncompress_vint_sorted(std::span(bytes).subspan(pos), last, n - done, TERMINATED);
    sum += dec.output(0);
  }
  return sum;
}

// All lists are encoded with both codecs before any timing, so the two decode loops work on
// finished buffers and cover the same ids in the same list order.
void bench_delta_lists(const textrix_tool::ZipfCorpus& corpus) {
  const auto lists = doc_lists(corpus);
  std::uint64_t ids = 0;
  for (const auto& l : lists) ids += l.size();
  BlockEncoder enc;
  BlockDecoder dec;
  std::vector<std::vector<std::uint8_t>> ours;
  std::vector<std::vector<std::uint8_t>> peer;
  std::uint64_t our_bytes = 0, peer_bytes = 0, width_bytes = 0;
  for (const auto& l : lists) {
    ours.push_back(encode_blocks(enc, l));
    our_bytes += ours.back().size();
    // encode_blocks writes one width byte per full block, so a list of 300 ids adds 2 here. This
    // sum is what the payload figures subtract.
    width_bytes += l.size() / 128;
    // The buffer starts at StreamVByte's upper bound for that many ids, since the encoded size is
    // not known beforehand. The resize on the next step cuts it to the bytes really written.
    std::vector<std::uint8_t> buf(streamvbyte_max_compressedbytes(static_cast<std::uint32_t>(l.size())));
    buf.resize(streamvbyte_delta_encode(l.data(), static_cast<std::uint32_t>(l.size()), buf.data(), 0));
    peer_bytes += buf.size();
    peer.push_back(std::move(buf));
  }
  figure("delta_lists", static_cast<double>(lists.size()));
  figure("delta_list_doc_ids", static_cast<double>(ids));
  figure("bytes_per_doc_id_block_codec", static_cast<double>(our_bytes) / ids);
  figure("bytes_per_doc_id_streamvbyte", static_cast<double>(peer_bytes) / ids);
  figure("bytes_ratio_block_codec_over_streamvbyte", static_cast<double>(our_bytes) / peer_bytes);
  // The same without the one width byte per full block, which the real format keeps in the skip
  // entry next to the data needed for skipping (StreamVByte has no skip data at all).
  figure("bytes_per_doc_id_block_codec_payload", static_cast<double>(our_bytes - width_bytes) / ids);
  figure("bytes_ratio_block_codec_payload_over_streamvbyte",
         static_cast<double>(our_bytes - width_bytes) / peer_bytes);

  const int rounds = 20;
  std::uint64_t sink = 0;
  auto t = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < lists.size(); ++i) sink += decode_blocks(dec, ours[i], lists[i].size());
  }
  const double our_s = seconds_since(t);
  // Room for 1048576 ids is allocated before the clock starts. The resize inside the loop runs
  // only for a longer list, which the default of 200000 documents cannot produce.
  std::vector<std::uint32_t> out(1 << 20);
  t = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const auto n = static_cast<std::uint32_t>(lists[i].size());
      if (out.size() < n) out.resize(n);
      streamvbyte_delta_decode(peer[i].data(), out.data(), n, 0);
      // Reading the last id needs n to be at least 1, which doc_lists ensures by creating a list
      // only when it has an id to add.
      sink += out[n - 1];
    }
  }
  const double peer_s = seconds_since(t);
  // One sink collects the results of both loops, so neither can be dropped as unused work.
  keep(sink);
  figure("decode_doc_ids_per_s_block_codec", static_cast<double>(ids) * rounds / our_s);
  figure("decode_doc_ids_per_s_streamvbyte", static_cast<double>(ids) * rounds / peer_s);
  // Both loops decode the same number of ids, so the speed ratio is the inverse ratio of the
  // times: 3 s for StreamVByte against 2 s here gives 1.5, and above 1 the block codec is faster.
  figure("decode_speed_ratio_block_codec_over_streamvbyte", peer_s / our_s);
}

void bench_cursors(const textrix_tool::ZipfCorpus& corpus) {
  // The process id in the name keeps two runs at the same time out of each other's directory.
  const auto tmp = std::filesystem::temp_directory_path() / fmt::format("postings-bench-{}", ::getpid());
  std::filesystem::create_directories(tmp);
  {
    // The inner scope ends the life of the directory and the reader before the files beneath them
    // are removed.
    auto managed =
        ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*MmapDirectory::open(tmp))));
    const Directory& dir = *managed;
    TextOptions options;
    options.indexing = TextFieldIndexing{};
    // Frequencies must be indexed, because the advance loop asks for them and reads term_freq for
    // each document.
    options.indexing->record = RecordOption::WithFreqs;
    SchemaBuilder b;
    b.add_field(FieldEntry::new_text("body", options));
    const Schema schema = std::move(b).build();
    auto analyzer = default_tokenizer_manager().get("whitespace");
    PostingsSegmentWriter writer(schema, 1 << 16);
    for (DocId d = 0; d < corpus.docs.size(); ++d) {
      // Documents go in by ascending id, and each is closed with end_document before the next one
      // starts.
      writer.add_text(d, 0, *analyzer, corpus.docs[d]);
      writer.end_document(d);
    }
    const auto paths = PostingsComponentPaths::for_segment("bench");
    // The segment has to be written out before the reader opens the same paths. A failure ends the
    // process, as there would be nothing to measure.
    if (!writer.finish(dir, paths, static_cast<std::uint32_t>(corpus.docs.size()))) std::abort();
    auto reader = PostingsSegmentReader::open(dir, paths, schema);
    std::vector<std::string> terms;
    for (int r = 0; r < 200; ++r) terms.push_back(fmt::format("w{}", r));  // the long lists
    std::uint64_t docs = 0, sink = 0;
    auto t = Clock::now();
    for (const std::string& term : terms) {
      // Opening the cursor lies inside the timed region, so its cost is spread over the documents
      // of the term.
      auto p = std::move(**reader->postings(0, term, RecordOption::WithFreqs));
      // A fresh cursor already stands on its first document, so doc() is used before the first
      // advance. Starting with advance would lose that document.
      for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) {
        sink += d + p.term_freq();
        ++docs;
      }
    }
    const double advance_s = seconds_since(t);
    figure("advance_ns_per_doc", advance_s * 1e9 / static_cast<double>(docs));
    std::mt19937 rng(9);
    std::uint64_t seeks = 0;
    t = Clock::now();
    for (const std::string& term : terms) {
      auto p = std::move(**reader->postings(0, term, RecordOption::WithFreqs));
      // The corpus size over size_hint is the average gap between matches. With 200000 documents
      // and a hint of 50000 the step is 4 * 4 + 1 = 17, so the random offset runs from 0 to 16.
      // The added 1 keeps the modulus above zero.
      const std::uint32_t step = static_cast<std::uint32_t>(4 * corpus.docs.size() / p.size_hint()) + 1;
      // Each new target lies at least one past the current document, so the cursor moves forward
      // on every seek and the loop ends at TERMINATED.
      for (DocId target = rng() % step; p.seek(target) != TERMINATED; target = p.doc() + 1 + rng() % step) {
        sink += p.doc();
        ++seeks;
      }
    }
    const double seek_s = seconds_since(t);
    keep(sink);
    figure("seek_ns_per_seek_skipping_about_4_docs", seek_s * 1e9 / static_cast<double>(seeks));
  }
  std::filesystem::remove_all(tmp);
}

void bench_hash_map(const textrix_tool::ZipfCorpus& corpus) {
  std::vector<std::string> tokens;
  for (const std::string& doc : corpus.docs) {
    std::istringstream words(doc);
    // The suffix is the token's running number modulo 50, which spreads one word over as many as
    // 50 keys. The token with index 51, if it is "w3", becomes "w3_1".
    for (std::string w; words >> w;) tokens.push_back(w + "_" + std::to_string(tokens.size() % 50));
  }
  // The tokens already exist at this point, so their memory is in both readings and drops out of
  // the difference.
  const std::size_t before_arena = anonymous_resident();
  auto t = Clock::now();
  auto* arena_map = new ArenaHashMap(1 << 12);
  for (const std::string& tok : tokens) {
    // The callback gets the stored count, or an empty optional for a new key, and returns the
    // value to store: 1 the first time, then one more each time.
    arena_map->mutate_or_create<std::uint32_t>(
        std::span(reinterpret_cast<const std::uint8_t*>(tok.data()), tok.size()),
        [](std::optional<std::uint32_t> v) { return v.value_or(0) + 1; });
  }
  const double arena_s = seconds_since(t);
  // Sizes and the distinct count are read while the map is alive, and after the clock has been
  // read, so the parsing of /proc is not timed.
  const std::size_t arena_resident = anonymous_resident() - before_arena;
  const std::size_t arena_reported = arena_map->mem_usage() + arena_map->arena().mem_usage();
  const std::size_t distinct = arena_map->len();
  delete arena_map;

  const std::size_t before_std = heap_in_use();
  t = Clock::now();
  auto* std_map = new std::unordered_map<std::string, std::uint32_t>();
  // operator[] creates a missing key with 0 before the increment, which gives the same counts as
  // the arena map's callback.
  for (const std::string& tok : tokens) ++(*std_map)[tok];
  const double std_s = seconds_since(t);
  const std::size_t std_heap = heap_in_use() - before_std;
  delete std_map;

  figure("hash_map_tokens", static_cast<double>(tokens.size()));
  figure("hash_map_distinct_terms", static_cast<double>(distinct));
  figure("arena_hash_map_inserts_per_s", tokens.size() / arena_s);
  figure("unordered_map_inserts_per_s", tokens.size() / std_s);
  figure("insert_speed_ratio_arena_over_unordered_map", std_s / arena_s);
  figure("arena_hash_map_bytes_reported", static_cast<double>(arena_reported));
  figure("arena_hash_map_resident_bytes", static_cast<double>(arena_resident));
  figure("unordered_map_heap_bytes", static_cast<double>(std_heap));
  // The two sides are measured differently: growth of the resident set for the arena, and malloc's
  // bytes in use for the standard map.
  figure("memory_ratio_arena_over_unordered_map", static_cast<double>(arena_resident) / std_heap);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t docs = 200000;
  std::uint64_t seed = 7;
  // Arguments are taken in pairs. A last option without a value is ignored, and an unknown option
  // is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--docs") docs = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    if (a == "--seed") seed = std::stoull(argv[i + 1]);
  }
  figure("vector_path_available", BitPacker4x::vector_available() ? 1 : 0);
  bench_widths();
  // Built once and passed by const reference, so the three corpus benchmarks see identical text.
  // The width benchmark needs no corpus and runs before it.
  const auto corpus = textrix_tool::make_zipf_corpus(seed, docs);
  figure("corpus_docs", docs);
  bench_delta_lists(corpus);
  bench_cursors(corpus);
  bench_hash_map(corpus);
  return 0;
}
