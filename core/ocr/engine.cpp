// OcrEngine over the recognition library: its layout analysis finds the text lines, its LSTM
// reader reads each straightened line. Library headers stay in this file.

#include "core/ocr/engine.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/publictypes.h>

#include "base/utf8.hpp"
#include "core/ocr/messages.hpp"
#include "core/ocr/straighten.hpp"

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

// The strip inside a white frame. Strips are grey: the line reader reads grey levels only, and a
// colour strip costs it a conversion and three channels to threshold. The line reader finds the text's top
// and bottom from the white around it; a strip cut tight to a detected line (as most are) loses glyphs at its
// edges, and Chinese lines are read as Latin digits.
GreyImage with_white_border(const GreyImage& strip, std::uint32_t border) {
  GreyImage out;
  out.width = strip.width + 2 * border;
  out.height = strip.height + 2 * border;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 255);
  for (std::uint32_t y = 0; y < strip.height; ++y)
    std::memcpy(&out.pixels[(static_cast<std::size_t>(y) + border) * out.width + border],
                &strip.pixels[static_cast<std::size_t>(y) * strip.width], strip.width);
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

// The side the page is shrunk to for finding its angle and which way up it reads: print stays a
// dozen pixels high on an A4 page at 300 dpi.
constexpr std::uint32_t kAnalysisSide = 2600;
// Below this sharpness of its best angle a picture has no lines to level (a photo, a logo).
constexpr double kMinSkewStrength = 1.5;
// Tilts smaller than this the reader copes with; turning the picture would only cost time.
constexpr double kMinTiltDegrees = 0.5;
// The reader sizes every line itself: a line is read at its own height, only small print is
// enlarged (to this) and tall print shrunk (to the target height). Resampling a line by a little
// blurs the marks that tell letters apart (ñ read as ň, ą as a): measured on accented test pages
// of 14 to 48 px print, this reads 97.7 % of the words, strips of 48 px for every line 93.8 %.
constexpr std::uint32_t kMinStripHeight = 32;

std::uint32_t strip_height(const TextBox& box, std::uint32_t target_height) {
  const auto& q = box.quad;
  const float own = box.has_quad ? std::max(std::hypot(q[0].x - q[3].x, q[0].y - q[3].y),
                                            std::hypot(q[1].x - q[2].x, q[1].y - q[2].y))
                                 : static_cast<float>(box.height);
  const std::uint32_t low = std::min(kMinStripHeight, target_height);
  if (!(own > 0)) return target_height;
  return static_cast<std::uint32_t>(
      std::clamp<float>(std::round(own), static_cast<float>(low), static_cast<float>(target_height)));
}

// A word the leading language reads this surely needs no second reading; a word of another script
// that it tries to read comes out below (Chinese read as Latin letters), as do some of its own.
constexpr float kSureWord = 0.75F;
// How far a glyph advances, over the height of its strip's line: doubtful Latin words on the test
// pages measured 0.44 to 0.68 (their letters, accents and all), Chinese read as Latin letters 0.85
// to 1.13. Only a doubtful run as wide as that is read again: a Latin word reads no better with
// Chinese second-guessing it, and the Chinese reader is the dearest part of a reading.
constexpr double kWideGlyph = 0.75;

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
// How much a reading holds: its characters, each counted by its line's confidence.
double sure_text(const std::vector<OcrResult>& results) {
  double sum = 0;
  for (const OcrResult& r : results) sum += r.confidence * static_cast<double>(code_points(r.text));
  return sum;
}

// The height of print the orientation detector reads best, in pixels: at half of it, it took a
// page turned a quarter for one turned three quarters.
constexpr double kOrientationLine = 24;
// Smaller print is enlarged to at least this line height (as find_skew measures it) for the
// detector: on pages printed at 200 dpi (13) it was sure (confidence 22 to 31), at 100 dpi (6 to 7)
// unsure or wrong. Enlarged, it more often answers right, if seldom surely.
constexpr double kOrientationMinLine = 12;
constexpr std::uint32_t kMaxOrientationEnlargement = 4;
// The orientation detector's margin for a turn, as the recognition command's own automatic
// rotation asks.
constexpr float kMinOrientationConfidence = 7.0F;

