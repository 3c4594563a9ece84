// Generated music of several kinds for the audio search's quality checks: drums, bass, chords,
// melodies and a sung vowel voice, arranged in bars over a chord progression with repeated phrases,
// sections that bring instruments in and out, and a room's echo. Every choice comes from the genre
// and the seed, so a set is made again exactly, and a new seed makes a set nobody has tried.
//
// No recorded music ships with the system, so these stand in for a music collection: what makes
// music hard to find under other music is that both are dense, repetitive and harmonic, which
// this has and sine sweeps have not.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace vandrelle::com::audio_search::testing {

// Pieces with a beat first. Pads and a choir both hold chords without one, and this generator
// makes them alike enough that one finds the other, as two recordings rarely are.
inline constexpr std::array<std::string_view, 8> kMusicGenres = {"pop",  "piano",   "electronic", "rock",
                                                                 "jazz", "ambient", "folk",       "choir"};

namespace synth_detail {

constexpr double kTau = 6.283185307179586;

inline double midi_hz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

// A two-pole resonator, for formants and the snare's body.
struct Resonator {
  double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
  Resonator(double hz, double bandwidth, int rate) {
    const double r = std::exp(-M_PI * bandwidth / rate);
    a1 = 2 * r * std::cos(kTau * hz / rate);
    a2 = -r * r;
    gain = 1 - r;
  }
  double operator()(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

class Synth {
 public:
  Synth(double seconds, int rate, std::uint32_t seed)
      : rate_(rate), out_(static_cast<std::size_t>(seconds * rate), 0.0f), rng_(seed) {
    // Every piece its own drum kit, as recordings rarely share one.
    kit_ = {uniform(38, 62), uniform(50, 130),   uniform(6, 13),    uniform(150, 250),
            uniform(12, 26), uniform(0.8, 0.98), uniform(0.8, 1.25)};
    // and its own instruments: brighter or duller, shorter or longer notes.
    tilt_ = uniform(0.75, 1.3);
    decay_ = uniform(0.7, 1.4);
  }

  std::vector<float>& samples() { return out_; }
  std::mt19937& rng() { return rng_; }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Harmonic partials with per-partial decay and a little inharmonicity (piano, bells, plucks).
  void partials(double t0, double dur, double hz, double gain, int count, double tilt, double decay,
                double stretch, double attack = 0.003) {
    const auto [begin, end] = span(t0, dur + 0.3);
    for (int n = 1; n <= count; ++n) {
      const double f = hz * n * std::sqrt(1 + stretch * n * n);
      if (f > rate_ * 0.45) break;
      const double a = gain / std::pow(n, tilt * tilt_);
      const double d = decay * decay_ * (1 + 0.5 * (n - 1));
      const double phase = uniform(0, kTau);
      for (std::size_t i = begin; i < end; ++i) {
        const double t = static_cast<double>(i - begin) / rate_;
        const double env = std::min(1.0, t / attack) * std::exp(-t * d) * release(t, dur, 0.08);
        out_[i] += static_cast<float>(a * env * std::sin(kTau * f * t + phase));
      }
    }
  }

  // A sustained tone of detuned saw-like voices with vibrato (pads, strings, organ, leads).
  void sustained(double t0, double dur, double hz, double gain, int harmonics, double tilt, double attack,
                 double vibrato_cents, double detune_cents, int voices, bool odd_only = false) {
    const auto [begin, end] = span(t0, dur + 0.4);
    const double vib_rate = uniform(4.5, 6.5);
    for (int v = 0; v < voices; ++v) {
      const double f0 = hz * std::pow(2.0, (voices > 1 ? (v - (voices - 1) / 2.0) : 0) * detune_cents / 1200);
      double phase = uniform(0, kTau);
      for (std::size_t i = begin; i < end; ++i) {
        const double t = static_cast<double>(i - begin) / rate_;
        const double vib =
            std::pow(2.0, vibrato_cents / 1200 * std::sin(kTau * vib_rate * t) * std::min(1.0, t * 3));
        phase += kTau * f0 * vib / rate_;
        double s = 0;
        for (int n = 1; n <= harmonics; n += odd_only ? 2 : 1) {
          if (f0 * n > rate_ * 0.45) break;
          s += std::sin(n * phase) / std::pow(n, tilt * tilt_);
        }
        const double env = std::min(1.0, t / attack) * release(t, dur, 0.35);
        out_[i] += static_cast<float>(gain / voices * env * s);
      }
    }
  }

  // Karplus-Strong string: a burst of noise in a delay line with a lowpass in its loop.
  void pluck(double t0, double dur, double hz, double gain, double brightness) {
    const auto [begin, end] = span(t0, dur + 0.5);
    const std::size_t period = std::max<std::size_t>(2, static_cast<std::size_t>(rate_ / hz));
    std::vector<double> line(period);
    for (double& x : line) x = uniform(-1, 1);
    double last = 0;
    for (std::size_t i = begin, k = 0; i < end; ++i, ++k) {
      const double t = static_cast<double>(i - begin) / rate_;
      const std::size_t at = k % period;
      const double next = line[(at + 1) % period];
      const double y = 0.996 * (brightness * line[at] + (1 - brightness) * 0.5 * (line[at] + next));
      last = y;
      line[at] = y;
      out_[i] += static_cast<float>(gain * last * release(t, dur, 0.1));
    }
  }

  // A sung vowel: a buzzing source through three formants, with vibrato; the vowel changes per note.
  void vowel(double t0, double dur, double hz, double gain, int vowel_index) {
    static constexpr double kFormants[5][3] = {
        {800, 1150, 2900}, {400, 1600, 2700}, {350, 1700, 2700}, {450, 800, 2830}, {325, 700, 2530}};
    const auto& f = kFormants[vowel_index % 5];
    Resonator r1(f[0], 80, rate_), r2(f[1], 90, rate_), r3(f[2], 120, rate_);
    const auto [begin, end] = span(t0, dur + 0.2);
    double phase = 0;
    const double vib_rate = uniform(5, 6.5);
    for (std::size_t i = begin; i < end; ++i) {
      const double t = static_cast<double>(i - begin) / rate_;
      phase += hz * std::pow(2.0, 0.4 / 12 * std::sin(kTau * vib_rate * t) * std::min(1.0, t * 2)) / rate_;
      const double saw = 2 * (phase - std::floor(phase)) - 1 + 0.05 * uniform(-1, 1);
      const double y = r1(saw) * 1.0 + r2(saw) * 0.5 + r3(saw) * 0.25;
      const double env = std::min(1.0, t / 0.05) * release(t, dur, 0.12);
      out_[i] += static_cast<float>(gain * 4 * env * y);
    }
  }

  void kick(double t0, double gain) {
    const auto [begin, end] = span(t0, 0.35);
    double phase = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double t = static_cast<double>(i - begin) / rate_;
      phase += kTau * (kit_.kick_hz + kit_.kick_sweep_hz * std::exp(-t * 30)) / rate_;
      out_[i] += static_cast<float>(gain * std::exp(-t * kit_.kick_decay) * std::sin(phase));
    }
  }

  void snare(double t0, double gain) {
    const auto [begin, end] = span(t0, 0.25);
    Resonator body(kit_.snare_hz, 60, rate_);
    double prev = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double t = static_cast<double>(i - begin) / rate_;
      const double n = uniform(-1, 1);
      const double hp = n - prev;
      prev = n;
      out_[i] += static_cast<float>(
          gain * (0.5 * hp * std::exp(-t * kit_.snare_decay) + 6 * body(n) * std::exp(-t * 25)));
    }
  }

