// PDF text (MuPDF): the reader's own page text for pdf_handler, and extract_pdf_text, which walks
// every page's content stream operator by operator, places each shown string and each painted
// picture at its position, and writes the page top to bottom, left to right. Both join the words
// that typesetting hyphenated at line ends, so that they are found whole.
//
// MuPDF reports failures by longjmp (fz_try/fz_catch). Functions that run between a fz_try and
// MuPDF code that may throw hold no C++ object with a destructor on their own frames; C++ state
// lives in the heap-allocated Walker, reached through the processor's pointer.

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/messages.hpp"
#include "core/extract/text_decode.hpp"

namespace vandrelle::extract {
namespace {

// ---- one MuPDF context per thread ---------------------------------------------------------------

void ignore_message(void*, const char*) {}

// Contexts are not shared between threads without locks; one per worker avoids both. Its cache is
// kept small: documents are read once, and the indexing run has many workers.
struct ThreadContext {
  fz_context* ctx = nullptr;
  ThreadContext() {
    ctx = fz_new_context(nullptr, nullptr, std::size_t{32} << 20);
    if (ctx != nullptr) {
      fz_set_warning_callback(ctx, ignore_message, nullptr);
      fz_set_error_callback(ctx, ignore_message, nullptr);
    }
  }
  ~ThreadContext() {
    if (ctx != nullptr) fz_drop_context(ctx);
  }
};

fz_context* thread_context() {
  thread_local ThreadContext holder;
  return holder.ctx;
}

// Opens the document or answers with MuPDF's message.
pdf_document* open_pdf(fz_context* ctx, const char* path, std::string& error) {
  pdf_document* volatile doc = nullptr;
  fz_try(ctx) { doc = pdf_open_document(ctx, path); }
  fz_catch(ctx) {
    error = fz_caught_message(ctx);
    doc = nullptr;
  }
  return doc;
}

// The reader's own text of page `index` (from 0), or false when it cannot be extracted.
bool page_text(fz_context* ctx, pdf_document* doc, int index, std::string& out) {
  fz_stext_page* volatile stext = nullptr;
  fz_buffer* volatile buffer = nullptr;
  volatile bool ok = true;
  fz_var(stext);
  fz_var(buffer);
  fz_try(ctx) {
    stext = fz_new_stext_page_from_page_number(ctx, &doc->super, index, nullptr);
    buffer = fz_new_buffer_from_stext_page(ctx, stext);
  }
  fz_catch(ctx) { ok = false; }
  if (ok) {
    unsigned char* data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
    out.append(reinterpret_cast<const char*>(data), size);
  }
  fz_drop_buffer(ctx, buffer);
  fz_drop_stext_page(ctx, stext);
  return ok;
}

// ---- the content-stream walk --------------------------------------------------------------------

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// M applied first, then N.
Matrix multiply(const Matrix& m, const Matrix& n) {
  return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
          m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

// Operands reach the walk as 32-bit floats, as the interpreter reads them.
Matrix matrix_of(float a, float b, float c, float d, float e, float f) { return {a, b, c, d, e, f}; }

struct PageItem {
  bool image = false;
  std::string text;  // as produced, not trimmed
  double x = 0, y = 0;
  double end_x = 0;          // where the text's last glyph ends (text items)
  double font_size = 0;      // in default user space (text items)
  bool array_space = false;  // the text ends in the space that closes a TJ array
  std::uint64_t seq = 0;
};

// The per-document picture record: recognised texts by key and the counters of the closing line.
struct EmbeddedOcrRecord {
  std::unordered_map<std::string, std::string> cache;
  std::uint64_t images = 0, decode_failed = 0, skipped_empty = 0;
  std::map<std::string, std::uint64_t> decode_failures_by_filter;

  std::string summary() const {
    std::string out = fmt::format("images={}", images);
    if (decode_failed != 0) {
      std::string chains;
      for (const auto& [chain, count] : decode_failures_by_filter)
        chains += fmt::format("{}{}={}", chains.empty() ? "" : ",", chain, count);
      out += fmt::format(", decode_failed={} [{}]", decode_failed, chains);
    }
    if (skipped_empty != 0) out += fmt::format(", skipped_empty={}", skipped_empty);
    return out;
  }
};

struct Walker;

// What MuPDF's interpreter calls: its processor, then the pointer to our state.
struct ProcessorHead {
  pdf_processor super;
  Walker* walker;
};

// What q saves and Q restores of the state the walk follows.
struct GraphicsSave {
  Matrix ctm;
  double char_space = 0, word_space = 0, h_scale = 1;
};

struct Walker {
  fz_context* ctx;
  pdf_processor* proc;
  pdf_document* doc;
  const PictureRecognizer* recognize;
  EmbeddedOcrRecord* record;
  int page = 0;  // from 1

  Matrix ctm, tm, tlm;
  std::vector<GraphicsSave> ctm_stack;
  double leading = 0;
  // Tc, Tw and Tz: where a shown string ends depends on them, and writers that justify lines set
  // the word spacing on every line.
  double char_space = 0, word_space = 0, h_scale = 1;
  pdf_font_desc* font = nullptr;  // kept while current
  double font_size = 0;
  std::uint64_t seq = 0;
  std::vector<PageItem> items;
  std::vector<pdf_obj*> resources;  // the page's, then each entered form's
  int form_depth = 0;
  int forms_entered = 0;  // per page: a form tree that fans out cannot multiply work without end

  void set_font(pdf_font_desc* next) {
    if (next != nullptr) pdf_keep_font(ctx, next);
    if (font != nullptr) pdf_drop_font(ctx, font);
    font = next;
  }

  void reset_page(int number, pdf_obj* page_resources) {
    page = number;
    ctm = tm = tlm = Matrix{};
    ctm_stack.clear();
    leading = 0;
    char_space = word_space = 0;
    h_scale = 1;
    set_font(nullptr);
    font_size = 0;
    seq = 0;
    items.clear();
    resources.assign(1, page_resources);
    form_depth = 0;
    forms_entered = 0;
  }

  void move_line(double tx, double ty) {
    tlm.e = tx * tlm.a + ty * tlm.c + tlm.e;
    tlm.f = tx * tlm.b + ty * tlm.d + tlm.f;
    tm = tlm;
  }

  // Decodes one shown string through the current font's encoding and Unicode map; `advance` grows
  // by the glyphs' widths in text space, with the character and word spacing and the horizontal
  // scaling (the word spacing goes with every single-byte code 32).
  void decode(const unsigned char* bytes, std::size_t length, std::string& text, double& advance) {
    unsigned char* at = const_cast<unsigned char*>(bytes);
    unsigned char* end = at + length;
    int ucs[256];
    while (at < end) {
      unsigned int code = 0;
      const int used = pdf_decode_cmap(font->encoding, at, end, &code);
      at += used > 0 ? used : 1;
      const int cid = pdf_lookup_cmap(font->encoding, code);
      int count = 0;
      if (font->to_unicode != nullptr) count = std::max(0, pdf_lookup_cmap_full(font->to_unicode, cid, ucs));
      if (count == 0 && cid >= 0 && static_cast<std::size_t>(cid) < font->cid_to_ucs_len) {
        ucs[0] = font->cid_to_ucs[cid];
        count = 1;
      }
      if (count == 0 || (count == 1 && ucs[0] == 0)) {
        ucs[0] = 0xFFFD;
        count = 1;
      }
      for (int i = 0; i < count && i < 256; ++i) {
        // A Latin ligature glyph is its letters, as the reader's own extraction gives them:
        // "configuration" is found whether or not the font drew "fi" as one glyph.
        if (ucs[i] >= 0xFB00 && ucs[i] <= 0xFB06) {
          static constexpr std::string_view kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
          text += kLetters[ucs[i] - 0xFB00];
          continue;
        }
        if (!base::append_utf8(text, static_cast<char32_t>(ucs[i]))) base::append_utf8(text, U'\uFFFD');
      }
      const double spacing = char_space + (used == 1 && code == 32 ? word_space : 0);
      advance += (pdf_lookup_hmtx(ctx, font, cid).w / 1000.0 * font_size + spacing) * h_scale;
    }
  }

  void collect(pdf_obj* obj, std::string& text, double& advance, int depth) {
    if (pdf_is_string(ctx, obj)) {
      decode(reinterpret_cast<const unsigned char*>(pdf_to_str_buf(ctx, obj)), pdf_to_str_len(ctx, obj), text,
             advance);
    } else if (pdf_is_array(ctx, obj)) {
      if (depth >= 8) return;  // arrays in arrays are not PDF; a bound keeps the recursion safe
      const int n = pdf_array_len(ctx, obj);
      for (int i = 0; i < n; ++i) collect(pdf_array_get(ctx, obj, i), text, advance, depth + 1);
      text.push_back(' ');
    } else if (pdf_is_number(ctx, obj)) {
      // A TJ adjustment in thousandths of a text space unit: a large negative one moves the next
      // glyph right by a word gap. Writers use reals for it as often as integers.
      const double value = pdf_to_real(ctx, obj);
      if (value < -100) text.push_back(' ');
      advance -= value / 1000.0 * font_size * h_scale;
    }
  }

  void show(pdf_obj* operand, const char* bytes, std::size_t length) {
    if (font == nullptr) {
      base::log(base::LogLevel::warning, "extract", fmt::format(fmt::runtime(msg::kNoFontOnPage), page));
      return;
    }
    std::string text;
    double advance = 0;
    if (operand != nullptr)
      collect(operand, text, advance, 0);
    else
      decode(reinterpret_cast<const unsigned char*>(bytes), length, text, advance);
    if (trim_unicode(text).empty()) return;
    const Matrix m = multiply(tm, ctm);
    PageItem item;
    item.x = tm.e * ctm.a + tm.f * ctm.c + ctm.e;
    item.y = tm.e * ctm.b + tm.f * ctm.d + ctm.f;
    item.end_x = item.x + advance * m.a;
    item.font_size = font_size * std::hypot(m.c, m.d);
    item.array_space = operand != nullptr && pdf_is_array(ctx, operand) && text.ends_with(' ');
    item.text = std::move(text);
    item.seq = seq++;
    items.push_back(std::move(item));
  }

  // Stands in for pictures that MuPDF cannot even load (it decodes JPEG 2000 at load time, and a
  // damaged one throws out of the interpreter, ending the page's walk): guard_images stores it in
  // the document's resource cache under each such picture, so the interpreter hands it to image()
  // like any picture, which counts it as undecodable. Owned; dropped with the walker's document.
  fz_image* undecodable = nullptr;

  void image(const char* name, fz_image* picture);
  void form(pdf_obj* xobject);
  void guard_images(pdf_obj* res);
  void guard_image(pdf_obj* ref);
};

Walker& walker_of(pdf_processor* proc) { return *reinterpret_cast<ProcessorHead*>(proc)->walker; }

// The decoded pixels of a picture as grey or RGB, or nullptr when it cannot be decoded. MuPDF's
// image pipeline decodes every filter and colour space that scans use (CCITT fax, JBIG2, 1-bit and
// Indexed samples, CMYK); the picture's declared size is checked first, so a crafted header cannot
// make it allocate a raster of gigabytes.
fz_pixmap* decode_picture(fz_context* ctx, fz_image* picture) {
  if (picture->w > 0 && picture->h > 0 &&
      static_cast<std::uint64_t>(picture->w) > kMaxPicturePixels / static_cast<std::uint64_t>(picture->h))
    return nullptr;
  fz_pixmap* volatile pixels = nullptr;
  fz_pixmap* volatile converted = nullptr;
  fz_var(pixels);
  fz_var(converted);
  fz_try(ctx) {
    pixels = fz_get_pixmap_from_image(ctx, picture, nullptr, nullptr, nullptr, nullptr);
    const bool grey = fz_pixmap_colorants(ctx, pixels) == 1 && fz_pixmap_alpha(ctx, pixels) == 0;
    if (grey) {
      converted = fz_keep_pixmap(ctx, pixels);
    } else {
      converted =
          fz_convert_pixmap(ctx, pixels, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 0);
    }
  }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, converted);
    converted = nullptr;
  }
  fz_drop_pixmap(ctx, pixels);
  return converted;
}

// An image XObject as a resource names it: its object identity and filter chain. Resources can be
// indirect objects that MuPDF loads on first touch (and may fail to), so the lookups run under
// fz_try here, where no C++ object lives on the stack.
struct ImageRef {
  int num = 0, gen = 0;
  char filters[128] = {};  // the filter names joined by "+"
};

bool find_image(fz_context* ctx, pdf_obj* resources, const char* name, ImageRef& out) {
  volatile bool found = false;
  fz_try(ctx) {
    pdf_obj* ref = pdf_dict_gets(ctx, pdf_dict_get(ctx, resources, PDF_NAME(XObject)), name);
    if (ref != nullptr) {
      out.num = pdf_to_num(ctx, ref);
      out.gen = pdf_to_gen(ctx, ref);
      pdf_obj* filter = pdf_dict_get(ctx, ref, PDF_NAME(Filter));
      const int count = pdf_is_array(ctx, filter) ? pdf_array_len(ctx, filter) : (filter != nullptr ? 1 : 0);
      for (int i = 0; i < count; ++i) {
        pdf_obj* item = pdf_is_array(ctx, filter) ? pdf_array_get(ctx, filter, i) : filter;
        if (i != 0) fz_strlcat(out.filters, "+", sizeof out.filters);
        fz_strlcat(out.filters, pdf_to_name(ctx, item), sizeof out.filters);
      }
      found = true;
    }
  }
  fz_catch(ctx) { found = false; }
  return found;
}

// A form's matrix and resources (nullptr when it has none of its own), or false.
bool form_parts(fz_context* ctx, pdf_obj* xobject, fz_matrix& matrix, pdf_obj*& resources) {
  volatile bool ok = true;
  fz_try(ctx) {
    matrix = pdf_xobject_matrix(ctx, xobject);
    resources = pdf_xobject_resources(ctx, xobject);
  }
  fz_catch(ctx) { ok = false; }
  return ok;
}

void Walker::guard_image(pdf_obj* ref) {
  fz_image* volatile loaded = nullptr;
  volatile bool failed = false;
  fz_try(ctx) { loaded = pdf_load_image(ctx, doc, ref); }
  fz_catch(ctx) { failed = true; }
  fz_drop_image(ctx, loaded);
  if (!failed) return;
  fz_pixmap* volatile blank = nullptr;
  fz_var(blank);
  fz_try(ctx) {
    if (undecodable == nullptr) {
      blank = fz_new_pixmap(ctx, fz_device_gray(ctx), 1, 1, nullptr, 0);
      undecodable = fz_new_image_from_pixmap(ctx, blank, nullptr);
    }
    pdf_store_item(ctx, ref, undecodable, 1);
  }
  fz_always(ctx) { fz_drop_pixmap(ctx, blank); }
  fz_catch(ctx) {}
}

// Entry `i` of an XObject dictionary when it is an image, else nullptr.
pdf_obj* image_entry(fz_context* ctx, pdf_obj* xobjects, int i) {
  pdf_obj* volatile ref = nullptr;
  fz_try(ctx) {
    ref = pdf_dict_get_val(ctx, xobjects, i);
    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, ref, PDF_NAME(Subtype)), PDF_NAME(Image))) ref = nullptr;
  }
  fz_catch(ctx) { ref = nullptr; }
  return ref;
}