double normalized_degrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  if (degrees <= -180) degrees += 360;
  if (degrees > 180) degrees -= 360;
  return degrees;
}

// A box found on the levelled picture, in the picture's own pixels, its corners still in the
// order of the line (where it starts, where it ends), so that its strip is cut from the picture
// itself: one resampling, not two, keeps the marks that tell letters apart.
void to_picture(TextBox& box, const Affine& to_source) {
  std::array<Point, 4> corners =
      box.has_quad ? box.quad
                   : std::array<Point, 4>{Point{float(box.left), float(box.top)},
                                          Point{float(box.left + box.width), float(box.top)},
                                          Point{float(box.left + box.width), float(box.top + box.height)},
                                          Point{float(box.left), float(box.top + box.height)}};
  for (Point& p : corners) p = to_source.apply(p);
  box.quad = corners;
  box.has_quad = true;
}

// A result's box as the callers take it: corners inside the picture in the order top-left,
// top-right, bottom-right, bottom-left, and the rectangle around them.
void report_box(TextBox& box, std::uint32_t width, std::uint32_t height) {
  const float max_x = static_cast<float>(width - 1), max_y = static_cast<float>(height - 1);
  std::array<Point, 4> corners = box.quad;
  for (Point& p : corners) {
    p.x = std::clamp(p.x, 0.0F, max_x);
    p.y = std::clamp(p.y, 0.0F, max_y);
  }
  box.quad = order_quad_corners(corners);
  float lo_x = max_x, lo_y = max_y, hi_x = 0, hi_y = 0;
  for (const Point& p : corners) {
    lo_x = std::min(lo_x, p.x);
    lo_y = std::min(lo_y, p.y);
    hi_x = std::max(hi_x, p.x);
    hi_y = std::max(hi_y, p.y);
  }
  box.left = static_cast<std::int32_t>(std::floor(lo_x));
  box.top = static_cast<std::int32_t>(std::floor(lo_y));
  box.width = static_cast<std::uint32_t>(std::max(1.0F, std::ceil(hi_x) - std::floor(lo_x)));
  box.height = static_cast<std::uint32_t>(std::max(1.0F, std::ceil(hi_y) - std::floor(lo_y)));
}

// The orientation detectors, shared by every engine of the process. A detector holds 32 MB of
// classifier data and answers in a tenth of the time a page takes to read, so a few serve any
// number of engines; they are built when engines first want them, at most kMaxDetectors.
constexpr std::size_t kMaxDetectors = 4;

class OrientationDetectors {
 public:
  // The detected clockwise turn of a grey picture and its confidence; none when no detector could
  // be built or the detector found too little to judge.
  std::optional<std::pair<int, float>> detect(const GreyImage& grey) {
    std::unique_ptr<tesseract::TessBaseAPI> detector = take();
    if (!detector) return std::nullopt;
    detector->SetImage(grey.pixels.data(), static_cast<int>(grey.width), static_cast<int>(grey.height), 1,
                       static_cast<int>(grey.width));
    detector->SetSourceResolution(kAssumedDpi);
    int degrees = 0;
    float confidence = 0, script_confidence = 0;
    const char* script = nullptr;
    const bool found = detector->DetectOrientationScript(&degrees, &confidence, &script, &script_confidence);
    detector->Clear();
    give_back(std::move(detector));
    if (!found) return std::nullopt;
    return std::pair{degrees, confidence};
  }

 private:
  std::unique_ptr<tesseract::TessBaseAPI> take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        auto detector = std::move(idle_.back());
        idle_.pop_back();
        return detector;
      }
      if (broken_) return nullptr;
      if (built_ < kMaxDetectors) break;
      returned_.wait(lock);
    }
    ++built_;
    lock.unlock();
    // The orientation data is read by the library's older classifier, not by its line reader.
    auto detector = std::make_unique<tesseract::TessBaseAPI>();
    const std::vector<std::string> vars{"debug_file"}, values{"/dev/null"};
    if (detector->Init(nullptr, 0, std::string(kOrientationData).c_str(), tesseract::OEM_TESSERACT_ONLY,
                       nullptr, 0, &vars, &values, false, read_language_from_memory) != 0) {
      lock.lock();
      broken_ = true;  // the data is what it is: no later build would do better
      --built_;
      returned_.notify_all();
      return nullptr;
    }
    detector->SetPageSegMode(tesseract::PSM_OSD_ONLY);
    return detector;
  }

  void give_back(std::unique_ptr<tesseract::TessBaseAPI> detector) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(detector));
    returned_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle_;  // GUARDED_BY(mutex_)
  std::size_t built_ = 0;                                      // GUARDED_BY(mutex_)
  bool broken_ = false;                                        // GUARDED_BY(mutex_)
};

