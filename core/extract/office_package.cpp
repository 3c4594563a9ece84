/*
 * Resolves the links between the parts of an office package and turns one part's XML into text
 * with its pictures' text in place. A part's relationship entry is read into a map from id to
 * archive entry name, and both the listing of slides or sheets and the lookup of pictures go
 * through such a map. The walk over a part hands each picture it finds to the recognizer through a
 * cache that the caller owns and passes in again for the next part. Archive and XML errors go back
 * to the caller, while a picture that fails costs a warning and its text.
 */
#include "core/extract/office_package.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text_case.hpp"
#include "core/extract/messages.hpp"
#include "core/extract/text_decode.hpp"
#include "core/extract/xml_reader.hpp"

namespace vandrelle::extract {
namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into the argument, so its storage must outlive them.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t slash = text.find('/', begin);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    out.push_back(text.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return out;
}

// The entry name of the picture an element shows, or nothing when the element is no picture or its
// id is not in the map, as with an external link. The usual prefixed names are tried before the
// bare local names, so a plain "id" beside "r:id" is not taken for the relationship.
std::optional<std::string> element_image_target(XmlStream& xml, const RelationshipMap& rels) {
  const std::string_view name = xml.local_name();
  if (name != "blip" && name != "imagedata" && name != "imageData") return std::nullopt;
  std::optional<std::string> ref = xml.attr_by_qname("r:embed");
  if (!ref) ref = xml.attr_by_qname("r:id");
  if (!ref) ref = xml.attr_by_qname("o:relid");
  if (!ref) ref = xml.attr_by_local_name("embed");
  if (!ref) ref = xml.attr_by_local_name("id");
  if (!ref) ref = xml.attr_by_local_name("relid");
  if (!ref) return std::nullopt;
  const auto found = rels.find(*ref);
  if (found == rels.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Accepts decimal digits after at most one plus sign: "+12" gives 12, while "", "-1", "1.5" and a
// number beyond 64 bits give nothing. A caller can therefore tell a bad index from index 0.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Turns a relationship target into an entry name, relative to the folder of the part that owns it.
// From "ppt/slides/slide1.xml", the target "../media/a.png" starts with ppt and slides, drops
// slides and gives "ppt/media/a.png". A target with a leading slash starts at the package root
// instead.
std::optional<std::string> resolve_target(std::string_view owner, std::string_view target) {
  target = trim_unicode(target);
  // A colon marks a URI scheme or a drive letter and a leading "//" a network path; none of these
  // names an entry of the package.
  if (target.find('\\') != std::string_view::npos || target.find('\0') != std::string_view::npos ||
      target.find(':') != std::string_view::npos || target.starts_with("//"))
    return std::nullopt;
  std::vector<std::string_view> segments;
  if (!target.starts_with('/')) {
    const std::size_t slash = owner.rfind('/');
    if (slash != std::string_view::npos) segments = split_slash(owner.substr(0, slash));
  }
  while (target.starts_with('/')) target.remove_prefix(1);
  for (std::string_view segment : split_slash(target)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Climbing above the package root would name a file outside the archive's own tree.
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

// The relationships of "ppt/slides/slide1.xml" are in "ppt/slides/_rels/slide1.xml.rels". A part
// without that entry gets an empty map, not an error.
std::expected<RelationshipMap, Error> read_part_relationships(const ZipArchive& zip, std::string_view part) {
  std::string rels_name;
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos)
    rels_name = fmt::format("_rels/{}.rels", part);
  else
    rels_name = fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
  auto bytes = zip.read(rels_name);
  if (!bytes) return std::unexpected(bytes.error());
  RelationshipMap map;
  if (!*bytes) return map;
  XmlStream xml(**bytes);
  for (;;) {
    const XmlEvent event = xml.next();
    if (event == XmlEvent::done) return map;
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    if ((event != XmlEvent::start && event != XmlEvent::empty) || xml.local_name() != "Relationship")
      continue;
    const auto mode = xml.attr_by_local_name("TargetMode");
    // An external target lies outside the archive; leaving its id out makes later lookups pass
    // over it.
    if (mode && base::ascii_iequals(*mode, "External")) continue;
    const auto id = xml.attr_by_local_name("Id");
    const auto target = xml.attr_by_local_name("Target");
    if (!id || !target) continue;
    // A target that does not resolve is dropped alone, and of two usable entries with the same id
    // the later wins.
    if (auto resolved = resolve_target(part, *target)) map[*id] = std::move(*resolved);
  }
}

// Sort key that puts "slide2.xml" before "slide10.xml", which plain string order would not. A name
// that does not start with the word gets the largest key and sorts last; one without digits after
// the word gets 0.
std::uint32_t part_number_key(std::string_view name, std::string_view word) {
  const std::size_t slash = name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (file.size() < 5 || !file.starts_with(word)) return 0xFFFFFFFFu;
  std::uint64_t value = 0;
  // Capping at each step keeps the next multiplication by ten well inside 64 bits, however many
  // digits the name has.
  for (std::size_t i = word.size(); i < file.size() && file[i] >= '0' && file[i] <= '9'; ++i)
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(file[i] - '0'), 0xFFFFFFFFu);
  return static_cast<std::uint32_t>(value);
}

// Entry names in the order the list part gives them, which need not follow the numbers in the file
// names. A returned name may be absent from the archive, so callers must check each read.
std::expected<std::vector<std::string>, Error> ordered_parts(const ZipArchive& zip,
                                                             std::string_view list_part,
                                                             std::string_view element,
                                                             std::string_view prefix, std::string_view word) {
  auto rels = read_part_relationships(zip, list_part);
  if (!rels) return std::unexpected(rels.error());
  auto main = zip.read(list_part);
  if (!main) return std::unexpected(main.error());
  std::vector<std::string> parts;
  if (*main) {
    XmlStream xml(**main);
    for (XmlEvent event = xml.next(); event != XmlEvent::done; event = xml.next()) {
      if (event == XmlEvent::error) return std::unexpected(xml.error());
      if ((event != XmlEvent::start && event != XmlEvent::empty) || xml.local_name() != element) continue;
      // The full name matters here: a slide's list element also carries a plain "id", which is a
      // number and not a relationship.
      const auto id = xml.attr_by_qname("r:id");
      if (!id) continue;
      const auto found = rels->find(*id);
      if (found != rels->end()) parts.push_back(found->second);
    }
  }
  // Only when the list yields nothing are the parts found by their names and sorted by number.
  if (!parts.empty()) return parts;
  auto names = zip.names();
  if (!names) return std::unexpected(names.error());
  for (std::string& name : *names)
    if (name.starts_with(prefix) && name.ends_with(".xml")) parts.push_back(std::move(name));
  std::ranges::stable_sort(parts, {}, [&](const std::string& name) { return part_number_key(name, word); });
  return parts;
}

// Puts the text on lines of its own: "abc" followed by " x " becomes "abc\nx\n". Blank text adds
// nothing, so a picture without words does not split the line around it.
void append_text_block(std::string& out, std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(text);
  out.push_back('\n');
}

// Each entry name is recognised at most once per cache, so a logo repeated on many slides costs
// one run. Names are unique only within one archive, so a cache must not be shared between
// archives.
std::string ocr_archive_image(std::unordered_map<std::string, std::string>& cache, const ZipArchive& zip,
                              const std::string& name, const PictureRecognizer& recognize) {
  if (const auto found = cache.find(name); found != cache.end()) return found->second;
  std::string text;
  const auto fail = [&](std::string_view why) {
    base::log(base::LogLevel::warning, "extract",
              fmt::format(fmt::runtime(msg::kEmbeddedImageOcrFailed), name, why));
  };
  if (!recognize) {
    // No engine in this build: the picture is left out quietly, like one without text.
  } else if (const auto size = zip.declared_size(name); !size) {
    fail("entry not found");
  } else if (*size != 0) {
    auto bytes = zip.read(name);
    if (!bytes) {
      fail(bytes.error().message);
    } else if (*bytes && !(*bytes)->empty()) {
      Picture picture;
      picture.key = name;
      picture.encoded = **bytes;
      auto recognised = recognize(picture);
      if (recognised)
        text = std::move(*recognised);
      else
        fail(recognised.error().message);
    }
  }
  // Failures are stored too, as empty text, so a broken picture is neither tried nor warned about
  // again.
  cache.emplace(name, text);
  return text;
}

// Appends to the output, in document order, the text inside "t" elements, tabs, breaks and picture
// texts. Two runs "a" and "b" become "a\nb\n" with a line feed after each run, and "ab" without.
std::expected<void, Error> extract_part_text(const ZipArchive& zip,
                                             std::unordered_map<std::string, std::string>& cache,
                                             std::string_view bytes, const RelationshipMap& rels,
                                             bool newline_after_run, const PictureRecognizer& recognize,
                                             std::string& out) {
  XmlStream xml(bytes);
  int depth = 0;
  int tab_stops = 0;  // inside w:tabs, "tab" elements are tab stops of the paragraph, not tabs
  for (;;) {
    const XmlEvent event = xml.next();
    if (event == XmlEvent::done) return {};
    if (event == XmlEvent::error) return std::unexpected(xml.error());
    const std::string_view name = xml.local_name();
    switch (event) {
      case XmlEvent::start:
        if (name == "t") ++depth;
        if (name == "tabs") ++tab_stops;
        break;
      case XmlEvent::end:
        if (name == "t" && depth > 0) {
          --depth;
          if (newline_after_run) out.push_back('\n');
        }
        if (name == "tabs" && tab_stops > 0) --tab_stops;
        break;
      case XmlEvent::empty:
        if (name == "tab" && tab_stops == 0) out.push_back('\t');
        if (name == "br" || name == "cr") out.push_back('\n');
        break;
      case XmlEvent::text:
        if (depth > 0) out.append(xml.text());
        break;
      default:
        break;
    }
    // A picture element may be self-closed or have children, so both forms are checked; its end
    // event is not, or the text would appear twice.
    if (event == XmlEvent::start || event == XmlEvent::empty) {
      if (auto target = element_image_target(xml, rels))
        append_text_block(out, ocr_archive_image(cache, zip, *target, recognize));
    }
  }
}

}  // namespace vandrelle::extract