// Loads every picture that `res` names, before the interpreter does (it caches them), so that a
// picture that fails to load is replaced by the `undecodable` stand-in instead of ending the walk.
void Walker::guard_images(pdf_obj* res) {
  if (recognize == nullptr || !*recognize) return;  // pictures are not loaded at all then
  pdf_obj* volatile xobjects = nullptr;
  volatile int count = 0;
  fz_try(ctx) {
    xobjects = pdf_dict_get(ctx, res, PDF_NAME(XObject));
    count = pdf_dict_len(ctx, xobjects);
  }
  fz_catch(ctx) { return; }
  for (int i = 0; i < count; ++i)
    if (pdf_obj* ref = image_entry(ctx, xobjects, i)) guard_image(ref);
}

void Walker::image(const char* name, fz_image* picture) {
  if (recognize == nullptr || !*recognize) return;  // no engine: pictures add nothing
  ImageRef ref;
  if (!find_image(ctx, resources.back(), name, ref)) return;
  if (picture == undecodable) {
    ++record->decode_failed;
    ++record->decode_failures_by_filter[ref.filters[0] != '\0' ? ref.filters : "none"];
    return;
  }
  const std::string key = fmt::format("pdf:{}:{}:{}", page, ref.num, ref.gen);
  std::string text;
  if (const auto found = record->cache.find(key); found != record->cache.end()) {
    text = found->second;
  } else {
    fz_pixmap* pixels = decode_picture(ctx, picture);
    if (pixels == nullptr) {
      ++record->decode_failed;
      ++record->decode_failures_by_filter[ref.filters[0] != '\0' ? ref.filters : "none"];
      return;
    }
    const int w = fz_pixmap_width(ctx, pixels), h = fz_pixmap_height(ctx, pixels);
    const int n = fz_pixmap_components(ctx, pixels);
    if (w <= 0 || h <= 0) {
      ++record->skipped_empty;
    } else {
      // Rows may carry padding; the recognizer takes them packed.
      std::string packed;
      packed.reserve(static_cast<std::size_t>(w) * h * n);
      const unsigned char* samples = fz_pixmap_samples(ctx, pixels);
      const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pixels);
      for (int row = 0; row < h; ++row)
        packed.append(reinterpret_cast<const char*>(samples + row * stride), static_cast<std::size_t>(w) * n);
      Picture request;
      request.key = key;
      request.width = w;
      request.height = h;
      request.components = n;
      request.pixels = packed;
      ++record->images;
      auto recognised = (*recognize)(request);
      if (recognised) {
        text = std::move(*recognised);
      } else {
        base::log(
            base::LogLevel::warning, "extract",
            fmt::format(fmt::runtime(msg::kEmbeddedPdfImageOcrFailed), key, recognised.error().message));
      }
    }
    fz_drop_pixmap(ctx, pixels);
    record->cache.emplace(key, text);
  }
  if (trim_unicode(text).empty()) return;
  // The picture's anchor: its left edge, halfway up, under the current transformation.
  const double xs[4] = {ctm.e, ctm.a + ctm.e, ctm.c + ctm.e, ctm.a + ctm.c + ctm.e};
  const double ys[4] = {ctm.f, ctm.b + ctm.f, ctm.d + ctm.f, ctm.b + ctm.d + ctm.f};
  PageItem item;
  item.image = true;
  item.x = *std::min_element(xs, xs + 4);
  item.y = (*std::min_element(ys, ys + 4) + *std::max_element(ys, ys + 4)) * 0.5;
  item.text = std::move(text);
  item.seq = seq++;
  items.push_back(std::move(item));
}

