// Tokenizer subcommand of the textrix tool: shows what an analyzer makes of a text.
//   textrix tokenize ANALYZER TEXT   one token a line: text, byte start, byte end, position (TAB-separated)
// ANALYZER is one of the registry's names: raw, default, whitespace, and vdzh2_lowercase when the
// Chinese segmenter's data is installed.
#ifdef TEXTRIX_HAS_SRC_TOKENIZER

#include <cstdio>
#include <string>
#include <vector>

#include "textrix/src/tokenizer/tokenizer_manager.hpp"
#include "tools/textrix/command.hpp"
#ifdef TEXTRIX_HAS_CONTENT_TOKENIZER
#include "textrix/content_tokenizer/content_analyzer.hpp"
#endif

namespace {

int run_tokenize(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: textrix tokenize ANALYZER TEXT\n");
    return 2;
  }
  textrix::TokenizerManager registry = textrix::default_tokenizer_manager();
#ifdef TEXTRIX_HAS_CONTENT_TOKENIZER
  // Loaded only when asked for: the segmenter's dictionary takes a moment to read.
  if (args[0] == textrix::content_tokenizer::kContentAnalyzerName) {
    auto content = textrix::content_tokenizer::ContentAnalyzer::create();
    if (!content) {
      std::fprintf(stderr, "textrix: %s\n", content.error().message.c_str());
      return 1;
    }
    registry.register_analyzer(args[0], std::move(*content));
  }
#endif
  auto analyzer = registry.get(args[0]);
  if (!analyzer) {
    std::fprintf(stderr, "textrix: no analyzer named \"%s\"\n", args[0].c_str());
    return 1;
  }
  auto stream = analyzer->token_stream(args[1]);
  stream->process([](const textrix::Token& t) {
    std::fwrite(t.text.data(), 1, t.text.size(), stdout);
    std::printf("\t%zu\t%zu\t%zu\n", t.offset_from, t.offset_to, t.position);
  });
  return 0;
}

const textrix_tool::Registrar kTokenize("tokenize", "tokenize ANALYZER TEXT", run_tokenize);

}  // namespace

#endif  // TEXTRIX_HAS_SRC_TOKENIZER
