// extract HANDLER FILE: the text `extract_office_text` gives, on standard output.
//
// The dispatch never fails, so neither does this tool: an unreadable file or an unknown handler
// prints nothing. Only a wrong number of arguments is an error (status 2).

#include <cstdio>
#include <string>

#include "core/extract/extract.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: extract HANDLER FILE\n", stderr);
    return 2;
  }
  const std::string text = vandrelle::extract::extract_office_text(argv[2], argv[1]);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