void process(fz_context* ctx, pdf_processor* proc, pdf_document* doc, pdf_obj* res, pdf_obj* contents,
             std::string* error);

// A form XObject paints its own content under its matrix and with its own resources; text placed
// there (letterheads, stamped pages, whole pages wrapped in one form) is page text like any other.
void Walker::form(pdf_obj* xobject) {
  if (form_depth >= kMaxFormDepth || forms_entered >= 4096) return;
  fz_matrix m;
  pdf_obj* own = nullptr;
  if (!form_parts(ctx, xobject, m, own)) return;
  ++form_depth;
  ++forms_entered;
  const Matrix saved_ctm = ctm, saved_tm = tm, saved_tlm = tlm;
  const GraphicsSave saved_text{ctm, char_space, word_space, h_scale};
  const std::size_t saved_stack = ctm_stack.size();
  pdf_font_desc* saved_font = font != nullptr ? pdf_keep_font(ctx, font) : nullptr;
  const double saved_size = font_size;
  ctm = multiply(matrix_of(m.a, m.b, m.c, m.d, m.e, m.f), ctm);
  resources.push_back(own != nullptr ? own : resources.back());
  if (own != nullptr) guard_images(own);
  std::string ignored;  // a broken form costs only its own text
  process(ctx, proc, doc, resources.back(), xobject, &ignored);
  resources.pop_back();
  ctm = saved_ctm;
  tm = saved_tm;
  tlm = saved_tlm;
  ctm_stack.resize(std::min(ctm_stack.size(), saved_stack));
  char_space = saved_text.char_space;
  word_space = saved_text.word_space;
  h_scale = saved_text.h_scale;
  set_font(saved_font);
  if (saved_font != nullptr) pdf_drop_font(ctx, saved_font);
  font_size = saved_size;
  --form_depth;
}

