#include "textrix/query-grammar/token_terms.hpp"

namespace textrix {

void push_token_term(Field field, PositionedTerms& out, const Token& token) {
  out.emplace_back(token.position, Term::from_text(field, token.text));
}

void push_json_token_term(Field field, std::string_view dotted_path, const JsonObjectOptions& options,
                          PositionedTerms& out, const Token& token) {
  // The path term is rebuilt per token; one query text's tokens share equal path prefixes.
  Term term = term_for_json_path(field, dotted_path, options.expand_dots_enabled);
  std::vector<std::uint8_t> value = {static_cast<std::uint8_t>(TermType::Str)};
  value.insert(value.end(), token.text.begin(), token.text.end());
  term.append_bytes(value);
  out.emplace_back(token.position, std::move(term));
}

}  // namespace textrix
