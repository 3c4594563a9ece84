// UTF-8 helpers shared by the JSON readers, the matcher, the highlighter and the tokenizers.
//
// "Valid" means the strict form of RFC 3629: shortest encodings only, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrelle::base {

// Appends the UTF-8 form of `code_point`. A value that is not a Unicode scalar value (a surrogate
// or above U+10FFFF) appends nothing and answers false; callers choose their own replacement.
bool append_utf8(std::string& out, char32_t code_point);

// True when `text` is valid UTF-8 throughout (the empty text is).
bool is_valid_utf8(std::string_view text);

// The length (1 to 4) of the valid sequence that starts at byte `at` of `text`, or 0 when the
// bytes there do not start one (a stray or cut-short sequence): the step of a lossy conversion.
// `at` must be below text.size().
std::size_t valid_utf8_sequence_length(std::string_view text, std::size_t at);

// The index of the first byte at or above 0x80, or text.size() when there is none. Reads eight
// bytes at a time: names are tested on every search, and most are ASCII.
std::size_t first_non_ascii(std::string_view text);

// True when every byte is below 0x80.
inline bool is_ascii(std::string_view text) { return first_non_ascii(text) == text.size(); }

// The length of the sequence a lead byte starts: 1 for ASCII and for bytes that cannot lead a
// sequence (continuation bytes, 0xF8 and above), else 2, 3 or 4. Callers that step through text
// of unknown validity still clamp it to the bytes that remain.
std::size_t utf8_sequence_length(unsigned char lead);

}  // namespace vandrelle::base