// Runs the interpreter over one content stream; its failure is a message, not a jump.
void process(fz_context* ctx, pdf_processor* proc, pdf_document* doc, pdf_obj* res, pdf_obj* contents,
             std::string* error) {
  volatile bool failed = false;
  // With a cookie the interpreter counts a failing operator (an image it cannot load, a broken
  // font) and goes on with the next one; without one, the first such failure ends the page.
  fz_cookie cookie{};
  fz_try(ctx) { pdf_process_contents(ctx, proc, doc, res, contents, &cookie); }
  fz_catch(ctx) { failed = true; }
  if (failed && error != nullptr) *error = fz_caught_message(ctx);
}

// ---- the operators acted on; every other one keeps MuPDF's empty default ------------------------

void op_q(fz_context*, pdf_processor* p) {
  Walker& w = walker_of(p);
  w.ctm_stack.push_back({w.ctm, w.char_space, w.word_space, w.h_scale});
}
void op_Q(fz_context*, pdf_processor* p) {
  Walker& w = walker_of(p);
  if (w.ctm_stack.empty()) return;  // a Q without its q changes nothing
  const GraphicsSave& saved = w.ctm_stack.back();
  w.ctm = saved.ctm;
  w.char_space = saved.char_space;
  w.word_space = saved.word_space;
  w.h_scale = saved.h_scale;
  w.ctm_stack.pop_back();
}
void op_Tc(fz_context*, pdf_processor* p, float space) { walker_of(p).char_space = space; }
void op_Tw(fz_context*, pdf_processor* p, float space) { walker_of(p).word_space = space; }
void op_Tz(fz_context*, pdf_processor* p, float scale) { walker_of(p).h_scale = scale / 100.0; }
void op_cm(fz_context*, pdf_processor* p, float a, float b, float c, float d, float e, float f) {
  Walker& w = walker_of(p);
  w.ctm = multiply(matrix_of(a, b, c, d, e, f), w.ctm);
}
void op_BT(fz_context*, pdf_processor* p) {
  Walker& w = walker_of(p);
  w.tm = w.tlm = Matrix{};
}
void op_Tf(fz_context*, pdf_processor* p, const char*, pdf_font_desc* font, float size) {
  Walker& w = walker_of(p);
  w.set_font(font);
  w.font_size = size;
}
void op_TL(fz_context*, pdf_processor* p, float leading) { walker_of(p).leading = leading; }
void op_Tm(fz_context*, pdf_processor* p, float a, float b, float c, float d, float e, float f) {
  Walker& w = walker_of(p);
  w.tm = w.tlm = matrix_of(a, b, c, d, e, f);
}
void op_Td(fz_context*, pdf_processor* p, float tx, float ty) { walker_of(p).move_line(tx, ty); }
void op_TD(fz_context*, pdf_processor* p, float tx, float ty) {
  Walker& w = walker_of(p);
  w.leading = -static_cast<double>(ty);
  w.move_line(tx, ty);
}
void op_Tstar(fz_context*, pdf_processor* p) {
  Walker& w = walker_of(p);
  w.move_line(0, -w.leading);
}
void op_TJ(fz_context*, pdf_processor* p, pdf_obj* array) { walker_of(p).show(array, nullptr, 0); }
void op_Tj(fz_context*, pdf_processor* p, char* str, size_t len) { walker_of(p).show(nullptr, str, len); }
void op_squote(fz_context*, pdf_processor* p, char* str, size_t len) {
  Walker& w = walker_of(p);
  w.move_line(0, -w.leading);
  w.show(nullptr, str, len);
}
void op_dquote(fz_context*, pdf_processor* p, float aw, float ac, char* str, size_t len) {
  Walker& w = walker_of(p);
  w.word_space = aw;
  w.char_space = ac;
  w.move_line(0, -w.leading);
  w.show(nullptr, str, len);
}
void op_Do_image(fz_context*, pdf_processor* p, const char* name, fz_image* image) {
  walker_of(p).image(name, image);
}
void op_Do_form(fz_context*, pdf_processor* p, const char*, pdf_obj* form, pdf_obj*) {
  walker_of(p).form(form);
}

