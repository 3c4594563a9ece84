#include "watcher/event.hpp"

namespace vandrelle::watcher {
namespace {

const char* effect_name(EffectType effect) {
  switch (effect) {
    case EffectType::rename:
      return "rename";
    case EffectType::modify:
      return "modify";
    case EffectType::create:
      return "create";
    case EffectType::destroy:
      return "destroy";
    case EffectType::owner:
      return "owner";
    case EffectType::other:
      return "other";
  }
  return "?";
}

const char* path_type_name(PathType type) {
  switch (type) {
    case PathType::dir:
      return "dir";
    case PathType::file:
      return "file";
    case PathType::hard_link:
      return "hard_link";
    case PathType::sym_link:
      return "sym_link";
    case PathType::watcher:
      return "watcher";
    case PathType::other:
      return "other";
  }
  return "?";
}

}  // namespace

std::string describe(const Event& event) {
  std::string out = effect_name(event.effect);
  out += ' ';
  out += path_type_name(event.path_type);
  out += ' ';
  out += event.path;
  if (event.associated_path) {
    out += " -> ";
    out += *event.associated_path;
  }
  return out;
}

}  // namespace vandrelle::watcher
