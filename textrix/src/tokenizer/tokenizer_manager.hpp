// TokenizerManager: a registry of analyzers by name. Copies of a manager share one map, guarded
// by a readers-writer lock, so any thread may look up or register at any time.
//
// Users never hold a registered analyzer: `get` hands out an independent copy, so registering a
// new analyzer under a name later does not change copies handed out before.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "textrix/src/tokenizer/analyzer.hpp"

namespace textrix {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();

  // A copy of the analyzer registered under `name`, or nullptr. Takes the read lock.
  std::unique_ptr<Analyzer> get(std::string_view name) const;

  // Stores `analyzer` under `name`, replacing (and discarding) one registered before. Takes the
  // write lock.
  void register_analyzer(std::string name, std::unique_ptr<Analyzer> analyzer);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The free form of TokenizerManager::get.
inline std::unique_ptr<Analyzer> tokenizer_manager_get(const TokenizerManager& registry,
                                                       std::string_view name) {
  return registry.get(name);
}

// A new registry holding "raw", "default" and "whitespace", registered in this order.
TokenizerManager default_tokenizer_manager();

}  // namespace textrix
