/*
 * Resolves the fields in order and stops at the first failure, so a caller gets either a complete
 * vector or only an error.
 */
#include "textrix/src/tokenizer/field_analyzers.hpp"

namespace textrix {

std::expected<std::vector<std::unique_ptr<Analyzer>>, TextrixError> analyzers_for_fields(
    const Schema& schema, const TokenizerManager& registry) {
  std::vector<std::unique_ptr<Analyzer>> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    // Fields without a tokenizer name also go through the registry, so the default name must be
    // registered for them.
    const std::string_view name = entry.type.indexing_tokenizer().value_or(kDefaultTokenizerName);
    auto analyzer = registry.get(name);
    if (!analyzer)
      return std::unexpected(TextrixError::schema_error("Error getting tokenizer for field: " + entry.name));
    analyzers.push_back(std::move(analyzer));
  }
  return analyzers;
}

}  // namespace textrix
