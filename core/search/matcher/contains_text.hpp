// The plain substring test of the name search: does `pattern` occur in `text`, exactly or with
// letter case ignored.
//
// Folding rules: a one-byte pattern folds ASCII letters only (so "k" does not find the Kelvin
// sign); pure-ASCII text and pattern fold A-Z; anything else compares the Unicode default
// lower-case forms (full mappings with the Final_Sigma rule, so a word-final capital sigma
// lowers to "ς"). An empty pattern is found in every text; a non-empty one never in an empty
// text. Pure function: no state, no lock, safe on any number of threads.
#pragma once

#include <string_view>

namespace vandrelle::search::matcher {

bool contains_text(std::string_view text, std::string_view pattern, bool case_sensitive);

}  // namespace vandrelle::search::matcher