OrientationDetectors& orientation_detectors() {
  static OrientationDetectors detectors;
  return detectors;
}

}  // namespace

struct OcrEngine::Rep {
  OcrEngineConfig config;
  tesseract::TessBaseAPI api;
  // The leading language alone, when the engine reads several: most lines are in it, and it reads
  // them surer and sooner without the others second-guessing every doubtful letter. `api` then
  // holds the other languages, for the second readings.
  std::unique_ptr<tesseract::TessBaseAPI> lead;
  bool has_orientation = false;  // the orientation data was given: the shared detectors read it

  // How a picture of a page lies: the grey picture its angle was found on, the lines' angle, and
  // the clockwise turn (degrees) that brings it level (upright too, once the detector was asked).
  struct Level {
    GreyImage grey;
    Skew skew;
    bool lined = false;  // it has lines of text to level
    double angle = 0;
    bool asked = false;  // the orientation detector has been asked
    bool sure = false;   // and it answered at its margin for a turn (a turn of 0 included)
  };
  Level level_of(const GreyImage& grey);
  // The further clockwise turn (0, 90, 180, 270) the orientation detector sees on the level page,
  // 0 when it is not sure (level.sure false) or was asked before.
  double upright_turn(Level& level);
  // Finds and reads the lines of `image` turned by -angle.
  std::expected<std::vector<OcrResult>, OcrError> read_at(const RgbImage& image, const GreyImage& grey,
                                                          double angle);
  std::vector<TextBox> detect(const GreyImage& image);
  std::expected<std::vector<LineText>, OcrError> recognize(const GreyImage& image,
                                                           const std::vector<TextBox>& boxes);
  // A word read on a strip: its text, confidence (0 to 1) and where it runs across the strip.
  struct Word {
    std::string text;
    float confidence = 0;
    int left = 0;
    int right = 0;
  };
  std::expected<std::vector<Word>, OcrError> read_words(tesseract::TessBaseAPI& reader,
                                                        const GreyImage& strip);
  // Reads the runs of words below kSureWord whose glyphs are wide again with every language;
  // `line_height` is the height of the strip's line (without its white frame).
  std::expected<void, OcrError> reread_doubtful(const GreyImage& strip, std::uint32_t line_height,
                                                std::vector<Word>& words);
  LineText line_of(const std::vector<Word>& words) const;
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
  std::vector<std::string> names;
  bool orientation = false;
  for (const LanguageData& language : languages) {
    if (language.name == kOrientationData)
      orientation = true;
    else
      names.emplace_back(language.name);
  }
  if (names.empty()) return std::unexpected(OcrError::charset("Charset too small"));
  const auto joined = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < names.size(); ++i) out += (out.empty() ? "" : "+") + names[i];
    return out;
  };
  // With the leading language read alone first, the second reading is the other languages': the
  // leading one has had its say.
  const bool lead_alone = config.lead_alone && names.size() > 1;
  // The library's own messages go nowhere: it would print them on standard error.
  const std::vector<std::string> vars{"debug_file"};
  const std::vector<std::string> values{"/dev/null"};
  register_languages(languages);
  const auto init = [&](tesseract::TessBaseAPI& api, const std::string& language_names) {
    return api.Init(nullptr, 0, language_names.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &vars, &values,
                    /*set_only_non_debug_params=*/false, read_language_from_memory) == 0;
  };
  const auto failed = [] {
    return std::unexpected(
        OcrError::inference(InferenceError::model_load(std::string(msg::kEngineCreationFailed))));
  };
  if (!init(rep->api, joined(lead_alone ? 1 : 0))) return failed();
  if (lead_alone) {
    rep->lead = std::make_unique<tesseract::TessBaseAPI>();
    if (!init(*rep->lead, names.front())) return failed();
  }
  rep->has_orientation = orientation && config.straighten;
  return OcrEngine(std::move(rep));
}

