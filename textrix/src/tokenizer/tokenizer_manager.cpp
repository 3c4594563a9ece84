/*
 * Keeps named analyzers in one map that copies of a manager share, and gives callers clones
 * instead of the stored objects. Lookups take the lock shared and registration takes it
 * exclusively.
 */
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "textrix/src/tokenizer/builtin_analyzers.hpp"

namespace textrix {

struct TokenizerManager::Shared {
  mutable std::shared_mutex mu;
  // The transparent std::less<> lets get search with a string_view without building a std::string.
  std::map<std::string, std::unique_ptr<Analyzer>, std::less<>> analyzers;  // GUARDED_BY(mu)
};

TokenizerManager::TokenizerManager() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<Analyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(shared_->mu);
  const auto it = shared_->analyzers.find(name);
  if (it == shared_->analyzers.end()) return nullptr;
  // Cloned while the lock is still held, so a concurrent register_analyzer cannot destroy the
  // source midway.
  return it->second->clone_boxed();
}

void TokenizerManager::register_analyzer(std::string name, std::unique_ptr<Analyzer> analyzer) {
  std::unique_lock lock(shared_->mu);
  shared_->analyzers.insert_or_assign(std::move(name), std::move(analyzer));
}

TokenizerManager default_tokenizer_manager() {
  TokenizerManager manager;
  manager.register_analyzer("raw", make_raw_analyzer());
  manager.register_analyzer("default", make_default_analyzer());
  manager.register_analyzer("whitespace", make_whitespace_analyzer());
  return manager;
}

}  // namespace textrix
