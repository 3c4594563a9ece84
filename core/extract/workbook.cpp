// extract_xlsx_text: a workbook's cells row by row, with the text of the pictures anchored in its
// sheets written at their anchor cells.

#include <algorithm>
#include <limits>
#include <string>

#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/office_package.hpp"
#include "core/extract/text_decode.hpp"
#include "core/extract/xml_reader.hpp"

namespace vandrelle::extract {
namespace {

// Does double duty: the ceiling where rows and columns stop growing, and the position of a picture
// whose anchor gives no row or column. As the largest value it sorts such pictures behind the
// placed ones.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// `part` is the relationship target the archive is later asked for. Row and column are one-based
// here, unlike in the drawing's own XML, and are kNone when the anchor gave none.
struct DrawingImage {
  std::string part;
  std::uint32_t row, col;
};

struct PlacedImageText {
  std::string text;
  std::uint64_t seq;
  std::uint32_t row, col;
};

// Callers add 1 to a row or column that comes from the document, so kNone plus 1 has to stay
// kNone; wrapping to 0 would put the position before every cell.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, kNone));
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value || *value > kNone) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// "B3" is row 3, column 2; letters after the first digit are ignored; both parts must be non-zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view ref) {
  std::uint64_t row = 0, col = 0;
  bool digits = false;
  for (char c : ref) {
    if (c >= '0' && c <= '9') {
      digits = true;
      // Clamping after each digit keeps the next multiplication far inside 64 bits, however long
      // the reference is.
      row = std::min<std::uint64_t>(row * 10 + static_cast<std::uint64_t>(c - '0'), kNone);
    } else if (!digits && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      const int letter = (c >= 'a' ? c - 'a' : c - 'A') + 1;
      // Base 26 with digits 1 to 26 and no zero: "AB12" gives A = 1, then 1 * 26 + 2 = 28, so
      // column 28 of row 12.
      col = std::min<std::uint64_t>(col * 26 + static_cast<std::uint64_t>(letter), kNone);
    }
  }
  if (row == 0 || col == 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)};
}

// Returns the drawing parts in the order the sheet names them. An element without an id, or with
// an id the relationships don't know, is skipped and is not an error.
std::expected<std::vector<std::string>, Error> sheet_drawings(std::string_view sheet,
                                                              const RelationshipMap& rels) {
  std::vector<std::string> out;
  XmlStream xml(sheet);
  for (XmlEvent event = xml.next(); event != XmlEvent::done; event = xml.next()) {
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    if ((event != XmlEvent::start && event != XmlEvent::empty) || xml.local_name() != "drawing") continue;
    auto ref = xml.attr_by_qname("r:id");
    // The prefix "r" is only a convention; a document may bind the relationships namespace to
    // another one.
    if (!ref) ref = xml.attr_by_local_name("id");
    if (!ref) continue;
    if (const auto found = rels.find(*ref); found != rels.end()) out.push_back(found->second);
  }
  return out;
}

bool is_anchor(std::string_view name) {
  return name == "oneCellAnchor" || name == "twoCellAnchor" || name == "absoluteAnchor";
}

// Appends to `out`, so one list can gather the images of several drawings. State is reset at each
// anchor's start and an image is emitted at its end, when both the position and the picture id
// have been seen, whichever came first.
std::expected<void, Error> drawing_images(std::string_view drawing, const RelationshipMap& rels,
                                          std::vector<DrawingImage>& out) {
  XmlStream xml(drawing);
  bool open = false, in_from = false, in_row = false, in_col = false;
  std::optional<std::string> embed;
  // Unset until a "from" gives them; kept as wide values so "unset" cannot collide with a row.
  constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t row = kUnset, col = kUnset;
  for (XmlEvent event = xml.next(); event != XmlEvent::done; event = xml.next()) {
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    const std::string_view name = xml.local_name();
    if (event == XmlEvent::start && is_anchor(name)) {
      open = true;
      in_from = in_row = in_col = false;
      embed.reset();
      row = col = kUnset;
    } else if (event == XmlEvent::start && open && name == "from") {
      // Only the "from" corner places the picture. A two-cell anchor also has a "to" corner with
      // its own row and col, which must not overwrite it.
      in_from = true;
    } else if (event == XmlEvent::end && name == "from") {
      in_from = false;
    } else if (event == XmlEvent::start && in_from && (name == "row" || name == "col")) {
      (name == "row" ? in_row : in_col) = true;
    } else if (event == XmlEvent::end && (name == "row" || name == "col")) {
      (name == "row" ? in_row : in_col) = false;
    } else if (event == XmlEvent::text && (in_row || in_col)) {
      const auto parsed = parse_u32(xml.text());
      (in_row ? row : col) = parsed ? *parsed : kUnset;
    } else if ((event == XmlEvent::start || event == XmlEvent::empty) && open && name == "blip") {
      embed = xml.attr_by_qname("r:embed");
      if (!embed) embed = xml.attr_by_local_name("embed");
    } else if (event == XmlEvent::end && is_anchor(name)) {
      if (embed) {
        // Drawing anchors count from zero and cell references from one: a "from" of row 2, col 1
        // becomes row 3, column 2, the cell B3.
        if (const auto found = rels.find(*embed); found != rels.end())
          out.push_back({found->second,
                         row != kUnset ? saturating_add(static_cast<std::uint32_t>(row), 1) : kNone,
                         col != kUnset ? saturating_add(static_cast<std::uint32_t>(col), 1) : kNone});
      }
      open = false;
    }
  }
  return {};
}

