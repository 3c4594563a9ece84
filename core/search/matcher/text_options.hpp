// Text-side helpers of the name matcher: the text options that rewrite an entry's text before it
// is scanned and the extension test of the kind filter.
//
// Pure functions; safe on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/search/query.hpp"

namespace vandrelle::search::matcher {

// Applies, in this order, each text option that is set: match_diacritics (canonical
// decomposition and removal of marks, only for text with non-ASCII bytes), ignore_punctuation
// (removal of the seven punctuation categories; symbols stay), ignore_whitespace (removal of
// White_Space characters). Returns `text` itself when nothing would change, else a view of
// `buffer`, which it overwrites.
std::string_view normalize_for_match(std::string_view text, const WildcardOptions& options,
                                     std::string& buffer);

// The typed text folded as match_diacritics folds an entry's text (canonical decomposition, marks
// dropped), so that "résumé" finds what "resume" finds: folding only the entries would leave every
// accent typed unmatched. Returns `text` itself when it has nothing to fold, else a view of
// `buffer`, which it overwrites.
std::string_view fold_diacritics(std::string_view text, std::string& buffer);

// The extension is what follows the last "." when that dot is not the first byte and the name is
// not ".."; otherwise the empty string. Compared after lower-casing (full Unicode mapping) with
// the entries of `set`, which the caller stores in lower case.
bool extension_in_set(std::string_view name, const std::unordered_set<std::string>& set);

}  // namespace vandrelle::search::matcher
