// The OCR engine: one RGB picture in, its printed text lines out, each with four corners in the
// picture's pixels and a confidence.
//
// A run is level → detect → pad → straighten and read → assemble. For pictures of pages the engine
// first finds the angle of the text lines (straighten.hpp) and, with the orientation data, which way
// up the page reads, and works on the picture turned level; the results' corners are mapped back to
// the picture's pixels. Detection asks the recognition engine's
// layout analysis for text lines on the picture shrunk (Lanczos3) to `max_side_len`, maps the
// boxes back and drops the ones below `min_box_area` scaled cells. Each box is padded by
// `box_padding` pixels, straightened by a perspective mapping into a strip `target_height` pixels
// high (white outside the picture) and read by the engine in single-line mode. Lines whose
// confidence (the engine's mean word confidence / 100) is below `min_confidence` are dropped; with
// `min_word_confidence`, words below it are dropped from their line first.
//
// The engine is built once from the language data the program carries (handed over from memory,
// never read from files) and is used by one call at a time; it keeps no state between calls.
// Different engines run in parallel on different threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/image.hpp"
#include "core/ocr/ocr_error.hpp"

namespace vandrelle::ocr {

struct Point {
  float x = 0;
  float y = 0;
};

// A detected region: an axis-aligned rectangle and, when `has_quad`, four corners in the order
// top-left, top-right, bottom-right, bottom-left.
struct TextBox {
  std::array<Point, 4> quad{};
  bool has_quad = false;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float score = 1.0F;
};

struct OcrResult {
  std::string text;
  TextBox box;
  float confidence = 0;
};

struct DetOptions {
  std::uint32_t max_side_len = 960;  // longest side given to detection; larger pictures shrink
  float unclip_ratio = 1.5F;         // kept for the configuration record; the engine's boxes are whole lines
  float bin_threshold = 0.3F;        // likewise
  std::uint32_t min_box_area = 16;   // smallest kept box, in cells of the shrunk picture
  std::uint32_t box_padding = 5;     // pixels added around each box before reading it
};

struct RecOptions {
  std::uint64_t batch_size = 8;      // regions read per batch; 0 counts as 1
  std::uint32_t target_height = 48;  // height of every straightened strip
  float char_threshold = 0.3F;       // kept for the configuration record: the engine decodes lines itself
  float punct_threshold = 0.1F;
};

struct OcrEngineConfig {
  DetOptions det;
  RecOptions rec;
  float min_confidence = 0.5F;
  std::uint32_t session_precision = 1;
  std::uint32_t session_threads = 4;
  std::uint8_t session_backend = 0;  // 0 "cpu"; 1..6 name backends this build has no runtime for
  // Pictures of pages may be tilted or turned: read them level. Off for screen captures, which
  // always are.
  bool straighten = true;
  // Words read with less confidence than this are left out of their line (0 keeps them all).
  float min_word_confidence = 0;
  // With several languages, read each line with the leading one alone first, and again with all of
  // them only when it doubts a word: most pages are in one script, and the others second-guessing
  // it cost letters (accents read as plain ones) and time.
  bool lead_alone = true;
  // Which lines the other languages read again: those with a word the leading language doubts, or
  // (false) only those it cannot read at all, so that on a screen a glyph of the leading script (a
  // "+" icon) is not taken for a word of another ("十").
  bool reread_doubtful_words = true;

  OcrEngineConfig with_det_options(const DetOptions& options) const {
    OcrEngineConfig copy = *this;
    copy.det = options;
    return copy;
  }
};

// One language's data as the program carries it: the name the engine knows it by and its bytes.
// The name kOrientationData is no language: it is the data that tells which way up a page reads.
inline constexpr std::string_view kOrientationData = "osd";
struct LanguageData {
  std::string_view name;  // "Latin", "chi_sim", "osd"
  std::span<const std::uint8_t> bytes;
};

class OcrEngine {
 public:
  // Builds an engine for the languages in order (the first one leads; the orientation data, when
  // given, serves the straightening). Errors: Inference with
  // "Invalid parameter: Model data is empty" for an empty language, "Backend unavailable: {name}"
  // for a backend other than the CPU, "Model loading failed: Engine creation failed" when the
  // engine refuses the data; Charset when no language is given.
  static std::expected<OcrEngine, OcrError> from_bytes(std::span<const LanguageData> languages,
                                                       const OcrEngineConfig& config);

  OcrEngine(OcrEngine&&) noexcept;
  OcrEngine& operator=(OcrEngine&&) noexcept;
  ~OcrEngine();

  // The text lines of `image` in detection order. Not thread-safe: one call at a time per engine.
  std::expected<std::vector<OcrResult>, OcrError> ocr(const RgbImage& image);

  const OcrEngineConfig& config() const;

  struct Rep;

 private:
  explicit OcrEngine(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// The name of a backend index ("cpu", "metal", "opencl", "opengl", "vulkan", "cuda", "coreml").
std::string_view backend_name(std::uint8_t backend);

// The steps of a run, for the tests.
TextBox pad_text_box(const TextBox& box, std::uint32_t padding, std::uint32_t width, std::uint32_t height);
std::array<Point, 4> order_quad_corners(const std::array<Point, 4>& points);
struct LineText {
  std::string text;
  float confidence = 0;
};
std::vector<OcrResult> assemble_results(const std::vector<TextBox>& boxes, const std::vector<LineText>& texts,
                                        float min_confidence);
// The straightened strip of one region, 8-bit RGB, `target_height` rows; its width follows the
// region's aspect (at least 2, at most kMaxStripWidth). Errors: InvalidParameter for height 0,
// Preprocess for a region that cannot be straightened.
inline constexpr std::uint32_t kMaxStripWidth = 16384;
std::expected<RgbImage, OcrError> render_region(const RgbImage& image, const TextBox& box,
                                                std::uint32_t target_height);
// The picture shrunk so that its longer side is at most `max_side_len` (Lanczos3), or a copy.
RgbImage shrink_for_detection(const RgbImage& image, std::uint32_t max_side_len);

}  // namespace vandrelle::ocr