// ---- writing a page -----------------------------------------------------------------------------

double sort_key(double v) { return std::isnan(v) ? 0.0 : v; }

void append_line(std::string& out, std::string_view line) {
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(line);
  out.push_back('\n');
}

bool ends_with_space(std::string_view text) {
  return !text.empty() && trim_unicode(text.substr(text.size() - 1)).empty();
}
bool starts_with_space(std::string_view text) {
  return !text.empty() && trim_unicode(text.substr(0, 1)).empty();
}

void write_page(std::vector<PageItem>& items, std::string& out) {
  std::ranges::stable_sort(items, [](const PageItem& l, const PageItem& r) {
    const double ly = sort_key(l.y), ry = sort_key(r.y), lx = sort_key(l.x), rx = sort_key(r.x);
    if (ly != ry) return ly > ry;
    if (lx != rx) return lx < rx;
    return l.seq < r.seq;
  });
  for (std::size_t i = 0; i < items.size();) {
    if (items[i].image) {
      const std::string_view text = trim_unicode(items[i].text);
      if (!text.empty()) append_line(out, text);
      ++i;
      continue;
    }
    // A line: the text items within 3 units of the first one's baseline, up to the next picture.
    std::size_t end = i + 1;
    while (end < items.size() && !items[end].image &&
           std::abs(sort_key(items[end].y) - sort_key(items[i].y)) <= 3.0)
      ++end;
    std::vector<PageItem*> line;
    for (std::size_t k = i; k < end; ++k) line.push_back(&items[k]);
    std::ranges::stable_sort(line, [](const PageItem* l, const PageItem* r) {
      const double lx = sort_key(l->x), rx = sort_key(r->x);
      if (lx != rx) return lx < rx;
      return l->seq < r->seq;
    });
    std::string joined;
    for (std::size_t k = 0; k < line.size(); ++k) {
      if (k > 0) {
        // Writers place words by position, not with space glyphs; a gap wider than a third of the
        // font size is a word gap, or the two words would read as one.
        const PageItem& prev = *line[k - 1];
        const double gap = line[k]->x - prev.end_x;
        const double size = std::max(prev.font_size, line[k]->font_size);
        if (size > 0 && gap > size / 3.0 && !ends_with_space(joined) && !starts_with_space(line[k]->text))
          joined.push_back(' ');
        // A TJ array ends in a space, but a typesetter that kerns a pair ("v" after "ati") shows
        // the rest of the word as the next string, right where the array ends: no gap, no space
        // ("administrative", not "administrati ve"). A word gap, even a justified line's
        // narrowest, is wider than a tenth of the font size.
        if (prev.array_space && size > 0 && std::abs(gap) <= size / 10.0 && joined.ends_with(' '))
          joined.pop_back();
      }
      joined += line[k]->text;
    }
    const std::string_view text = trim_unicode(joined);
    if (!text.empty()) append_line(out, text);
    i = end;
  }
}

