// OcrEngine over the recognition library: its layout analysis finds the text lines, its LSTM
// reader reads each straightened line. Library headers stay in this file.

#include "core/ocr/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/publictypes.h>

#include "base/utf8.hpp"
#include "core/ocr/messages.hpp"

namespace vandrelle::ocr {
namespace {

// The language data of the engines being built, for the library's file reader below. The library
// asks its reader for "<data folder>/<language>.traineddata"; the reader answers from memory by the
// file name alone, so no language file is ever opened, wherever the library thinks its folder is.
// The reader is a plain function pointer without a context argument, so the data it serves sit in a
// registry by language name; engines built at the same time each register their languages and read
// them back by name (a later registration of one name replaces the earlier bytes).
std::mutex g_languages_mutex;
std::vector<LanguageData> g_languages;  // GUARDED_BY(g_languages_mutex)

void register_languages(std::span<const LanguageData> languages) {
  std::lock_guard lock(g_languages_mutex);
  for (const LanguageData& language : languages) {
    auto same = std::find_if(g_languages.begin(), g_languages.end(),
                             [&](const LanguageData& known) { return known.name == language.name; });
    if (same != g_languages.end())
      *same = language;
    else
      g_languages.push_back(language);
  }
}

bool read_language_from_memory(const char* filename, std::vector<char>* data) {
  const std::string_view name(filename);
  const std::string_view base = name.substr(name.find_last_of('/') + 1);
  std::lock_guard lock(g_languages_mutex);
  for (const LanguageData& language : g_languages) {
    if (base == std::string(language.name) + ".traineddata") {
      data->assign(reinterpret_cast<const char*>(language.bytes.data()),
                   reinterpret_cast<const char*>(language.bytes.data()) + language.bytes.size());
      return true;
    }
  }
  return false;
}

// The resolution the library assumes for our pictures. Without one it guesses (and says so on
// standard error); 70 dpi is its own fallback, so the layout analysis behaves as with no hint.
constexpr int kAssumedDpi = 70;

// Chinese is written without spaces, but the Latin reader, which leads, ends a word wherever its
// own model would and the result carries a space between ideographs ("季度 报告"). A space with an
// ideograph or CJK punctuation on both sides is dropped, so a phrase search finds the line.
bool cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

std::string join_cjk(const std::string& text) {
  std::u32string chars;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t len = std::max<std::size_t>(1, base::utf8_sequence_length(lead));
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len && at + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    chars.push_back(c);
    at += len;
  }
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U' ' && i > 0 && i + 1 < chars.size() && cjk(chars[i - 1]) && cjk(chars[i + 1])) continue;
    base::append_utf8(out, chars[i]);
  }
  return out;
}

std::string trim_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The strip inside a white frame. The line reader finds the text's top and bottom from the white
// around it; a strip cut tight to a detected line (as most are) loses glyphs at its edges, and
// Chinese lines are read as Latin digits.
RgbImage with_white_border(const RgbImage& strip, std::uint32_t border) {
  RgbImage out;
  out.width = strip.width + 2 * border;
  out.height = strip.height + 2 * border;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 3, 255);
  for (std::uint32_t y = 0; y < strip.height; ++y)
    std::memcpy(&out.pixels[((static_cast<std::size_t>(y) + border) * out.width + border) * 3],
                strip.at(0, y), static_cast<std::size_t>(strip.width) * 3);
  return out;
}

// The recognition library runs parts of its line reader on OpenMP threads (four, fixed). The pool
// gets its parallelism from many engines instead, and OpenMP's waiting threads spin: sixteen engines
// with four spinning helpers each bring a loaded machine to a crawl (ten times slower and worse).
// With one thread per engine (the default of VANDRELLE_OCR_ENGINE_THREADS) no parallel region may
// open on a thread that runs an engine. The limit is a per-thread setting of the OpenMP runtime, so
// it is set on each calling thread before its first run. Looked up at run time, because the library
// may be built without OpenMP; no other module of the program uses OpenMP.
void limit_library_threads(std::uint32_t threads) {
  if (threads > 1) return;
  thread_local bool limited = false;
  if (limited) return;
  limited = true;
  using SetLevels = void (*)(int);
  static const auto set = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set != nullptr) set(0);
}

}  // namespace

struct OcrEngine::Rep {
  OcrEngineConfig config;
  tesseract::TessBaseAPI api;

  std::vector<TextBox> detect(const RgbImage& image);
  std::expected<std::vector<LineText>, OcrError> recognize(const RgbImage& image,
                                                           const std::vector<TextBox>& boxes);
};

std::string_view backend_name(std::uint8_t backend) {
  static constexpr std::string_view kNames[] = {"cpu",    "metal", "opencl", "opengl",
                                                "vulkan", "cuda",  "coreml"};
  return backend < std::size(kNames) ? kNames[backend] : std::string_view("unknown");
}

std::expected<OcrEngine, OcrError> OcrEngine::from_bytes(std::span<const LanguageData> languages,
                                                         const OcrEngineConfig& config) {
  if (languages.empty()) return std::unexpected(OcrError::charset("Charset too small"));
  for (const LanguageData& language : languages)
    if (language.bytes.empty())
      return std::unexpected(
          OcrError::inference(InferenceError::invalid_parameter(std::string(msg::kModelDataEmpty))));
  // Only the CPU runs the models in this build; every other backend is refused by name.
  if (config.session_backend != 0)
    return std::unexpected(OcrError::inference(
        InferenceError::backend_unavailable(std::string(backend_name(config.session_backend)))));
  auto rep = std::make_unique<Rep>();
  rep->config = config;
  std::string names;
  for (const LanguageData& language : languages)
    names += (names.empty() ? "" : "+") + std::string(language.name);
  // The library's own messages go nowhere: it would print them on standard error.
  const std::vector<std::string> vars{"debug_file"};
  const std::vector<std::string> values{"/dev/null"};
  register_languages(languages);
  const int status =
      rep->api.Init(nullptr, 0, names.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &vars, &values,
                    /*set_only_non_debug_params=*/false, read_language_from_memory);
  if (status != 0)
    return std::unexpected(
        OcrError::inference(InferenceError::model_load(std::string(msg::kEngineCreationFailed))));
  return OcrEngine(std::move(rep));
}