// The defaulted comparison goes by member order, row before column, so (2, 9) comes before (3, 1).
// This must agree with the sort that orders the pictures.
struct Position {
  std::uint32_t row, col;
  friend auto operator<=>(const Position&, const Position&) = default;
};

// The cells of one sheet, with the picture texts written before the first cell at or after them.
class SheetWriter {
 public:
  // `pictures` must already be sorted by row and column. The shared strings and the output are
  // held by reference and have to outlive the writer.
  SheetWriter(const std::vector<std::string>& shared, std::vector<PlacedImageText> pictures, std::string& out)
      : shared_(shared), pictures_(std::move(pictures)), out_(out) {}

  // Pictures left over after the last cell, among them those without a row, are appended at the
  // end. On an error `out_` keeps what was written so far.
  std::expected<void, Error> run(std::string_view sheet) {
    XmlStream xml(sheet);
    for (XmlEvent event = xml.next(); event != XmlEvent::done; event = xml.next()) {
      if (event == XmlEvent::error) return std::unexpected(xml.error());
      handle(xml, event);
    }
    while (next_ < pictures_.size()) append_text_block(out_, pictures_[next_++].text);
    return {};
  }

 private:
  struct Cell {
    std::string value, inline_text;
    std::optional<std::string> type;
    bool in_value = false, in_inline = false;
  };

  // Stops at the first picture that fails the test, which is enough because the list is sorted.
  // `next_` only moves forward, so no picture is written twice.
  void write_pictures_while(auto&& before) {
    while (next_ < pictures_.size() && before(Position{pictures_[next_].row, pictures_[next_].col}))
      append_text_block(out_, pictures_[next_++].text);
  }

  Position cell_position(XmlStream& xml) {
    if (auto ref = xml.attr_by_local_name("r")) {
      if (auto parsed = parse_cell_ref(*ref)) return {parsed->first, parsed->second};
    }
    // A cell without a usable reference follows the previous one: after C3 it is column 4 of the
    // same row.
    return {row_ == 0 ? 1u : row_, saturating_add(col_, 1)};
  }

  void handle(XmlStream& xml, XmlEvent event) {
    const std::string_view name = xml.local_name();
    if (event == XmlEvent::start && name == "row") {
      const auto r = xml.attr_by_local_name("r");
      const auto parsed = r ? parse_u32(*r) : std::nullopt;
      row_ = parsed ? *parsed : saturating_add(row_, 1);
      // Writes pictures anchored in rows the sheet leaves out: between rows 2 and 7, one at row 4
      // comes out before row 7 starts.
      write_pictures_while([&](Position p) { return p < Position{row_, 1}; });
      col_ = 0;
    } else if (event == XmlEvent::start && name == "c") {
      const Position at = cell_position(xml);
      // Kept for the end event, where the pictures up to this cell are written and the start tag's
      // attributes are no longer at hand.
      cell_pos_ = at;
      cell_.emplace();
      cell_->type = xml.attr_by_local_name("t");
      col_ = at.col;
    } else if (event == XmlEvent::empty && name == "c") {
      const Position at = cell_position(xml);
      col_ = at.col;
      write_pictures_while([&](Position p) { return p <= at; });
      out_.push_back('\t');
    } else if (event == XmlEvent::start && cell_ && (name == "v" || name == "t")) {
      (name == "v" ? cell_->in_value : cell_->in_inline) = true;
    } else if (event == XmlEvent::end && cell_ && (name == "v" || name == "t")) {
      (name == "v" ? cell_->in_value : cell_->in_inline) = false;
    } else if (event == XmlEvent::text && cell_) {
      // Appended, not assigned, since an inline string may be split into several "t" runs.
      if (cell_->in_value)
        cell_->value.append(xml.text());
      else if (cell_->in_inline)
        cell_->inline_text.append(xml.text());
    } else if (event == XmlEvent::end && name == "c" && cell_) {
      write_pictures_while([&](Position p) { return p <= cell_pos_; });
      out_.append(cell_text());
      out_.push_back('\t');
      cell_.reset();
    } else if (event == XmlEvent::end && name == "row") {
      // Takes the pictures to the right of the row's last cell, before the line is closed.
      write_pictures_while([&](Position p) { return p.row <= row_; });
      out_.push_back('\n');
    }
  }