pdf_processor* new_walker_processor(fz_context* ctx, Walker* walker) {
  ProcessorHead* volatile allocated = nullptr;
  fz_try(ctx) { allocated = static_cast<ProcessorHead*>(pdf_new_processor(ctx, sizeof(ProcessorHead))); }
  fz_catch(ctx) { return nullptr; }
  ProcessorHead* head = allocated;
  head->walker = walker;
  pdf_processor* p = &head->super;
  p->op_q = op_q;
  p->op_Q = op_Q;
  p->op_cm = op_cm;
  p->op_BT = op_BT;
  p->op_Tf = op_Tf;
  p->op_TL = op_TL;
  p->op_Tc = op_Tc;
  p->op_Tw = op_Tw;
  p->op_Tz = op_Tz;
  p->op_Tm = op_Tm;
  p->op_Td = op_Td;
  p->op_TD = op_TD;
  p->op_Tstar = op_Tstar;
  p->op_TJ = op_TJ;
  p->op_Tj = op_Tj;
  p->op_squote = op_squote;
  p->op_dquote = op_dquote;
  // Without an engine the interpreter is not even asked to load pictures: that costs time, and a
  // picture format that MuPDF decodes on load (JPEG 2000) can fail and end the page's walk.
  if (walker->recognize != nullptr && *walker->recognize) p->op_Do_image = op_Do_image;
  p->op_Do_form = op_Do_form;
  return p;
}

