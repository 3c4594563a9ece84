// Reading a regular expression for a word that every match of it contains.
//
// A full-path search by regular expression otherwise composes and tests every path. When each
// match must contain a word without a separator, that word lies inside one name of the path, so
// the names can be searched for it once each and only the paths below a matching name composed.
// The reading is conservative: any construct it does not follow makes it answer no word, and a
// word is only ever taken from outside groups, alternations and quantifiers.
#pragma once

#include <string>
#include <string_view>

namespace vandrelle::search::matcher {

// The longest run of literal ASCII characters (no '/' or '\\') that every match of `pattern`
// contains, read as the regex library reads it; empty when the pattern offers none or uses
// anything beyond plain atoms, classes, groups, quantifiers and the escapes \d \D \w \W \s \S \b
// \B \A \z \Z (inline options, verbs, \Q..\E, back references, alternation outside a group).
std::string regex_required_word(std::string_view pattern);

}  // namespace vandrelle::search::matcher
