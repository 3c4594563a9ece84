/*
 * Brings path texts into one comparable form and derives lookup keys, index folders and file
 * extensions from it. Normalising goes from cheap to costly: trim the end, scan for non-ASCII
 * bytes, ask ICU for a quick check, and only then recompose into a new string. When ICU cannot
 * supply its normaliser, texts are kept as they are instead of failing. The normaliser and the
 * index folders are set up on first use and shared from then on.
 */
#include "core/util/path/path.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "base/text_case.hpp"

namespace vandrelle::path {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// ICU owns the instance, so it must not be deleted. A failed load is remembered as null and not
// tried again.
const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// ICU normalises UTF-16, so the text is converted there and back; a failure returns the input
// unchanged.
std::string recompose(std::string_view text) {
  const icu::Normalizer2* n = nfc();
  if (n == nullptr) return std::string(text);  // no ICU data: keep the text as it is
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString out = n->normalize(src, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

std::string join(const std::string& base, std::string_view leaf) {
  std::string out = base;
  // The check avoids a doubled separator: base "/" and leaf "index" give "/index".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(leaf);
  return out;
}

}  // namespace

std::string_view trim_trailing_separators(std::string_view p) {
  // Empty and one-character texts have nothing to remove; the loop below likewise stops at one
  // character, so "//" becomes "/".
  if (p.size() < 2) return p;
  std::size_t n = p.size();
  while (n > 1 && is_sep(p[n - 1])) --n;
  return p.substr(0, n);
}

std::optional<std::size_t> first_non_ascii(std::string_view text) {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Eight bytes at a time: the high bit of any byte shows in the word's 0x80 lanes. The compiler
  // widens this loop to vector code; the exact byte is found by the tail loop below.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // memcpy is used because data + i need not be aligned for a 64-bit read.
    std::memcpy(&w, data + i, 8);
    // Leaving with i at the start of this word lets the tail loop find the byte within the next
    // eight. The mask is the same in every lane, so byte order does not matter.
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up are negative, and the comparison would never hold
    // without the cast.
    if (static_cast<unsigned char>(data[i]) >= 0x80) return i;
  }
  return std::nullopt;
}

bool is_nfc_quick(std::string_view text) {
  if (!first_non_ascii(text)) return true;
  const icu::Normalizer2* n = nfc();
  // Without a normaliser recompose could change nothing, so answering true lets normalize_path
  // return a view.
  if (n == nullptr) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const UNormalizationCheckResult r = n->quickCheck(src, status);
  // ICU may also answer "maybe", for instance on a combining accent that could join the letter
  // before it; that counts as false here.
  return U_SUCCESS(status) && r == UNORM_YES;
}

NormalizedPath normalize_path(std::string_view p) {
  const std::string_view t = trim_trailing_separators(p);
  if (!first_non_ascii(t)) return NormalizedPath(t);
  if (is_nfc_quick(t)) return NormalizedPath(t);
  // Reached for uncertain texts too, so an owned result does not prove that the text changed.
  return NormalizedPath(recompose(t));
}

std::string normalize_path_owned(std::string_view p) { return normalize_path(p).to_string(); }

std::string normalize_path_key(std::string_view p) {
  std::string out = normalize_path_owned(p);
  for (char& c : out) {
    // Replacing single bytes cannot damage other characters, since every byte of a multi-byte
    // UTF-8 sequence is 0x80 or above.
    if (c == '\\') c = '/';
  }
  return out;
}

const IndexFolderPaths& index_folder_paths() {
  // The working folder is read on the first call only; a later change of folder has no effect on
  // these paths.
  static const IndexFolderPaths paths = [] {
    // With a null buffer getcwd allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    if (!cwd) return IndexFolderPaths{"index", "visual_index"};
    const std::string base = normalize_path_owned(cwd.get());
    return IndexFolderPaths{normalize_path_owned(join(base, "index")),
                            normalize_path_owned(join(base, "visual_index"))};
  }();
  return paths;
}

bool is_at_or_below(std::string_view path, std::string_view folder) {
  // The character after the prefix must be a separator, which keeps "/ab" from counting as below
  // "/a". The size test comes first so that the index is in range.
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string file_ext_lower(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  // Trimming and lower-casing work on code points so that a non-ASCII extension keeps its meaning.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(ext.data(), static_cast<int32_t>(ext.size())));
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  // end is exclusive, so the last character is found one code point back; moveIndex32 never splits
  // a surrogate pair.
  while (end > begin && u_isUWhiteSpace(text.char32At(text.moveIndex32(end, -1))))
    end = text.moveIndex32(end, -1);
  while (begin < end && text.charAt(begin) == u'.') ++begin;
  std::string kept;
  icu::UnicodeString(text, begin, end - begin).toUTF8String(kept);
  return base::unicode_lower(kept);
}

}  // namespace vandrelle::path
