// Private helpers of the readers: bytes in an unknown or named encoding to UTF-8, and whole files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/extract/extract.hpp"

namespace vandrelle::extract {

// `bytes` unchanged when valid UTF-8; else decoded by byte-order mark or detector (U+FFFD for
// malformed sequences). The decoding step of read_text_file.
std::string decode_bytes_to_utf8(std::string_view bytes);
// `bytes` decoded from `charset` (an ICU converter name); an unknown name decodes as Windows-1252.
std::string convert_to_utf8(std::string_view bytes, const char* charset);

// A picture file's bytes, whole (at most kMaxPictureFileBytes). Errors: opening, reading, a file
// that is not regular or is larger than the cap.
std::expected<std::string, Error> read_picture_file(std::string_view path);

// Joins the words a typesetter broke at a line's end: a lower-case letter, a hyphen, the line end
// (blanks around it allowed) and a lower-case letter on the next line become one word, and the two
// lines one line ("manip-\nulation of" gives "manipulation of"). Other hyphens at line ends stay:
// "Jean-\nPierre", "2024-\n05".
void join_hyphenated_line_ends(std::string& text);
// `text` in Unicode's composed form (NFC), so that a word written with combining marks reads the
// same as its precomposed spelling wherever the text goes. Composed text is left as it is.
void compose_nfc(std::string& text);
// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string& text, std::size_t limit);
// Unicode white space (the White_Space property) trimmed at both ends.
std::string_view trim_unicode(std::string_view text);
// Splits at runs of Unicode white space and joins the non-empty pieces with one space.
std::string collapse_white_space(std::string_view text);

}  // namespace vandrelle::extract
