/*
 * Gives JSON paths dense ids, from 0 up in order of first appearance, and can turn that map back
 * into a list.
 */
#include "textrix/src/postings/indexing_context.hpp"

namespace textrix {

std::uint32_t IndexingContext::path_id(std::string_view path) {
  // Read before the insert: with two paths known, a new one gets 2, while a known path keeps its
  // id.
  const auto next = static_cast<std::uint32_t>(path_to_unordered_id_.size());
  return path_to_unordered_id_.try_emplace(std::string(path), next).first->second;
}

std::vector<std::string> IndexingContext::paths_by_id() const {
  std::vector<std::string> paths(path_to_unordered_id_.size());
  for (const auto& [path, id] : path_to_unordered_id_) paths[id] = path;
  return paths;
}

}  // namespace textrix