// The page's resources and contents, or false with MuPDF's message.
bool lookup_page(fz_context* ctx, pdf_document* doc, int index, pdf_obj** resources, pdf_obj** contents,
                 std::string& error) {
  volatile bool ok = true;
  fz_try(ctx) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, index);
    *resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
    *contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
  }
  fz_catch(ctx) { ok = false; }
  if (!ok) error = fz_caught_message(ctx);
  return ok;
}

// Runs the walk over page `index` (from 0); false with `error` when its content cannot be read.
bool walk_page(Walker& walker, int index, std::string& error) {
  pdf_obj* resources = nullptr;
  pdf_obj* contents = nullptr;
  error.clear();
  if (!lookup_page(walker.ctx, walker.doc, index, &resources, &contents, error)) return false;
  walker.reset_page(index + 1, resources);
  walker.guard_images(resources);
  process(walker.ctx, walker.proc, walker.doc, resources, contents, &error);
  return error.empty();
}

// The page count, or -1 with MuPDF's message.
int count_pages(fz_context* ctx, pdf_document* doc, std::string& error) {
  volatile int pages = -1;
  fz_try(ctx) { pages = pdf_count_pages(ctx, doc); }
  fz_catch(ctx) { pages = -1; }
  if (pages < 0) error = fz_caught_message(ctx);
  return pages;
}