OcrEngine::OcrEngine(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;
OcrEngine::~OcrEngine() = default;

const OcrEngineConfig& OcrEngine::config() const { return rep_->config; }

std::vector<TextBox> OcrEngine::Rep::detect(const RgbImage& image) {
  const RgbImage scaled = shrink_for_detection(image, config.det.max_side_len);
  std::vector<TextBox> boxes;
  if (scaled.width == 0 || scaled.height == 0) return boxes;
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(scaled.pixels.data(), static_cast<int>(scaled.width), static_cast<int>(scaled.height), 3,
               static_cast<int>(scaled.width * 3));
  api.SetSourceResolution(kAssumedDpi);
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return boxes;
  const float sx = static_cast<float>(image.width) / static_cast<float>(scaled.width);
  const float sy = static_cast<float>(image.height) / static_cast<float>(scaled.height);
  const float max_x = static_cast<float>(image.width - 1), max_y = static_cast<float>(image.height - 1);
  do {
    if (!PTIsTextType(it->BlockType())) continue;
    int l = 0, t = 0, r = 0, b = 0;
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
    // Lines smaller than the smallest box worth reading, in cells of the shrunk picture.
    if (static_cast<float>(config.det.min_box_area) > static_cast<float>(r - l) * static_cast<float>(b - t))
      continue;
    std::array<Point, 4> corners{Point{float(l), float(t)}, Point{float(r), float(t)},
                                 Point{float(r), float(b)}, Point{float(l), float(b)}};
    for (Point& p : corners) {
      p.x = std::clamp(p.x * sx, 0.0F, max_x);
      p.y = std::clamp(p.y * sy, 0.0F, max_y);
    }
    TextBox box;
    box.quad = order_quad_corners(corners);
    box.has_quad = true;
    const float min_x = std::min({corners[0].x, corners[1].x, corners[2].x, corners[3].x});
    const float min_y = std::min({corners[0].y, corners[1].y, corners[2].y, corners[3].y});
    const float hi_x = std::max({corners[0].x, corners[1].x, corners[2].x, corners[3].x});
    const float hi_y = std::max({corners[0].y, corners[1].y, corners[2].y, corners[3].y});
    const auto x0 = static_cast<std::uint32_t>(std::floor(min_x));
    const auto y0 = static_cast<std::uint32_t>(std::floor(min_y));
    const auto x1 = static_cast<std::uint32_t>(std::min(std::ceil(hi_x), static_cast<float>(image.width)));
    const auto y1 = static_cast<std::uint32_t>(std::min(std::ceil(hi_y), static_cast<float>(image.height)));
    if (x1 <= x0 || y1 <= y0) continue;
    box.left = static_cast<std::int32_t>(x0);
    box.top = static_cast<std::int32_t>(y0);
    box.width = x1 - x0;
    box.height = y1 - y0;
    box.score = 1.0F;
    boxes.push_back(box);
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return boxes;
}

std::expected<std::vector<LineText>, OcrError> OcrEngine::Rep::recognize(const RgbImage& image,
                                                                         const std::vector<TextBox>& boxes) {
  std::vector<LineText> texts;
  texts.reserve(boxes.size());
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  for (const TextBox& box : boxes) {
    auto strip = render_region(image, box, config.rec.target_height);
    if (!strip) {
      if (strip.error().kind != OcrError::Kind::preprocess) return std::unexpected(strip.error());
      // A region one pixel wide or high cannot be straightened; it holds no readable text, so it
      // gives none instead of failing the whole picture.
      texts.push_back({});
      continue;
    }
    const RgbImage framed = with_white_border(*strip, config.rec.target_height / 3);
    api.SetImage(framed.pixels.data(), static_cast<int>(framed.width), static_cast<int>(framed.height), 3,
                 static_cast<int>(framed.width * 3));
    api.SetSourceResolution(kAssumedDpi);
    if (api.Recognize(nullptr) != 0)
      return std::unexpected(
          OcrError::inference(InferenceError::runtime(std::string(msg::kDynamicInferenceFailed))));
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    LineText line;
    if (text && base::is_valid_utf8(text.get())) line.text = join_cjk(trim_newlines(text.get()));
    line.confidence = static_cast<float>(api.MeanTextConf()) / 100.0F;
    texts.push_back(std::move(line));
  }
  api.Clear();
  return texts;
}

std::expected<std::vector<OcrResult>, OcrError> OcrEngine::ocr(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return std::vector<OcrResult>{};
  limit_library_threads(rep_->config.session_threads);
  std::vector<TextBox> boxes = rep_->detect(image);
  if (boxes.empty()) {
    rep_->api.Clear();
    return std::vector<OcrResult>{};
  }
  for (TextBox& box : boxes) box = pad_text_box(box, rep_->config.det.box_padding, image.width, image.height);
  auto texts = rep_->recognize(image, boxes);
  if (!texts) {
    rep_->api.Clear();
    return std::unexpected(texts.error());
  }
  return assemble_results(boxes, *texts, rep_->config.min_confidence);
}

}  // namespace vandrelle::ocr
