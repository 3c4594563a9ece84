// The package operations shared by the Office readers: relationships, part order, picture text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/extract/extract.hpp"
#include "core/extract/zip_archive.hpp"

namespace vandrelle::extract {

// Relationship Id to the resolved part name (no leading "/"); external targets and targets that
// leave the package are not in it.
using RelationshipMap = std::unordered_map<std::string, std::string>;

// The relationships of `part` ("a/b.xml" reads "a/_rels/b.xml.rels"); none gives an empty map.
std::expected<RelationshipMap, Error> read_part_relationships(const ZipArchive& zip, std::string_view part);
// `target` resolved against the folder of `owner`; nullopt when it has a scheme, a backslash or NUL,
// starts with "//", climbs above the package root with "..", or names nothing.
std::optional<std::string> resolve_target(std::string_view owner, std::string_view target);

// The parts in the order the package's main part lists them (`list_part` "ppt/presentation.xml"
// with elements "sldId", or "xl/workbook.xml" with "sheet"), through its relationships. When the
// main part is missing or lists nothing: entries under `prefix` ending ".xml", sorted by the number
// after `word` in the file name (slide2 before slide10), ties in archive order.
std::expected<std::vector<std::string>, Error> ordered_parts(const ZipArchive& zip,
                                                             std::string_view list_part,
                                                             std::string_view element,
                                                             std::string_view prefix, std::string_view word);
std::uint32_t part_number_key(std::string_view name, std::string_view word);

// Trims `text`; when something is left, puts it on lines of its own at the end of `out`.
void append_text_block(std::string& out, std::string_view text);

// The recognised text of the picture entry `name`, once per document (`cache`). Failures log
// "Embedded image OCR failed for {}: {}" and give empty text; without a recognizer: empty text.
std::string ocr_archive_image(std::unordered_map<std::string, std::string>& cache, const ZipArchive& zip,
                              const std::string& name, const PictureRecognizer& recognize);

// The text runs of one part with its pictures' texts in place: run text, "\t" for a tab element,
// "\n" for br and cr (and after each run when `newline_after_run`), picture blocks where blip,
// imagedata or imageData elements refer to a picture. Errors: malformed XML.
std::expected<void, Error> extract_part_text(const ZipArchive& zip,
                                             std::unordered_map<std::string, std::string>& cache,
                                             std::string_view bytes, const RelationshipMap& rels,
                                             bool newline_after_run, const PictureRecognizer& recognize,
                                             std::string& out);

// "xl/sharedStrings.xml" as a list (empty when absent): one entry per "si", its runs joined.
std::expected<std::vector<std::string>, Error> read_shared_strings(const ZipArchive& zip);

// An unsigned decimal with one optional leading "+", nothing else; nullopt on anything else or
// on overflow of the type.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace vandrelle::extract