struct DocumentCloser {
  fz_context* ctx;
  pdf_document* doc;
  ~DocumentCloser() { pdf_drop_document(ctx, doc); }
};

}  // namespace

std::expected<std::string, Error> extract_pdf_page_text(std::string_view path) {
  fz_context* ctx = thread_context();
  if (ctx == nullptr) return std::unexpected(Error{"cannot start the PDF reader"});
  const std::string path_z(path);
  std::string error;
  pdf_document* doc = open_pdf(ctx, path_z.c_str(), error);
  if (doc == nullptr) return std::unexpected(Error{error});
  const DocumentCloser closer{ctx, doc};
  const int pages = count_pages(ctx, doc, error);
  if (pages < 0) return std::unexpected(Error{error});
  std::string out;
  for (int i = 0; i < pages && out.size() <= kMaxTextBytes; ++i) {
    // A page that cannot be read is left out; the others stay.
    if (page_text(ctx, doc, i, out)) out.push_back('\n');
  }
  join_hyphenated_line_ends(out);
  return out;
}

std::expected<std::string, Error> extract_pdf_text(std::string_view path,
                                                   const PictureRecognizer& recognize) {
  fz_context* ctx = thread_context();
  if (ctx == nullptr) return std::unexpected(Error{"cannot start the PDF reader"});
  const std::string path_z(path);
  std::string error;
  pdf_document* doc = open_pdf(ctx, path_z.c_str(), error);
  if (doc == nullptr) return std::unexpected(Error{error});
  const DocumentCloser closer{ctx, doc};
  const int pages = count_pages(ctx, doc, error);
  if (pages < 0) return std::unexpected(Error{error});
  if (base::log_enabled(base::LogLevel::debug))
    base::log(base::LogLevel::debug, "extract", fmt::format(fmt::runtime(msg::kPdfOcrStart), path, pages));

  EmbeddedOcrRecord record;
  Walker walker{};
  walker.ctx = ctx;
  walker.doc = doc;
  walker.recognize = &recognize;
  walker.record = &record;
  walker.proc = new_walker_processor(ctx, &walker);
  if (walker.proc == nullptr) return std::unexpected(Error{"cannot start the PDF interpreter"});
  std::string out;
  for (int i = 0; i < pages && out.size() <= kMaxTextBytes; ++i) {
    const std::size_t before = out.size();
    if (walk_page(walker, i, error)) {
      write_page(walker.items, out);
    } else {
      base::log(base::LogLevel::warning, "extract",
                fmt::format(fmt::runtime(msg::kPageWalkFailed), i + 1, error));
    }
    // Nothing of the page's own: its text may sit where the walk does not look (a Type 3 font,
    // an annotation); the reader's extraction has the last word.
    if (out.size() == before || trim_unicode(std::string_view(out).substr(before)).empty()) {
      out.resize(before);
      page_text(ctx, doc, i, out);
    }
    if (out.empty() || out.back() != '\n') out.push_back('\n');
  }
  walker.set_font(nullptr);
  pdf_drop_processor(ctx, walker.proc);
  fz_drop_image(ctx, walker.undecodable);
  if (base::log_enabled(base::LogLevel::debug))
    base::log(base::LogLevel::debug, "extract",
              fmt::format(fmt::runtime(msg::kPdfOcrFinish), path, pages, record.summary(), out.size()));
  join_hyphenated_line_ends(out);
  cut_utf8(out, kMaxTextBytes);
  return out;
}

}  // namespace vandrelle::extract