OcrEngine::OcrEngine(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;
OcrEngine::~OcrEngine() = default;

const OcrEngineConfig& OcrEngine::config() const { return rep_->config; }

std::vector<TextBox> OcrEngine::Rep::detect(const GreyImage& image) {
  // The layout analysis reads grey levels only: shrinking one channel instead of three costs a third.
  const GreyImage scaled = shrink_for_detection(image, config.det.max_side_len);
  std::vector<TextBox> boxes;
  if (scaled.width == 0 || scaled.height == 0) return boxes;
  // The leading language's settings find the lines, as they would in a reading of the page.
  tesseract::TessBaseAPI& layout = lead ? *lead : api;
  layout.SetPageSegMode(tesseract::PSM_AUTO);
  layout.SetImage(scaled.pixels.data(), static_cast<int>(scaled.width), static_cast<int>(scaled.height), 1,
                  static_cast<int>(scaled.width));
  layout.SetSourceResolution(kAssumedDpi);
  std::unique_ptr<tesseract::PageIterator> it(layout.AnalyseLayout());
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

std::expected<std::vector<LineText>, OcrError> OcrEngine::Rep::recognize(const GreyImage& image,
                                                                         const std::vector<TextBox>& boxes) {
  std::vector<LineText> texts;
  texts.reserve(boxes.size());
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  if (lead) lead->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  for (const TextBox& box : boxes) {
    auto strip = render_region(image, box, strip_height(box, config.rec.target_height));
    if (!strip) {
      if (strip.error().kind != OcrError::Kind::preprocess) return std::unexpected(strip.error());
      // A region one pixel wide or high cannot be straightened; it holds no readable text, so it
      // gives none instead of failing the whole picture.
      texts.push_back({});
      continue;
    }
    const GreyImage framed = with_white_border(*strip, config.rec.target_height / 3);
    auto words = read_words(lead ? *lead : api, framed);
    if (!words) return std::unexpected(words.error());
    if (lead && !config.reread_doubtful_words) {
      // A screen: only a line the leading language cannot read at all is read again by the others,
      // so that a glyph of its own script (a "+" icon) is not taken for a word of another ("十").
      if (line_of(*words).confidence < config.min_confidence) {
        auto all = read_words(api, framed);
        if (!all) return std::unexpected(all.error());
        if (line_of(*all).confidence > line_of(*words).confidence) words = std::move(all);
      }
    } else if (lead) {
      // A word the leading language doubts (a word of another script comes out as a doubtful one
      // of its own) is read again with every language, in a cut of the strip around it and the
      // doubtful words next to it, and the surer reading is kept.
      if (auto checked = reread_doubtful(framed, strip->height, *words); !checked)
        return std::unexpected(checked.error());
    }
    texts.push_back(line_of(*words));
  }
  api.Clear();
  if (lead) lead->Clear();
  return texts;
}

std::expected<std::vector<OcrEngine::Rep::Word>, OcrError> OcrEngine::Rep::read_words(
    tesseract::TessBaseAPI& reader, const GreyImage& strip) {
  reader.SetImage(strip.pixels.data(), static_cast<int>(strip.width), static_cast<int>(strip.height), 1,
                  static_cast<int>(strip.width));
  reader.SetSourceResolution(kAssumedDpi);
  if (reader.Recognize(nullptr) != 0)
    return std::unexpected(
        OcrError::inference(InferenceError::runtime(std::string(msg::kDynamicInferenceFailed))));
  std::vector<Word> words;
  std::unique_ptr<tesseract::ResultIterator> it(reader.GetIterator());
  if (!it || it->Empty(tesseract::RIL_WORD)) return words;
  do {
    std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
    if (!text || !base::is_valid_utf8(text.get()) || text[0] == '\0') continue;
    Word word;
    word.text = text.get();
    word.confidence = it->Confidence(tesseract::RIL_WORD) / 100.0F;
    int top = 0, bottom = 0;
    it->BoundingBox(tesseract::RIL_WORD, &word.left, &top, &word.right, &bottom);
    words.push_back(std::move(word));
  } while (it->Next(tesseract::RIL_WORD));
  return words;
}

std::expected<void, OcrError> OcrEngine::Rep::reread_doubtful(const GreyImage& strip,
                                                              std::uint32_t line_height,
                                                              std::vector<Word>& words) {
  const int margin = static_cast<int>(strip.height / 4);
  for (std::size_t i = 0; i < words.size();) {
    if (words[i].confidence >= kSureWord) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < words.size() && words[end].confidence < kSureWord) ++end;
    // Only a run whose glyphs are as wide as ideographs is worth a second reading: a doubtful Latin
    // word (an accent read as another) reads no better with Chinese second-guessing it.
    std::size_t letters = 0;
    for (std::size_t k = i; k < end; ++k) letters += code_points(words[k].text);
    const double advance =
        static_cast<double>(words[end - 1].right - words[i].left) / std::max<std::size_t>(letters, 1);
    if (advance < kWideGlyph * line_height) {
      i = end;
      continue;
    }
    // The cut: from the end of the sure word before to the start of the sure word after.
    const int from = std::max(0, i > 0 ? words[i - 1].right : words[i].left - margin);
    const int to = std::min(static_cast<int>(strip.width),
                            end < words.size() ? words[end].left : words[end - 1].right + margin);
    if (to - from >= 2) {
      GreyImage cut;
      cut.width = static_cast<std::uint32_t>(to - from);
      cut.height = strip.height;
      cut.pixels.resize(static_cast<std::size_t>(cut.width) * cut.height);
      for (std::uint32_t y = 0; y < cut.height; ++y)
        std::memcpy(&cut.pixels[static_cast<std::size_t>(y) * cut.width],
                    &strip.pixels[static_cast<std::size_t>(y) * strip.width + static_cast<std::size_t>(from)],
                    cut.width);
      auto again = read_words(api, with_white_border(cut, static_cast<std::uint32_t>(margin)));
      if (!again) return std::unexpected(again.error());
      float before = 0;
      for (std::size_t k = i; k < end; ++k) before += words[k].confidence;
      before /= static_cast<float>(end - i);
      if (!again->empty() && line_of(*again).confidence > before) {
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                    words.begin() + static_cast<std::ptrdiff_t>(end));
        for (Word& w : *again) {  // in the strip's place of the cut
          w.left = from;
          w.right = to;
        }
        const std::size_t count = again->size();
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), again->begin(), again->end());
        i += count;
        continue;
      }
    }
    i = end;
  }
  return {};
}

