// One change below a watched folder, as the C++ side of the watcher sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vandrelle::watcher {

// Values equal the C codes of wtr_watcher.h, so conversion is a cast.
enum class EffectType : std::uint8_t {
  rename = 0,
  modify = 1,
  create = 2,
  destroy = 3,
  owner = 4,
  other = 5
};
enum class PathType : std::uint8_t { dir = 0, file = 1, hard_link = 2, sym_link = 3, watcher = 4, other = 5 };

struct Event {
  std::int64_t effect_time_ns = 0;             // wall clock when the watcher read the event
  std::string path;                            // for a status event: the status text
  std::optional<std::string> associated_path;  // new path of a rename, else absent
  EffectType effect = EffectType::other;
  PathType path_type = PathType::other;

  bool operator==(const Event&) const = default;
};

// "create dir /a/b", "rename file /a -> /b": for test failure output and tools.
std::string describe(const Event& event);

}  // namespace vandrelle::watcher
