// The process-wide engine pool and the two recognition calls.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sched.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/ocr/messages.hpp"
#include "core/ocr/ocr.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::ocr {
namespace {

constexpr std::size_t kMaxEngines = 64;
constexpr float kKeepConfidence = 0.5F;

std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

// Unicode white space at both ends: ASCII space and controls, NEL, NBSP, the U+2000 block and the
// ideographic space that CJK lines carry.
bool unicode_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> chars;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t len =
        std::max<std::size_t>(1, base::utf8_sequence_length(static_cast<unsigned char>(text[at])));
    char32_t c = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
    if (len == 1)
      c = p[0];
    else if (len == 2 && at + 1 < text.size())
      c = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    else if (len == 3 && at + 2 < text.size())
      c = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    else if (len == 4 && at + 3 < text.size())
      c = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    chars.emplace_back(at, c);
    at += len;
  }
  std::size_t first = 0, last = chars.size();
  while (first < last && unicode_space(chars[first].second)) ++first;
  while (last > first && unicode_space(chars[last - 1].second)) --last;
  if (first == last) return {};
  const std::size_t begin = chars[first].first;
  const std::size_t end = last < chars.size() ? chars[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? std::nullopt : std::optional<std::size_t>(n);
}

OcrRegion to_region(const OcrResult& result, std::string text) {
  OcrRegion region;
  region.text = std::move(text);
  region.confidence = result.confidence;
  const TextBox& b = result.box;
  if (b.has_quad) {
    for (int i = 0; i < 4; ++i) {
      region.points[2 * i] = b.quad[i].x;
      region.points[2 * i + 1] = b.quad[i].y;
    }
  } else {
    // Right and bottom are inclusive pixel positions, computed in 32-bit integers.
    const std::int32_t l = b.left, t = b.top;
    const std::int32_t r = static_cast<std::int32_t>(static_cast<std::uint32_t>(l) + b.width - 1);
    const std::int32_t btm = static_cast<std::int32_t>(static_cast<std::uint32_t>(t) + b.height - 1);
    region.points = {float(l), float(t), float(r), float(t), float(r), float(btm), float(l), float(btm)};
  }
  return region;
}

// With VANDRELLE_MNN_SERIALIZE exactly "1" every recognition of the process runs alone. The variable
// is read at every run, so a change takes effect with the next one.
std::mutex g_serialize_mutex;
std::atomic<std::size_t> g_recognising{0};  // engines reading a picture right now, in the process
std::atomic<std::size_t> g_recognising_peak{0};

std::expected<std::vector<OcrRegion>, OcrError> recognise(OcrEngine& engine, const ImageView& view) {
  const auto start = std::chrono::steady_clock::now();
  auto rgb = to_rgb(view);
  if (!rgb) return std::unexpected(rgb.error());
  std::unique_lock<std::mutex> serial;
  if (const char* v = std::getenv(std::string(msg::kSerializeVar).c_str());
      v != nullptr && std::string_view(v) == "1")
    serial = std::unique_lock(g_serialize_mutex);
  const std::size_t now = g_recognising.fetch_add(1) + 1;
  for (std::size_t peak = g_recognising_peak.load();
       now > peak && !g_recognising_peak.compare_exchange_weak(peak, now);) {
  }
  auto results = engine.ocr(*rgb);
  g_recognising.fetch_sub(1);
  if (!results) return std::unexpected(results.error());
  std::vector<OcrRegion> regions;
  for (const OcrResult& result : *results) {
    if (!(result.confidence >= kKeepConfidence)) continue;
    std::string text = trim_unicode(result.text);
    if (text.empty()) continue;
    regions.push_back(to_region(result, std::move(text)));
  }
  base::log(
      base::LogLevel::info, "ocr",
      fmt::format(fmt::runtime(msg::kInference), elapsed_ms(start), view.width, view.height, regions.size()));
  return regions;
}

}  // namespace

std::optional<std::size_t> pool_size_from_env(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = trim_ascii_space(*value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(v, kMaxEngines));
}

std::size_t pool_size(std::optional<std::string_view> env_value, std::optional<std::uint64_t> configured,
                      std::optional<std::size_t> processors) {
  if (auto from_env = pool_size_from_env(env_value)) return *from_env;
  if (configured && *configured != 0)
    return static_cast<std::size_t>(std::min<std::uint64_t>(*configured, kMaxEngines));
  if (processors && *processors != 0) return std::min(*processors, kMaxEngines);
  return 1;
}

std::uint32_t engine_threads_from_env(std::optional<std::string_view> value) {
  if (!value) return 1;
  std::string_view s = trim_ascii_space(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 1;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 1;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{INT32_MAX} + 1) return 1;  // not a 32-bit number
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return 1;
  if (v < 2) return 1;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, 8));
}

std::expected<OcrEngine, OcrError> create_ocr_engine(OcrSource source) {
  OcrEngineConfig config;
  config.session_threads = engine_threads_from_env(env_text(msg::kEngineThreadsVar));
  config.min_confidence = 0.5F;
  config.det.max_side_len = 1280;
  config.rec.char_threshold = 0.5F;
  const bool screen = source == OcrSource::screen;
  config.straighten = !screen;
  // What a screen shows is read by a person at once: a word the reader only guessed at (an icon
  // read as an ideograph) is noise there, not a hit to be found later.
  config.min_word_confidence = screen ? kKeepConfidence : 0.0F;
  config.reread_doubtful_words = !screen;
  const auto start = std::chrono::steady_clock::now();
  const auto languages = screen ? screen_languages(desktop_locale()) : embedded_languages();
  auto engine = OcrEngine::from_bytes(languages, config);
  base::log(base::LogLevel::info, "ocr",
            fmt::format(fmt::runtime(msg::kEngineInit), elapsed_ms(start), engine ? "true" : "false"));
  return engine;
}