  std::string cell_text() const {
    if (cell_->type == "s") {
      // For type "s" the value is a zero-based index: "2" picks the third shared string. An
      // unreadable or out-of-range index gives an empty cell.
      const auto index = parse_unsigned(trim_unicode(cell_->value));
      return index && *index < shared_.size() ? shared_[*index] : std::string();
    }
    if (cell_->type == "inlineStr") return cell_->inline_text;
    return cell_->inline_text.empty() ? cell_->value : cell_->inline_text;
  }

  const std::vector<std::string>& shared_;
  std::vector<PlacedImageText> pictures_;
  std::size_t next_ = 0;  // the first picture text not yet written
  std::string& out_;
  std::uint32_t row_ = 0, col_ = 0;
  std::optional<Cell> cell_;
  Position cell_pos_{0, 0};
};

}  // namespace

// Each sheet is parsed twice: first for its drawings, then for its cells, because the picture
// texts must be complete and sorted before the first cell is written. Any error drops the text
// gathered so far.
std::expected<std::string, Error> extract_xlsx_text(std::string_view path,
                                                    const PictureRecognizer& recognize) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  std::unordered_map<std::string, std::string> cache;
  auto shared = read_shared_strings(*zip);
  if (!shared) return std::unexpected(shared.error());
  auto sheets = ordered_parts(*zip, "xl/workbook.xml", "sheet", "xl/worksheets/sheet", "sheet");
  if (!sheets) return std::unexpected(sheets.error());
  std::string out;
  for (const std::string& sheet : *sheets) {
    auto bytes = zip->read(sheet);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    auto rels = read_part_relationships(*zip, sheet);
    if (!rels) return std::unexpected(rels.error());
    auto drawings = sheet_drawings(**bytes, *rels);
    if (!drawings) return std::unexpected(drawings.error());
    std::vector<DrawingImage> images;
    for (const std::string& drawing : *drawings) {
      auto drawing_bytes = zip->read(drawing);
      if (!drawing_bytes) return std::unexpected(drawing_bytes.error());
      if (!*drawing_bytes) continue;
      auto drawing_rels = read_part_relationships(*zip, drawing);
      if (!drawing_rels) return std::unexpected(drawing_rels.error());
      if (auto done = drawing_images(**drawing_bytes, *drawing_rels, images); !done)
        return std::unexpected(done.error());
    }
    std::vector<PlacedImageText> placed;
    for (const DrawingImage& image : images) {
      std::string text(trim_unicode(ocr_archive_image(cache, *zip, image.part, recognize)));
      // `placed.size()` is read before the insertion, so it numbers the texts 0, 1, 2 and keeps
      // pictures on the same cell in document order.
      if (!text.empty()) placed.push_back({std::move(text), placed.size(), image.row, image.col});
    }
    std::ranges::stable_sort(placed, {},
                             [](const PlacedImageText& p) { return std::tuple(p.row, p.col, p.seq); });
    SheetWriter writer(*shared, std::move(placed), out);
    if (auto done = writer.run(**bytes); !done) return std::unexpected(done.error());
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    // Checked between sheets only, so the text returned can be longer than the cap by part of the
    // last sheet.
    if (out.size() > kMaxTextBytes) break;
  }
  return out;
}

}  // namespace vandrelle::extract