LineText OcrEngine::Rep::line_of(const std::vector<Word>& words) const {
  // With a word floor, a glyph the reader guessed at (an icon read as an ideograph) goes, the words
  // beside it stay, and the line's confidence is that of the words kept.
  LineText line;
  std::string text;
  float sum = 0;
  int kept = 0;
  for (const Word& w : words) {
    if (config.min_word_confidence > 0 && !(w.confidence >= config.min_word_confidence)) continue;
    if (!text.empty()) text += ' ';
    text += w.text;
    sum += w.confidence;
    ++kept;
  }
  line.text = join_cjk(trim_newlines(text));
  line.confidence = kept == 0 ? 0.0F : sum / static_cast<float>(kept);
  return line;
}

OcrEngine::Rep::Level OcrEngine::Rep::level_of(const GreyImage& grey) {
  Level level;
  const std::uint32_t scale = analysis_scale(grey.width, grey.height, kAnalysisSide);
  level.grey = scale == 1 ? grey : crop_rows(grey, 0, grey.height, scale);
  level.skew = find_skew(level.grey);
  const Skew& skew = level.skew;
  level.lined = skew.strength >= kMinSkewStrength;
  level.angle = level.lined && std::abs(skew.degrees) >= kMinTiltDegrees ? skew.degrees : 0;
  // Which way up the level lines read is the orientation detector's to say before anything is
  // read: a page upside down read as it lies gives a few lines of capitals read as other capitals
  // ("SYNOPSIS" as "SISdONAS"), surely enough that its reading alone cannot tell.
  if (level.lined) level.angle = normalized_degrees(level.angle + upright_turn(level));
  return level;
}

