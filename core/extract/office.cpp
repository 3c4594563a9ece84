// Word, PowerPoint and Excel packages: the plain readers and the picture-aware presentation and
// document walkers.

#include <string>

#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/office_package.hpp"
#include "core/extract/xml_reader.hpp"

namespace vandrelle::extract {
namespace {

using OcrCache = std::unordered_map<std::string, std::string>;

// A Word body as text: runs joined inside a paragraph, each paragraph ending in "\n", "\t" for a
// tab and after each table cell, "\n" for a break and after each table row. (Joining paragraphs
// without a separator, as a bare walk over the text runs does, glues the last word of one
// paragraph to the first of the next, and neither can then be found.)
std::expected<std::string, Error> docx_body_text(ZipArchive::EntryReader& body) {
  XmlStream xml(body);
  std::string out;
  int depth = 0;
  int tab_stops = 0;
  for (;;) {
    const XmlEvent event = xml.next();
    if (event == XmlEvent::done) return out;
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    const std::string_view name = xml.local_name();
    if (event == XmlEvent::start) {
      if (name == "t") ++depth;
      if (name == "tabs") ++tab_stops;
    } else if (event == XmlEvent::end) {
      if (name == "t" && depth > 0) --depth;
      if (name == "tabs" && tab_stops > 0) --tab_stops;
      if (name == "p") out.push_back('\n');
      if (name == "tc") {
        // The cell's last paragraph ended with a line feed; the cell ends with a tab instead.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        out.push_back('\t');
      }
      if (name == "tr") out.push_back('\n');
    } else if (event == XmlEvent::empty) {
      if (name == "tab" && tab_stops == 0) out.push_back('\t');
      if (name == "br" || name == "cr") out.push_back('\n');
      if (name == "p") out.push_back('\n');
    } else if (event == XmlEvent::text && depth > 0) {
      out.append(xml.text());
    }
    if (out.size() > kMaxTextBytes) return out;
  }
}

// Every run text of one slide, each followed by "\n".
std::expected<void, Error> slide_runs(std::string_view bytes, std::string& out) {
  XmlStream xml(bytes);
  int depth = 0;
  bool had_text = false;
  for (;;) {
    const XmlEvent event = xml.next();
    if (event == XmlEvent::done) return {};
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    if (event == XmlEvent::start && xml.local_name() == "t") {
      ++depth;
      had_text = false;
    } else if (event == XmlEvent::end && xml.local_name() == "t" && depth > 0) {
      --depth;
      if (had_text) out.push_back('\n');
    } else if (event == XmlEvent::text && depth > 0) {
      out.append(xml.text());
      had_text = true;
    }
  }
}

// The value of one cell as the plain reader sees it.
struct CellState {
  bool shared = false;
  bool in_v = false, in_is = false, in_is_t = false;
  bool v_seen = false, is_t_seen = false, is_seen = false;
  std::string v, is_t;
};

// One worksheet: each cell's value followed by "\t"; the sheet ends with "\n".
std::expected<void, Error> sheet_cells(ZipArchive::EntryReader& sheet, const std::vector<std::string>& shared,
                                       std::string& out) {
  XmlStream xml(sheet);
  std::optional<CellState> cell;
  const auto finish_cell = [&] {
    if (cell->shared) {
      const auto index = cell->v_seen ? parse_unsigned(cell->v) : std::nullopt;
      if (index && *index < shared.size()) out.append(shared[*index]);
    } else if (cell->is_seen && cell->is_t_seen && !cell->is_t.empty()) {
      out.append(cell->is_t);
    } else if (cell->v_seen) {
      out.append(cell->v);
    }
    out.push_back('\t');
    cell.reset();
  };
  for (;;) {
    const XmlEvent event = xml.next();
    if (event == XmlEvent::done) break;
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    const std::string_view name = xml.local_name();
    if (event == XmlEvent::start || event == XmlEvent::empty) {
      if (name == "c") {
        cell.emplace();
        cell->shared = xml.attr_by_local_name("t") == "s";
        if (event == XmlEvent::empty) finish_cell();
      } else if (cell && event == XmlEvent::start) {
        // Only the first "v" and the first "t" of the inline string count.
        if (name == "v" && !cell->v_seen) cell->in_v = cell->v_seen = true;
        if (name == "is") cell->in_is = cell->is_seen = true;
        if (name == "t" && cell->in_is && !cell->is_t_seen) cell->in_is_t = cell->is_t_seen = true;
      }
    } else if (event == XmlEvent::end && cell) {
      if (name == "v") cell->in_v = false;
      if (name == "is") cell->in_is = false;
      if (name == "t") cell->in_is_t = false;
      if (name == "c") finish_cell();
    } else if (event == XmlEvent::text && cell) {
      if (cell->in_v) cell->v.append(xml.text());
      if (cell->in_is_t) cell->is_t.append(xml.text());
    }
  }
  out.push_back('\n');
  return {};
}

}  // namespace

// The shared-string table: one entry per "si", the runs of each joined. An empty-element <si/> is
// an entry too, or every later index would point one string too far.
std::expected<std::vector<std::string>, Error> read_shared_strings(const ZipArchive& zip) {
  std::vector<std::string> table;
  auto bytes = zip.read("xl/sharedStrings.xml");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return table;
  XmlStream xml(**bytes);
  bool in_item = false;
  int depth = 0;
  std::string item;
  for (;;) {
    const XmlEvent event = xml.next();
    if (event == XmlEvent::done) return table;
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    const std::string_view name = xml.local_name();
    if (event == XmlEvent::empty && name == "si") {
      table.emplace_back();
    } else if (event == XmlEvent::start && name == "si") {
      in_item = true;
      item.clear();
    } else if (event == XmlEvent::start && name == "t" && in_item) {
      ++depth;
    } else if (event == XmlEvent::end && name == "t" && depth > 0) {
      --depth;
    } else if (event == XmlEvent::end && name == "si" && in_item) {
      table.push_back(std::move(item));
      item.clear();
      in_item = false;
    } else if (event == XmlEvent::text && depth > 0) {
      item.append(xml.text());
    }
  }
}

std::expected<std::string, Error> extract_docx_text(std::string_view path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  // Streamed: the body is usually the largest part by far, and only its text is kept.
  auto body = zip->open_entry("word/document.xml");
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::unexpected(Error{"entry not found: word/document.xml"});
  return docx_body_text(**body);
}

std::expected<std::string, Error> extract_plain_pptx_text(std::string_view path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  auto slides = ordered_parts(*zip, "ppt/presentation.xml", "sldId", "ppt/slides/slide", "slide");
  if (!slides) return std::unexpected(slides.error());
  std::string out;
  for (const std::string& slide : *slides) {
    auto bytes = zip->read(slide);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;  // listed in the presentation, missing from the archive
    if (auto done = slide_runs(**bytes, out); !done) return std::unexpected(done.error());
    if (out.size() > kMaxTextBytes) break;
  }
  return out;
}

std::expected<std::string, Error> extract_plain_xlsx_text(std::string_view path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  auto shared = read_shared_strings(*zip);
  if (!shared) return std::unexpected(shared.error());
  auto sheets = ordered_parts(*zip, "xl/workbook.xml", "sheet", "xl/worksheets/sheet", "sheet");
  if (!sheets) return std::unexpected(sheets.error());
  std::string out;
  for (const std::string& sheet : *sheets) {
    auto entry = zip->open_entry(sheet);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;  // listed in the workbook, missing from the archive
    if (auto done = sheet_cells(**entry, *shared, out); !done) return std::unexpected(done.error());
    if (out.size() > kMaxTextBytes) break;
  }
  return out;
}

std::expected<std::string, Error> extract_pptx_text(std::string_view path,
                                                    const PictureRecognizer& recognize) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  auto slides = ordered_parts(*zip, "ppt/presentation.xml", "sldId", "ppt/slides/slide", "slide");
  if (!slides) return std::unexpected(slides.error());
  OcrCache cache;
  std::string out;
  for (const std::string& slide : *slides) {
    auto bytes = zip->read(slide);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    auto rels = read_part_relationships(*zip, slide);
    if (!rels) return std::unexpected(rels.error());
    if (auto done =
            extract_part_text(*zip, cache, **bytes, *rels, /*newline_after_run=*/true, recognize, out);
        !done)
      return std::unexpected(done.error());
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    if (out.size() > kMaxTextBytes) break;
  }
  return out;
}

std::expected<std::string, Error> extract_docx_ocr_text(std::string_view path,
                                                        const PictureRecognizer& recognize) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  OcrCache cache;
  auto rels = read_part_relationships(*zip, "word/document.xml");
  if (!rels) return std::unexpected(rels.error());
  auto bytes = zip->read("word/document.xml");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(Error{"word/document.xml not found"});
  std::string out;
  if (auto done = extract_part_text(*zip, cache, **bytes, *rels, /*newline_after_run=*/false, recognize, out);
      !done)
    return std::unexpected(done.error());
  return out;
}

}  // namespace vandrelle::extract
