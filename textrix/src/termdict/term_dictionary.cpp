/*
 * Opens a term dictionary from its bytes and answers key lookups on it. Parsing runs backwards
 * from the end of the slice, because the fixed-size trailers say how to split what lies before
 * them. A lookup takes two steps: the FST maps the key to an ordinal, and the store maps that
 * ordinal to a TermInfo. Both parts must open before a TermDictionary is constructed, so no
 * half-opened object reaches a caller.
 */
#include "textrix/src/termdict/term_dictionary.hpp"

#include <fmt/format.h>

#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

IoError eof() { return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Assembles n bytes, lowest first, so the bytes 16, 0, 0, 0 give 16. The caller must have checked
// that at + n lies inside d, and n may be at most 8.
std::uint64_t le(std::span<const std::uint8_t> d, std::size_t at, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

}  // namespace

IoError fst_corrupted(const fst::FstError& error) {
  return IoError::custom(IoErrorKind::InvalidData, "Fst data is corrupted: " + error.debug());
}

std::expected<TermDictionary, IoError> TermDictionary::open(const FileSlice& slice) {
  if (slice.len() < 4) return std::unexpected(eof());
  // The kind is the last field written, so it comes off first; what remains is exactly the layout
  // open_without_kind expects.
  const auto [rest, kind_slice] = slice.split_from_end(4);
  auto kind_bytes = kind_slice.read_bytes();
  if (!kind_bytes) return std::unexpected(kind_bytes.error());
  const auto kind = static_cast<std::uint32_t>(le(kind_bytes->as_slice(), 0, 4));
  if (kind == static_cast<std::uint32_t>(DictionaryKind::kSSTable)) {
    return std::unexpected(IoError::custom(
        IoErrorKind::Other, "Unsupported dictionary type, compiled textrix with Fst, but got SSTable"));
  }
  if (kind != static_cast<std::uint32_t>(DictionaryKind::kFst)) {
    return std::unexpected(
        IoError::custom(IoErrorKind::Other, fmt::format("Unsupported dictionary type, found {}", kind)));
  }
  return open_without_kind(rest);
}

std::expected<TermDictionary, IoError> TermDictionary::open_without_kind(const FileSlice& slice) {
  if (slice.len() < 12) return std::unexpected(eof());
  const auto [rest, trailer_slice] = slice.split_from_end(12);
  auto trailer = trailer_slice.read_bytes();
  if (!trailer) return std::unexpected(trailer.error());
  const std::uint64_t store_len = le(trailer->as_slice(), 0, 8);
  const auto version = static_cast<std::uint32_t>(le(trailer->as_slice(), 8, 4));
  if (version != kFstDictionaryVersion) {
    return std::unexpected(IoError::custom(
        IoErrorKind::Other,
        fmt::format("Unsupported fst version, expected {}, found {}", kFstDictionaryVersion, version)));
  }
  // Checked before the split because store_len comes from the file. The 60-byte empty dictionary
  // leaves 48 bytes after its trailer; a store_len of 16 then leaves 32 for the FST.
  if (store_len > rest.len()) return std::unexpected(eof());
  const auto [fst_slice, store_slice] = rest.split_from_end(store_len);
  auto fst_bytes = fst_slice.read_bytes();
  if (!fst_bytes) {
    // A failed read of the FST part is reported as corrupt FST data, whereas a failed read of the
    // store part below is passed on unchanged.
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
                                           "Fst data is corrupted: Io(" + fst_bytes.error().debug() + ")"));
  }
  auto fst = fst::FstMap::open(*fst_bytes);
  if (!fst) return std::unexpected(fst_corrupted(fst.error()));
  auto store_bytes = store_slice.read_bytes();
  if (!store_bytes) return std::unexpected(store_bytes.error());
  auto store = TermInfoStore::open(std::move(*store_bytes));
  if (!store) return std::unexpected(store.error());
  return TermDictionary(std::move(*fst), std::move(*store));
}

const TermDictionary& TermDictionary::empty() {
  // A function-local static is initialised once even when several threads arrive together, and
  // later calls return the same object.
  static const TermDictionary dict = [] {
    auto opened = open_without_kind(FileSlice(OwnedBytes(build_term_dictionary_in_memory())));
    if (!opened) panic("called `Result::unwrap()` on an `Err` value");
    return std::move(*opened);
  }();
  return dict;
}

std::expected<std::optional<std::uint64_t>, IoError> TermDictionary::term_ord(std::string_view key) const {
  auto ord = fst_.get(key);
  if (!ord) return std::unexpected(fst_corrupted(ord.error()));
  // An absent key is a success holding nullopt; the error side is kept for FST nodes that cannot
  // be walked.
  return *ord;
}

std::expected<std::optional<TermInfo>, IoError> TermDictionary::get(std::string_view key) const {
  auto ord = term_ord(key);
  if (!ord) return std::unexpected(ord.error());
  if (!*ord) return std::nullopt;
  // A corrupt FST could name an ordinal the store does not have; that is bad data, not a
  // caller's mistake, so it is reported instead of stopping the process.
  if (**ord >= store_.num_terms())
    return std::unexpected(fst_corrupted(fst::FstError::format(fst_.size_bytes())));
  return store_.get(**ord);
}

}  // namespace textrix
