#include "core/com/content_search/peer_reply.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <tbb/parallel_for.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace vandrelle::com::content_search {

namespace {

constexpr std::uint16_t kEntryDataWords = 3;
constexpr std::uint16_t kEntryPointers = 4;
constexpr std::size_t kSizeAt = 0, kModifiedAt = 8, kSnippetTagAt = 16, kScoreTagAt = 18, kScoreAt = 20;

// Little-endian field of a data section; 0 where the section ends before the field does, as for
// any field past a shorter struct.
template <class T>
T data_field(kj::ArrayPtr<const capnp::byte> data, std::size_t at) {
  if (at + sizeof(T) > data.size()) return T{0};
  T value{0};
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | data[at + i]);
  return value;
}

template <class T>
void put_field(kj::ArrayPtr<capnp::byte> data, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) data[at + i] = static_cast<capnp::byte>(value >> (8 * i));
}

using ItemReader = capnp::AnyStruct::Reader;

// Pointer `n` of an item as text; a missing or null pointer is the empty text. Throws the
// library's exception for a pointer that does not read as text.
std::string text_at(const ItemReader& item, unsigned n) {
  auto pointers = item.getPointerSection();
  if (n >= pointers.size()) return {};
  const capnp::Text::Reader text = pointers[n].getAs<capnp::Text>();
  return std::string(text.begin(), text.size());
}

// One item as a row, or the reason the whole reply is refused.
std::expected<records::ContentSearchItemJson, std::string> read_item(const ItemReader& item) {
  static constexpr const char* kTextNames[] = {"server_name", "name", "full_path"};
  records::ContentSearchItemJson row;
  std::string* texts[] = {&row.server_name, &row.name, &row.full_path};
  for (unsigned n = 0; n < 3; ++n) {
    *texts[n] = text_at(item, n);
    if (!base::is_valid_utf8(*texts[n]))
      return std::unexpected(fmt::format("{} is not UTF-8", kTextNames[n]));
  }
  const auto data = item.getDataSection();
  row.size = data_field<std::uint64_t>(data, kSizeAt);
  row.modified = data_field<std::uint64_t>(data, kModifiedAt);

  const auto snippet_tag = data_field<std::uint16_t>(data, kSnippetTagAt);
  if (snippet_tag > 1)
    return std::unexpected(fmt::format("snippet tag {} is not in the layout", snippet_tag));
  if (snippet_tag == 1) {
    // A snippet is an extra: one the pointer cannot give as text only leaves the row without it.
    std::optional<std::string> snippet;
    try {
      snippet = text_at(item, 3);
    } catch (const kj::Exception&) {
    }
    if (snippet && !base::is_valid_utf8(*snippet)) return std::unexpected("snippet is not UTF-8");
    row.snippet = std::move(snippet);
  }
  const auto score_tag = data_field<std::uint16_t>(data, kScoreTagAt);
  if (score_tag > 1) return std::unexpected(fmt::format("score tag {} is not in the layout", score_tag));
  if (score_tag == 1) row.score = std::bit_cast<float>(data_field<std::uint32_t>(data, kScoreAt));
  row.modified_raw = std::to_string(row.modified);
  return row;
}

