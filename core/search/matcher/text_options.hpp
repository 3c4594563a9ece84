// Text-side helpers of the name matcher: the text options that rewrite an entry's text before it
// is scanned, the extension test of the kind filter and the match targets of a request.
//
// Pure functions; safe on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/records/search_request.hpp"

namespace vandrelle::search::matcher {

// Which renderings of an entry's text are tested: the text itself, its full pinyin, its pinyin
// initials.
struct MatchTargets {
  bool plain = false;
  bool pinyin = false;
  bool initials = false;
  bool any() const { return plain || pinyin || initials; }
  bool operator==(const MatchTargets&) const = default;
};

// From `content_plugin`: "" plain, "pinyin", "pinyin_first_letter"; other strings ignored. An
// absent list means plain only; a list without any of the three means no target at all.
MatchTargets targets_from_plugins(const std::optional<std::vector<std::string>>& plugins);

// Applies, in this order, each text option that is set: match_diacritics (canonical
// decomposition and removal of marks, only for text with non-ASCII bytes), ignore_punctuation
// (removal of the seven punctuation categories; symbols stay), ignore_whitespace (removal of
// White_Space characters). Returns `text` itself when nothing would change, else a view of
// `buffer`, which it overwrites.
std::string_view normalize_for_match(std::string_view text, const records::WildcardParam& options,
                                     std::string& buffer);

// True when any of the three text options is set.
bool has_text_options(const records::WildcardParam& options);

// The extension is what follows the last "." when that dot is not the first byte and the name is
// not ".."; otherwise the empty string. Compared after lower-casing (full Unicode mapping) with
// the entries of `set`, which the caller stores in lower case.
bool extension_in_set(std::string_view name, const std::unordered_set<std::string>& set);

// The full Unicode lower-case form of UTF-8 text.
std::string to_lower_unicode(std::string_view text);

}  // namespace vandrelle::search::matcher