// One slot: its engine (built at most once, by one caller at a time; a failed build leaves it
// empty for a later caller) and the mutex that lends the engine to one recognition at a time.
struct Slot {
  std::mutex build_mutex;  // the build-once guard: held while one caller builds
  std::atomic<OcrEngine*> engine{nullptr};
  std::unique_ptr<OcrEngine> owned;  // GUARDED_BY(build_mutex)
  std::mutex use_mutex;
};

struct EnginePool::Rep {
  OcrSource source = OcrSource::picture;
  std::vector<std::unique_ptr<Slot>> slots;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::size_t> built{0};
  std::atomic<std::size_t> running{0};

  std::expected<OcrEngine*, OcrError> build(Slot& slot) {
    std::lock_guard lock(slot.build_mutex);
    if (OcrEngine* ready = slot.engine.load()) return ready;  // another caller built it meanwhile
    auto engine = create_ocr_engine(source);
    if (!engine) return std::unexpected(engine.error());
    slot.owned = std::make_unique<OcrEngine>(std::move(*engine));
    slot.engine.store(slot.owned.get());
    built.fetch_add(1);
    return slot.owned.get();
  }

  std::expected<std::vector<OcrRegion>, OcrError> run_locked(OcrEngine& engine, const ImageView& image) {
    running.fetch_add(1);
    auto out = recognise(engine, image);
    running.fetch_sub(1);
    return out;
  }

  std::expected<std::vector<OcrRegion>, OcrError> wait_and_run(Slot& slot, const ImageView& image) {
    OcrEngine* engine = slot.engine.load();
    if (engine == nullptr) {
      auto made = build(slot);
      if (!made) return std::unexpected(made.error());
      engine = *made;
    }
    std::lock_guard use(slot.use_mutex);
    return run_locked(*engine, image);
  }

  std::expected<std::vector<OcrRegion>, OcrError> ocr(const ImageView& image) {
    const std::size_t n = slots.size();
    const std::size_t s = static_cast<std::size_t>(counter.fetch_add(1) % n);
    // First pass: a built engine that is free right now.
    for (std::size_t i = 0; i < n; ++i) {
      Slot& slot = *slots[(s + i) % n];
      OcrEngine* engine = slot.engine.load();
      if (engine == nullptr) continue;
      std::unique_lock use(slot.use_mutex, std::try_to_lock);
      if (!use.owns_lock()) continue;
      return run_locked(*engine, image);
    }
    // Second pass: build the first empty slot rather than wait for a busy engine.
    for (std::size_t i = 0; i < n; ++i) {
      Slot& slot = *slots[(s + i) % n];
      if (slot.engine.load() == nullptr) return wait_and_run(slot, image);
    }
    // Every slot has an engine and all are busy: wait for the start slot's.
    return wait_and_run(*slots[s], image);
  }
};

EnginePool::EnginePool(std::size_t slots, OcrSource source) : rep_(std::make_unique<Rep>()) {
  rep_->source = source;
  const std::size_t n = std::clamp<std::size_t>(slots, 1, kMaxEngines);
  for (std::size_t i = 0; i < n; ++i) rep_->slots.push_back(std::make_unique<Slot>());
}
EnginePool::~EnginePool() = default;

std::expected<std::vector<OcrRegion>, OcrError> EnginePool::ocr_image(const ImageView& image) {
  if (image.width == 0 || image.height == 0) return std::vector<OcrRegion>{};
  return rep_->ocr(image);
}
std::size_t EnginePool::slots() const { return rep_->slots.size(); }
std::size_t EnginePool::engines_built() const { return rep_->built.load(); }
std::size_t EnginePool::calls_running() const { return rep_->running.load(); }

namespace {

std::once_flag g_pool_once;
std::atomic<EnginePool*> g_pool{nullptr};

// Decided once. A settings file that cannot be read leaves the decision to the processors, as if
// the setting were absent.
EnginePool& process_pool() {
  std::call_once(g_pool_once, [] {
    std::optional<std::uint64_t> configured;
    if (const auto& config = settings::config_lazy(); config) configured = config->ocr_max_parallelism;
    static EnginePool pool(pool_size(env_text(msg::kPoolSizeVar), configured, available_processors()));
    g_pool.store(&pool);
  });
  return *g_pool.load();
}

}  // namespace

std::size_t recognitions_peak() { return g_recognising_peak.load(); }

bool process_pool_created() { return g_pool.load() != nullptr; }
std::size_t process_pool_slots() { return process_pool_created() ? g_pool.load()->slots() : 0; }

std::expected<std::vector<OcrRegion>, OcrError> ocr_image(const ImageView& image, OcrSource source) {
  if (image.width == 0 || image.height == 0) return std::vector<OcrRegion>{};
  if (source == OcrSource::screen) {
    // The desktop reads one capture at a time: one engine serves it.
    static EnginePool screen_pool(1, OcrSource::screen);
    return screen_pool.ocr_image(image);
  }
  return process_pool().ocr_image(image);
}

std::expected<std::string, OcrError> ocr_image_text(const ImageView& image, OcrSource source) {
  auto regions = ocr_image(image, source);
  if (!regions) return std::unexpected(regions.error());
  std::string text;
  for (std::size_t i = 0; i < regions->size(); ++i) {
    if (i != 0) text += '\n';
    text += (*regions)[i].text;
  }
  return text;
}

}  // namespace vandrelle::ocr