  // Closed (short) or open (long) hi-hat, or a ride with metallic partials.
  void cymbal(double t0, double gain, double decay, bool ride) {
    const auto [begin, end] = span(t0, std::min(1.2, 6 / decay));
    double p1 = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double t = static_cast<double>(i - begin) / rate_;
      const double n = uniform(-1, 1);
      const double hp = n - kit_.hat_pole * p1;
      p1 = n;
      double metal = 0;
      if (ride)
        for (const double m : {3120.0, 4470.0, 5390.0, 6660.0})
          metal += std::sin(kTau * m * kit_.ride_scale * t);
      out_[i] += static_cast<float>(gain * std::exp(-t * decay) * (0.6 * hp + 0.08 * metal));
    }
  }

  // A room: a few feedback echoes, mixed in at `wet`.
  void room(double wet) {
    std::vector<float> dry = out_;
    for (const double delay : {0.0297, 0.0371, 0.0411, 0.0437}) {
      const std::size_t d = static_cast<std::size_t>(delay * rate_);
      std::vector<float> comb(out_.size(), 0.0f);
      for (std::size_t i = 0; i < out_.size(); ++i) comb[i] = dry[i] + (i >= d ? 0.78f * comb[i - d] : 0.0f);
      for (std::size_t i = 0; i < out_.size(); ++i) out_[i] += static_cast<float>(wet / 4 * comb[i] * 0.3);
    }
  }