double OcrEngine::Rep::upright_turn(Level& level) {
  if (!has_orientation || level.asked) return 0;
  level.asked = true;
  GreyImage grey = level.angle != 0 ? turn(level.grey, -level.angle) : level.grey;
  // The detector reads the stretch of lines with the most ink, their print about kOrientationLine
  // pixels high: a whole page would only cost it time, and print much larger or smaller misleads it.
  const Skew& skew = level.skew;
  if (level.lined && skew.line_height > 0) {
    const double centre = (grey.height - 1) / 2.0 + skew.densest;
    const double reach = skew.line_height * 8 + 2;
    const auto top =
        static_cast<std::uint32_t>(std::clamp(centre - reach, 0.0, static_cast<double>(grey.height)));
    const auto rows = static_cast<std::uint32_t>(std::min(2 * reach, static_cast<double>(grey.height - top)));
    const auto factor =
        static_cast<std::uint32_t>(std::max(1.0, std::floor(skew.line_height / kOrientationLine)));
    grey = crop_rows(grey, top, rows, factor);
    if (skew.line_height < kOrientationMinLine)
      grey =
          enlarge(grey, std::min<std::uint32_t>(
                            kMaxOrientationEnlargement,
                            static_cast<std::uint32_t>(std::ceil(kOrientationMinLine / skew.line_height))));
  }
  const auto turned = orientation_detectors().detect(grey);
  level.sure = turned && turned->second >= kMinOrientationConfidence;
  return level.sure ? turned->first : 0;
}

std::expected<std::vector<OcrResult>, OcrError> OcrEngine::Rep::read_at(const RgbImage& image,
                                                                        const GreyImage& grey, double angle) {
  std::vector<TextBox> boxes;
  if (angle == 0) {
    boxes = detect(grey);
    for (TextBox& box : boxes) box = pad_text_box(box, config.det.box_padding, image.width, image.height);
  } else {
    // The lines are found on the picture turned level at the size detection reads it at; only their
    // corners come back to the picture's pixels.
    const GreyImage small = shrink_for_detection(grey, config.det.max_side_len);
    Affine back;
    const GreyImage level = turn(small, -angle, &back);
    boxes = detect(level);
    const double kx = static_cast<double>(image.width) / small.width;
    const double ky = static_cast<double>(image.height) / small.height;
    const Affine to_source{back.a * kx, back.b * kx, back.c * ky, back.d * ky, back.e * kx, back.f * ky};
    const auto padding =
        static_cast<std::uint32_t>(std::max(1.0, std::round(config.det.box_padding / std::max(kx, 1.0))));
    for (TextBox& box : boxes) {
      box = pad_text_box(box, padding, level.width, level.height);
      to_picture(box, to_source);
    }
  }
  const auto clear = [&] {
    api.Clear();
    if (lead) lead->Clear();
  };
  if (boxes.empty()) {
    clear();
    return std::vector<OcrResult>{};
  }
  // The lines are read from the picture itself, whatever their tilt.
  auto texts = recognize(grey, boxes);
  if (!texts) {
    clear();
    return std::unexpected(texts.error());
  }
  std::vector<OcrResult> results = assemble_results(boxes, *texts, config.min_confidence);
  if (angle != 0)
    for (OcrResult& result : results) report_box(result.box, image.width, image.height);
  return results;
}

std::expected<std::vector<OcrResult>, OcrError> OcrEngine::ocr(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return std::vector<OcrResult>{};
  limit_library_threads(rep_->config.session_threads);
  const GreyImage grey = grey_of(image);
  if (!rep_->config.straighten) return rep_->read_at(image, grey, 0);
  const Rep::Level level = rep_->level_of(grey);
  auto results = rep_->read_at(image, grey, level.angle);
  if (!results || !level.lined || level.sure || !rep_->has_orientation) return results;
  // The detector could not tell (small or noisy print): the page may lie the other way up, and
  // the reading of the half turn is kept when it holds more sure text. Not the surer mean: read
  // the wrong way up, a page gives a few lines of capitals read as capitals, often surer than the
  // forty lines of noisy print the right way up.
  auto turned = rep_->read_at(image, grey, normalized_degrees(level.angle + 180));
  if (turned && sure_text(*turned) > sure_text(*results)) return turned;
  return results;
}

}  // namespace vandrelle::ocr
