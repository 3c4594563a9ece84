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
#include <fmt/format.h>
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

// A word the leading language reads this surely needs no second reading.
constexpr float kSureWord = 0.75F;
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
  // them surer and sooner without the others second-guessing every doubtful letter.
  std::unique_ptr<tesseract::TessBaseAPI> lead;
  bool has_orientation = false;  // the orientation data was given: the shared detectors read it

  // How far the picture's content is turned clockwise from level and upright, in degrees.
  double content_angle(const RgbImage& image);
  std::vector<TextBox> detect(const RgbImage& image);
  std::expected<std::vector<LineText>, OcrError> recognize(const RgbImage& image,
                                                           const std::vector<TextBox>& boxes);
  // Reads a strip with `reader`; `least` becomes the confidence of its least sure word.
  std::expected<LineText, OcrError> read_line(tesseract::TessBaseAPI& reader, const RgbImage& strip,
                                              float& least);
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
  bool orientation = false;
  for (const LanguageData& language : languages) {
    if (language.name == kOrientationData) {
      orientation = true;
      continue;
    }
    names += (names.empty() ? "" : "+") + std::string(language.name);
  }
  if (names.empty()) return std::unexpected(OcrError::charset("Charset too small"));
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
  const std::string lead_name(languages.front().name == kOrientationData ? std::string_view()
                                                                         : languages.front().name);
  if (config.lead_alone && names.find('+') != std::string::npos && !lead_name.empty()) {
    rep->lead = std::make_unique<tesseract::TessBaseAPI>();
    if (rep->lead->Init(nullptr, 0, lead_name.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &vars, &values,
                        false, read_language_from_memory) != 0)
      return std::unexpected(
          OcrError::inference(InferenceError::model_load(std::string(msg::kEngineCreationFailed))));
  }
  rep->has_orientation = orientation && config.straighten;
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
    const RgbImage framed = with_white_border(*strip, config.rec.target_height / 3);
    float least = 0;
    if (lead) {
      auto alone = read_line(*lead, framed, least);
      if (!alone) return std::unexpected(alone.error());
      // A line the leading language reads with confidence in every word is done (for screens: one
      // it reads at all); any other is read again with every language, and the better reading is
      // kept.
      const bool done =
          config.reread_doubtful_words ? least >= kSureWord : alone->confidence >= config.min_confidence;
      if (!alone->text.empty() && done) {
        texts.push_back(std::move(*alone));
        continue;
      }
      auto all = read_line(api, framed, least);
      if (!all) return std::unexpected(all.error());
      texts.push_back(all->confidence > alone->confidence || alone->text.empty() ? std::move(*all)
                                                                                 : std::move(*alone));
      continue;
    }
    auto line = read_line(api, framed, least);
    if (!line) return std::unexpected(line.error());
    texts.push_back(std::move(*line));
  }
  api.Clear();
  if (lead) lead->Clear();
  return texts;
}

std::expected<LineText, OcrError> OcrEngine::Rep::read_line(tesseract::TessBaseAPI& reader,
                                                            const RgbImage& strip, float& least) {
  reader.SetImage(strip.pixels.data(), static_cast<int>(strip.width), static_cast<int>(strip.height), 3,
                  static_cast<int>(strip.width * 3));
  reader.SetSourceResolution(kAssumedDpi);
  if (reader.Recognize(nullptr) != 0)
    return std::unexpected(
        OcrError::inference(InferenceError::runtime(std::string(msg::kDynamicInferenceFailed))));
  // Word by word: with a word floor, a glyph the reader guessed at (an icon read as an ideograph)
  // goes, the words beside it stay, and the line's confidence is that of the words kept.
  LineText line;
  least = 1;
  std::unique_ptr<tesseract::ResultIterator> it(reader.GetIterator());
  if (!it) return line;
  std::string text;
  float sum = 0;
  int kept = 0;
  do {
    std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
    const float confidence = it->Confidence(tesseract::RIL_WORD) / 100.0F;
    if (!word || !base::is_valid_utf8(word.get()) || word[0] == '\0') continue;
    if (config.min_word_confidence > 0 && !(confidence >= config.min_word_confidence)) continue;
    if (!text.empty()) text += ' ';
    text += word.get();
    sum += confidence;
    least = std::min(least, confidence);
    ++kept;
  } while (it->Next(tesseract::RIL_WORD));
  line.text = join_cjk(trim_newlines(text));
  line.confidence = kept == 0 ? 0.0F : sum / static_cast<float>(kept);
  return line;
}

double OcrEngine::Rep::content_angle(const RgbImage& image) {
  std::uint32_t scale = 1;
  GreyImage grey = grey_for_analysis(image, kAnalysisSide, scale);
  const Skew skew = find_skew(grey);
  double angle =
      skew.strength >= kMinSkewStrength && std::abs(skew.degrees) >= kMinTiltDegrees ? skew.degrees : 0;
  if (!has_orientation) return angle;
  if (angle != 0) grey = turn(grey, -angle);
  if (const auto turned = orientation_detectors().detect(grey);
      turned && turned->first != 0 && turned->second >= kMinOrientationConfidence)
    angle += turned->first;
  return normalized_degrees(angle);
}

std::expected<std::vector<OcrResult>, OcrError> OcrEngine::ocr(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return std::vector<OcrResult>{};
  limit_library_threads(rep_->config.session_threads);
  const RgbImage* level = &image;
  RgbImage turned;
  std::optional<Affine> to_source;
  if (rep_->config.straighten) {
    if (const double angle = rep_->content_angle(image); angle != 0) {
      Affine back;
      turned = turn(image, -angle, back);
      level = &turned;
      to_source = back;
    }
  }
  std::vector<TextBox> boxes = rep_->detect(*level);
  if (boxes.empty()) {
    rep_->api.Clear();
    return std::vector<OcrResult>{};
  }
  for (TextBox& box : boxes) {
    box = pad_text_box(box, rep_->config.det.box_padding, level->width, level->height);
    if (to_source) to_picture(box, *to_source);
  }
  // The lines are read from the picture itself, whatever their tilt.
  auto texts = rep_->recognize(image, boxes);
  if (!texts) {
    rep_->api.Clear();
    return std::unexpected(texts.error());
  }
  std::vector<OcrResult> results = assemble_results(boxes, *texts, rep_->config.min_confidence);
  if (to_source)
    for (OcrResult& result : results) report_box(result.box, image.width, image.height);
  return results;
}

}  // namespace vandrelle::ocr