  // Peak to 0.9, with a soft clip first when `drive` > 1.
  void master(double drive) {
    normalise();
    if (drive <= 1) return;
    for (float& s : out_) s = static_cast<float>(std::tanh(drive * s));
    normalise();
  }
  void normalise() {
    float peak = 1e-9f;
    for (const float s : out_) peak = std::max(peak, std::fabs(s));
    for (float& s : out_) s *= 0.9f / peak;
  }

 private:
  std::pair<std::size_t, std::size_t> span(double t0, double dur) const {
    const auto begin = std::min(out_.size(), static_cast<std::size_t>(std::max(0.0, t0) * rate_));
    const auto end = std::min(out_.size(), begin + static_cast<std::size_t>(dur * rate_));
    return {begin, end};
  }
  double release(double t, double dur, double length) const {
    return t < dur ? 1.0 : std::max(0.0, 1 - (t - dur) / length);
  }

  struct Kit {
    double kick_hz, kick_sweep_hz, kick_decay, snare_hz, snare_decay, hat_pole, ride_scale;
  };

  int rate_;
  std::vector<float> out_;
  std::mt19937 rng_;
  Kit kit_{};
  double tilt_ = 1, decay_ = 1;
};

}  // namespace synth_detail

// `seconds` of one piece of `genre` (one of kMusicGenres) at `rate` Hz, mono, peak 0.9.
inline std::vector<float> synth_music(std::string_view genre, std::uint32_t seed, double seconds, int rate) {
  using synth_detail::midi_hz;
  synth_detail::Synth s(seconds, rate, seed * 2654435761u + static_cast<std::uint32_t>(genre.size()) * 97u);
  static constexpr int kMajor[] = {0, 2, 4, 5, 7, 9, 11}, kMinor[] = {0, 2, 3, 5, 7, 8, 10};
  static constexpr int kProgressions[][4] = {{0, 4, 5, 3}, {1, 4, 0, 5}, {0, 5, 2, 6}, {0, 3, 0, 4},
                                             {5, 3, 0, 4}, {0, 3, 4, 0}, {0, 6, 5, 4}, {0, 2, 3, 4}};
  const bool minor = s.pick(0, 1) == 1;
  const int* scale = minor ? kMinor : kMajor;
  const int root = 40 + s.pick(0, 11);
  const auto& progression = kProgressions[s.pick(0, 7)];
  const auto degree_midi = [&](int degree) {  // degree counted from the root, any octave
    const int octave = degree >= 0 ? degree / 7 : -((-degree + 6) / 7);
    return root + 12 * octave + scale[((degree % 7) + 7) % 7];
  };
  double bpm = 0;
  if (genre == "pop")
    bpm = s.uniform(92, 128);
  else if (genre == "piano")
    bpm = s.uniform(66, 100);
  else if (genre == "ambient")
    bpm = s.uniform(56, 76);
  else if (genre == "electronic")
    bpm = s.uniform(120, 140);
  else if (genre == "rock")
    bpm = s.uniform(100, 150);
  else if (genre == "jazz")
    bpm = s.uniform(110, 170);
  else if (genre == "folk")
    bpm = s.uniform(80, 120);
  else
    bpm = s.uniform(60, 90);  // choir
  const double beat = 60.0 / bpm, bar = 4 * beat;
  // Two melodic phrases of one bar each (degree, length in eighths), alternated by section.
  const auto phrase = [&] {
    std::vector<std::pair<int, int>> notes;
    int at = 0, degree = s.pick(0, 6);
    while (at < 8) {
      const int len = std::min(8 - at, std::array{1, 2, 2, 3, 4}[static_cast<std::size_t>(s.pick(0, 4))]);
      degree = std::clamp(degree + s.pick(-3, 3), -2, 11);
      notes.push_back({s.pick(0, 5) == 0 ? -100 : degree, len});  // -100: a rest
      at += len;
    }
    return notes;
  };
  const std::vector<std::vector<std::pair<int, int>>> phrases = {phrase(), phrase(), phrase(), phrase()};
  // The accompaniment's own figure: which chord note each of 16 steps plays, and which steps rest.
  std::array<std::size_t, 16> figure{};
  std::array<bool, 16> rest{};
  for (std::size_t i = 0; i < 16; ++i) {
    figure[i] = static_cast<std::size_t>(s.pick(0, 3));
    rest[i] = s.pick(0, 4) == 0;
  }
  const std::array<int, 4> walk = {0, s.pick(1, 3), s.pick(2, 5), s.pick(4, 6)};
  const int bars = static_cast<int>(seconds / bar) + 1;
  for (int b = 0; b < bars; ++b) {
    const double t = b * bar;
    const int chord = progression[b % 4];
    const int section = (b / 8) % 2;  // verse, chorus
    const int chord_root = degree_midi(chord);
    const std::array<int, 4> chord_notes = {degree_midi(chord) + 12, degree_midi(chord + 2) + 12,
                                            degree_midi(chord + 4) + 12, degree_midi(chord + 6) + 12};
    const auto& melody = phrases[static_cast<std::size_t>(section * 2 + (b % 2))];
    const auto play_melody = [&](auto&& voice) {
      double at = t;
      for (const auto& [degree, len] : melody) {
        if (degree != -100) voice(at, len * beat / 2, midi_hz(degree_midi(degree) + 24));
        at += len * beat / 2;
      }
    };
    if (genre == "pop") {
      for (int q = 0; q < 4; ++q) {
        if (q % 2 == 0)
          s.kick(t + q * beat, 0.7);
        else
          s.snare(t + q * beat, 0.35);
        s.cymbal(t + q * beat, 0.12, 40, false);
        s.cymbal(t + q * beat + beat / 2, 0.08, 40, false);
        s.partials(t + q * beat, beat * 0.9, midi_hz(chord_root - 12), 0.35, 4, 1.5, 3, 0);
      }
      for (int n = 0; n < 3; ++n)
        s.sustained(t, bar, midi_hz(chord_notes[static_cast<std::size_t>(n)]), 0.06, 10, 1.0, 0.2, 8, 12, 2);
      play_melody(
          [&](double at, double len, double hz) { s.partials(at, len, hz, 0.22, 8, 1.1, 2.5, 0.0002); });
    } else if (genre == "piano") {
      for (int e = 0; e < 8; ++e) {
        if (rest[static_cast<std::size_t>(e)]) continue;
        const int note = chord_notes[figure[static_cast<std::size_t>(e)]];
        s.partials(t + e * beat / 2, beat * 1.5, midi_hz(note), 0.18, 10, 1.3, 1.2, 0.0004);
      }
      s.partials(t, bar, midi_hz(chord_root - 12), 0.3, 10, 1.2, 0.8, 0.0004);
      play_melody(
          [&](double at, double len, double hz) { s.partials(at, len, hz, 0.25, 10, 1.2, 1.0, 0.0004); });
    } else if (genre == "ambient") {
      for (const int n : chord_notes) s.sustained(t, bar * 1.1, midi_hz(n), 0.08, 14, 1.2, 0.8, 5, 14, 3);
      s.sustained(t, bar, midi_hz(chord_root - 12), 0.12, 6, 1.5, 0.5, 0, 0, 1);
      play_melody([&](double at, double len, double hz) {
        s.partials(at, len * 2, hz * (section + 1), 0.1, 5, 2.0, 0.6, 0.001);
      });
    } else if (genre == "electronic") {
      for (int q = 0; q < 4; ++q) {
        s.kick(t + q * beat, 0.8);
        s.cymbal(t + q * beat + beat / 2, 0.14, 25, false);
        if (q % 2) s.snare(t + q * beat, 0.25);
      }
      for (int x = 0; x < 16; ++x)  // arpeggiator in sixteenths
        if (!rest[static_cast<std::size_t>(x)])
          s.sustained(t + x * beat / 4, beat / 4 * 0.7,
                      midi_hz(chord_notes[figure[static_cast<std::size_t>(x)]] + 12 * (x / 8)), 0.07, 9, 1.0,
                      0.005, 0, 0, 1, true);
      for (int e = 0; e < 8; ++e)
        s.sustained(t + e * beat / 2, beat / 2 * 0.8, midi_hz(chord_root - 12), 0.15, 8, 1.0, 0.005, 0, 0, 1);
      play_melody([&](double at, double len, double hz) {
        s.sustained(at, len, hz, 0.09, 11, 1.0, 0.01, 20, 0, 1, true);
      });
    } else if (genre == "rock") {
      for (int e = 0; e < 8; ++e) {
        if (e % 4 == 0 || e == 5) s.kick(t + e * beat / 2, 0.8);
        if (e % 4 == 2) s.snare(t + e * beat / 2, 0.45);
        s.cymbal(t + e * beat / 2, 0.1, 30, false);
        s.sustained(t + e * beat / 2, beat / 2 * 0.9, midi_hz(chord_root), 0.2, 16, 0.8, 0.005, 0, 10, 2);
        s.sustained(t + e * beat / 2, beat / 2 * 0.9, midi_hz(chord_root + 7), 0.15, 16, 0.8, 0.005, 0, 10,
                    2);
      }
      play_melody([&](double at, double len, double hz) { s.vowel(at, len, hz / 2, 0.25, s.pick(0, 4)); });
    } else if (genre == "jazz") {
      for (int q = 0; q < 4; ++q) {  // walking bass, swung ride, comping on 2 and 4
        s.partials(t + q * beat, beat, midi_hz(degree_midi(chord + walk[static_cast<std::size_t>(q)]) - 12),
                   0.35, 5, 1.6, 2.5, 0);
        s.cymbal(t + q * beat, 0.1, 6, true);
        if (q % 2) s.cymbal(t + q * beat + beat * 2 / 3, 0.07, 8, true);
        if (q % 2)
          for (const int n : chord_notes)
            s.partials(t + q * beat, beat * 0.4, midi_hz(n), 0.07, 8, 1.3, 3, 0.0003);
      }
      play_melody(
          [&](double at, double len, double hz) { s.sustained(at, len, hz, 0.12, 12, 1.4, 0.03, 12, 0, 1); });
    } else if (genre == "folk") {
      for (int e = 0; e < 8; ++e)  // strummed chords, the strings a few ms apart
        for (int n = 0; n < 4; ++n)
          if (!rest[static_cast<std::size_t>(e)])
            s.pluck(t + e * beat / 2 + n * 0.012, beat,
                    midi_hz(chord_notes[static_cast<std::size_t>(n)] - 12), 0.12, e % 2 ? 0.4 : 0.7);
      s.pluck(t, bar / 2, midi_hz(chord_root - 12), 0.3, 0.5);
      s.pluck(t + bar / 2, bar / 2, midi_hz(chord_root - 5), 0.3, 0.5);
      play_melody([&](double at, double len, double hz) { s.vowel(at, len, hz / 2, 0.22, s.pick(0, 4)); });
    } else {  // choir, unaccompanied: three sung voices on the chord, a low voice, a melody on top
      for (int n = 0; n < 3; ++n)
        s.vowel(t, bar * 0.95, midi_hz(chord_notes[static_cast<std::size_t>(n)] - 12), 0.1, b + n);
      s.vowel(t, bar * 0.95, midi_hz(chord_root), 0.12, b + 3);
      play_melody([&](double at, double len, double hz) { s.vowel(at, len, hz / 2, 0.16, s.pick(0, 4)); });
    }
  }
  s.room(genre == "ambient" || genre == "choir" ? 1.0 : s.uniform(0.2, 0.6));
  s.master(genre == "rock" ? 3.0 : 1.0);
  return std::move(s.samples());
}

}  // namespace vandrelle::com::audio_search::testing
