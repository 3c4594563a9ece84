/*
 * Walks the underlying scorer and steps past each document an excluding set holds, so
 * construction, `advance` and `seek` all end on a kept document or TERMINATED.
 */
#include "textrix/src/query/exclude_scorer.hpp"

namespace textrix {

ExcludeScorer::ExcludeScorer(ScorerPtr underlying, std::vector<ScorerPtr> excluded)
    : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
  skip_excluded();
}

bool ExcludeScorer::is_excluded(DocId doc) {
  for (ScorerPtr& ex : excluded_) {
    if (ex->seek_exact(doc).found) return true;
  }
  return false;
}

DocId ExcludeScorer::skip_excluded() {
  // TERMINATED is tested first, so the excluding sets are never probed with it.
  DocId d = underlying_->doc();
  while (d != TERMINATED && is_excluded(d)) d = underlying_->advance();
  return d;
}

DocId ExcludeScorer::advance() {
  underlying_->advance();
  return skip_excluded();
}

DocId ExcludeScorer::seek(DocId target) {
  underlying_->seek(target);
  return skip_excluded();
}

}  // namespace textrix
