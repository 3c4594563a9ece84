// A seeded corpus of words over a Zipf-distributed vocabulary ("w0" most frequent), the shape of
// real text: a few very frequent terms with long postings, a long tail of rare ones. Shared by the
// postings subcommands and bench/postings so both measure the same lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace textrix_tool {

struct ZipfCorpus {
  std::vector<std::string> docs;  // one text value per document, words separated by spaces
};

// `docs` documents of 0..2*mean_words-1 words over `vocabulary` words (rank r drawn with weight
// 1/(r+1)).
inline ZipfCorpus make_zipf_corpus(std::uint64_t seed, std::uint32_t docs, std::uint32_t vocabulary = 20000,
                                   std::uint32_t mean_words = 20) {
  std::mt19937_64 rng(seed);
  std::vector<double> cumulative(vocabulary);
  double sum = 0;
  for (std::uint32_t r = 0; r < vocabulary; ++r) cumulative[r] = sum += 1.0 / (r + 1);
  std::uniform_real_distribution<double> pick(0, sum);
  ZipfCorpus corpus;
  corpus.docs.reserve(docs);
  for (std::uint32_t d = 0; d < docs; ++d) {
    std::string text;
    const std::uint64_t words = rng() % (2 * mean_words);
    for (std::uint64_t i = 0; i < words; ++i) {
      const auto rank =
          std::upper_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin();
      if (!text.empty()) text.push_back(' ');
      text.append(1, 'w').append(std::to_string(std::min<long>(rank, vocabulary - 1)));
    }
    corpus.docs.push_back(std::move(text));
  }
  return corpus;
}

}  // namespace textrix_tool
