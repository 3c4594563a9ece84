// The per-field analyzer lookup a segment writer does when it starts.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {

// One analyzer copy per field of `schema`, in field id order: the analyzer named by the indexing
// options of a text or JSON field, "default" for every other field. The first name that
// `registry` lacks fails with SchemaError "Error getting tokenizer for field: " + field name.
std::expected<std::vector<std::unique_ptr<Analyzer>>, TextrixError> analyzers_for_fields(
    const Schema& schema, const TokenizerManager& registry);

}  // namespace textrix
