// The one door through which the program recognises text in a picture.
//
// `ocr_image` gives the text regions of a decoded picture with their corners and confidences;
// `ocr_image_text` gives the lines as one text. Behind them stands one process-wide pool of engines
// (engine.hpp), created by the first call with a non-empty picture; each engine serves one call at a
// time and is built only when concurrent calls need it, so a process that reads one picture at a
// time builds one engine.
//
// Pool size, decided once: VANDRELLE_OCR_ENGINE_POOL_SIZE (trimmed, "+"? digits; 0 gives 1, at most
// 64), else `ocr_max_parallelism` of the settings file when present and not 0 (at most 64), else the
// processors available to the process (at most 64), else 1.
//
// Two kinds of picture are read, each by engines of its own: pictures of pages (documents, scans,
// photos), which are levelled and turned upright first and read Latin first, then Chinese; and
// captures of the screen, which are level already and are read with the scripts of the desktop's
// language first (a Chinese desktop Chinese first, any other Latin first), words the reader only
// guessed at left out. The screen engines (one) are built on the first screen capture.
//
// Thread-safe: both calls may run on any thread at once; they block until the recognition is done.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/engine.hpp"
#include "core/ocr/image.hpp"
#include "core/ocr/ocr_error.hpp"

namespace vandrelle::ocr {

// One recognised line: trimmed text (never empty), corners x0, y0, ... y3 in the picture's pixels
// (top-left, top-right, bottom-right, bottom-left), confidence 0.5 or more.
struct OcrRegion {
  std::string text;
  std::array<float, 8> points{};
  float confidence = 0;
};

enum class OcrSource : std::uint8_t {
  picture,  // a picture of pages: any tilt, any way up
  screen,   // a capture of the screen
};

// The regions of `image` in the engine's order; a picture with no pixels gives none at once,
// without creating the pool. Errors: the engine's.
std::expected<std::vector<OcrRegion>, OcrError> ocr_image(const ImageView& image,
                                                          OcrSource source = OcrSource::picture);
// The regions' texts joined by "\n" (no newline at the end; "" without regions).
std::expected<std::string, OcrError> ocr_image_text(const ImageView& image,
                                                    OcrSource source = OcrSource::picture);

// A new engine with the pool's settings: threads from VANDRELLE_OCR_ENGINE_THREADS, min_confidence
// 0.5, max_side_len 1280, char_threshold 0.5; for screens the desktop's languages, no levelling and
// words of confidence 0.5 or more. Logs "[OCR] engine_init elapsed_ms={} success={}".
std::expected<OcrEngine, OcrError> create_ocr_engine(OcrSource source = OcrSource::picture);

// The data the picture engines load, in order: Latin, simplified Chinese, the orientation data.
std::vector<LanguageData> embedded_languages();
// The languages the screen engines load for the desktop language `locale` ("zh_CN.UTF-8", "de").
std::vector<LanguageData> screen_languages(std::string_view locale);
// The desktop's language: the first of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG
// that is set; "" when none is.
std::string desktop_locale();

// The rules behind the settings, for the tests. `value` is the variable's text, nothing when unset.
std::optional<std::size_t> pool_size_from_env(std::optional<std::string_view> value);
std::size_t pool_size(std::optional<std::string_view> env_value, std::optional<std::uint64_t> configured,
                      std::optional<std::size_t> processors);
std::uint32_t engine_threads_from_env(std::optional<std::string_view> value);

// A pool of `slots` engines (1..64) for one kind of picture. The process-wide pools are of these;
// tests make their own.
class EnginePool {
 public:
  explicit EnginePool(std::size_t slots, OcrSource source = OcrSource::picture);
  ~EnginePool();
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  std::expected<std::vector<OcrRegion>, OcrError> ocr_image(const ImageView& image);

  std::size_t slots() const;
  std::size_t engines_built() const;
  std::size_t calls_running() const;  // recognitions holding an engine right now

  struct Rep;

 private:
  std::unique_ptr<Rep> rep_;
};

// The most engines of the process (any pool) that ever read a picture at the same moment; with
// VANDRELLE_MNN_SERIALIZE "1" every read runs alone, so it stays at 1. For the tests.
std::size_t recognitions_peak();

// True once the process-wide pool exists; its size (0 before).
bool process_pool_created();
std::size_t process_pool_slots();

}  // namespace vandrelle::ocr