std::expected<std::vector<records::ContentSearchItemJson>, std::string> read_message(
    kj::ArrayPtr<const capnp::word> words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kPeerReplyTraversalWords;
  options.nestingLimit = kPeerReplyNestingLimit;
  capnp::FlatArrayMessageReader message(words, options);
  // One reply is one message: anything after it means the peer sent something else.
  if (message.getEnd() != words.end()) return std::unexpected("bytes follow the message");
  const capnp::AnyPointer::Reader root = message.getRoot<capnp::AnyPointer>();
  if (!root.isStruct()) return std::unexpected("the root is not a struct");
  const auto pointers = root.getAs<capnp::AnyStruct>().getPointerSection();
  if (pointers.size() == 0 || pointers[0].isNull()) return std::vector<records::ContentSearchItemJson>{};
  if (!pointers[0].isList()) return std::unexpected("items is not a list");
  const auto list = pointers[0].getAs<capnp::AnyList>();
  // The library would also read a list of plain values as structs; the layout says structs.
  if (list.getElementSize() != capnp::ElementSize::INLINE_COMPOSITE)
    return std::unexpected("items is not a list of structs");
  const auto items = list.as<capnp::List<capnp::AnyStruct>>();
  std::vector<records::ContentSearchItemJson> rows;
  rows.reserve(items.size());
  for (const ItemReader item : items) {
    auto row = read_item(item);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Words of one text pointer's target: the bytes and the closing NUL, padded to a word.
std::size_t text_words(const std::string& text) { return (text.size() + 1 + 7) / 8; }

}  // namespace

std::expected<std::vector<records::ContentSearchItemJson>, ContentQueryError> read_peer_content_reply(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() % sizeof(capnp::word) != 0)
    return query_failure(ContentQueryFailure::peer_reply, "the reply is not a whole number of words");
  // The library reads aligned words; the body arrives as bytes anywhere in memory.
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  if (!bytes.empty()) std::memcpy(words.begin(), bytes.data(), bytes.size());
  try {
    auto rows = read_message(words.asPtr());
    if (!rows) return query_failure(ContentQueryFailure::peer_reply, std::move(rows.error()));
    return std::move(*rows);
  } catch (const kj::Exception& e) {
    return query_failure(ContentQueryFailure::peer_reply, e.getDescription().cStr());
  }
}

std::expected<std::vector<std::uint8_t>, ContentQueryError> encode_content_hit_list(
    std::span<const records::ContentSearchItemJson> rows) {
  // Sized up front so the whole reply is one segment: root pointer, root struct, list tag, the
  // items and their texts.
  std::size_t words = 3 + rows.size() * (kEntryDataWords + kEntryPointers);
  for (const auto& row : rows) {
    words += text_words(row.server_name) + text_words(row.name) + text_words(row.full_path);
    if (row.snippet) words += text_words(*row.snippet);
  }
  if (rows.size() >= (1u << 29) || words >= (1u << 29))
    return query_failure(ContentQueryFailure::peer_reply, "the reply is too large");
  try {
    capnp::MallocMessageBuilder message(static_cast<unsigned>(words), capnp::AllocationStrategy::FIXED_SIZE);
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 1);
    auto items = root.getPointerSection()[0].initAsListOfAnyStruct(kEntryDataWords, kEntryPointers,
                                                                   static_cast<unsigned>(rows.size()));
    for (unsigned i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      auto item = items[i];
      auto data = item.getDataSection();
      put_field<std::uint64_t>(data, kSizeAt, row.size);
      put_field<std::uint64_t>(data, kModifiedAt, row.modified);
      auto pointers = item.getPointerSection();
      const std::string* texts[] = {&row.server_name, &row.name, &row.full_path};
      for (unsigned n = 0; n < 3; ++n)
        pointers[n].setAs<capnp::Text>(capnp::Text::Reader(texts[n]->data(), texts[n]->size()));
      if (row.snippet) {
        put_field<std::uint16_t>(data, kSnippetTagAt, 1);
        pointers[3].setAs<capnp::Text>(capnp::Text::Reader(row.snippet->data(), row.snippet->size()));
      }
      if (row.score) {
        put_field<std::uint16_t>(data, kScoreTagAt, 1);
        put_field<std::uint32_t>(data, kScoreAt, std::bit_cast<std::uint32_t>(*row.score));
      }
    }
    const kj::Array<capnp::word> flat = capnp::messageToFlatArray(message);
    const auto bytes = flat.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const kj::Exception& e) {
    return query_failure(ContentQueryFailure::peer_reply, e.getDescription().cStr());
  }
}

std::vector<GatheredRows> gather_instance_replies(std::span<const InstanceReply> replies) {
  std::vector<GatheredRows> lists(replies.size());
  tbb::parallel_for(std::size_t{0}, replies.size(), [&](std::size_t i) {
    lists[i].is_local = replies[i].is_local;
    auto rows = read_peer_content_reply(replies[i].body);
    if (rows) {
      lists[i].rows = std::move(*rows);
    } else {
      base::log(base::LogLevel::error, "content", "deserialize error: " + rows.error().message);
    }
  });
  return lists;
}

}  // namespace vandrelle::com::content_search
