// A password-guessing flood for the tests of the routes that keep a login throttle: a guesser that
// walks many loopback addresses, while the owner logs in now and then from his own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vandrelle::http::testing {

struct LoopbackFlood {
  int guesses = 0;     // guesses sent in all
  int owner_in = 0;    // owner logins that passed, of kOwnerTries
  double seconds = 0;  // from the first guess to the last answer
};

inline constexpr int kOwnerTries = 10;

// Sends `guess(address)` from eight threads, as fast as it answers, over 2,000 loopback addresses
// in turn (127.1.0.1 to 127.1.7.250, never the owner's 127.0.0.1), while `owner()` is tried
// kOwnerTries times, one every 200 ms so that the flood runs across all of them; then stops the
// guessers (each also stops after 125,000 guesses) and answers what happened.
inline LoopbackFlood flood_loopback(const std::function<void(const std::string& address)>& guess,
                                    const std::function<bool()>& owner) {
  LoopbackFlood out;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> guessing{true};
  std::atomic<int> guesses{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 8; ++t)
    guessers.emplace_back([&, t] {
      for (int i = t; guessing && i < 1'000'000; i += 8) {
        const int a = i % 2000;
        guess("127.1." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250));
        ++guesses;
      }
    });
  for (int i = 0; i < kOwnerTries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out.owner_in += owner();
  }
  guessing = false;
  for (auto& t : guessers) t.join();
  out.guesses = guesses.load();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

}  // namespace vandrelle::http::testing
