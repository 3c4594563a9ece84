// A small RTF reader: groups, control words, hex bytes in the document's or the font's code page,
// Unicode escapes with their fallback counts, and the destinations that hold no document text.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/text_decode.hpp"

namespace vandrelle::extract {
namespace {

// Destinations whose content is never document text: tables, metadata, pictures, embedded data
// and field instructions (a field's visible text is its result, which stays).
bool skipped_destination(std::string_view word) {
  static constexpr std::string_view kSkipped[] = {"fonttbl",
                                                  "colortbl",
                                                  "stylesheet",
                                                  "info",
                                                  "pict",
                                                  "object",
                                                  "objdata",
                                                  "themedata",
                                                  "datastore",
                                                  "latentstyles",
                                                  "colorschememapping",
                                                  "listtable",
                                                  "listoverridetable",
                                                  "rsidtbl",
                                                  "generator",
                                                  "filetbl",
                                                  "revtbl",
                                                  "fldinst",
                                                  "xmlnstbl",
                                                  "mmathPr",
                                                  "header",
                                                  "footer",
                                                  "headerl",
                                                  "headerr",
                                                  "headerf",
                                                  "footerl",
                                                  "footerr",
                                                  "footerf",
                                                  "pgdsctbl",
                                                  "nonshppict",
                                                  "userprops",
                                                  "bkmkstart",
                                                  "bkmkend",
                                                  "template"};
  for (std::string_view skipped : kSkipped)
    if (skipped == word) return true;
  return false;
}

std::string to_valid_utf8(std::string_view text);

// Windows code page of an RTF font character set (\fcharsetN).
int charset_code_page(int charset) {
  switch (charset) {
    case 128:
      return 932;
    case 129:
      return 949;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    default:
      return 0;  // ANSI, default or symbol: the document's code page
  }
}

std::string converter_name(int code_page) {
  if (code_page >= 1250 && code_page <= 1258) return fmt::format("windows-{}", code_page);
  if (code_page == 65001) return "UTF-8";
  return fmt::format("cp{}", code_page);
}

struct GroupState {
  bool skip = false;
  int uc = 1;         // characters that stand in for the next \u (to be skipped after it)
  int code_page = 0;  // of the current font; 0: the document's
};

class RtfReader {
 public:
  explicit RtfReader(std::string_view text) : text_(text) {}

  std::string run() {
    stack_.push_back({});
    while (at_ < text_.size() && out_.size() < kMaxTextBytes) {
      const char c = text_[at_];
      if (c == '{') {
        flush_bytes();
        stack_.push_back(stack_.back());
        pending_skip_ = 0;  // a \u fallback never reaches into another group
        ++at_;
        continue;
      }
      if (c == '}') {
        flush_bytes();
        if (stack_.size() > 1) stack_.pop_back();
        if (stack_.size() < font_table_depth_) font_table_depth_ = 0;
        pending_skip_ = 0;
        ++at_;
      } else if (c == '\\') {
        control();
      } else if (c == '\r' || c == '\n') {
        ++at_;
      } else {
        flush_bytes();
        // A character written as itself (the file was decoded to UTF-8) is taken whole, so that a
        // \u fallback count never splits it.
        const std::size_t length =
            std::min(base::utf8_sequence_length(static_cast<unsigned char>(c)), text_.size() - at_);
        emit_raw(text_.substr(at_, length));
        at_ += length;
      }
    }
    flush_bytes();
    cut_utf8(out_, kMaxTextBytes);
    // The input was valid UTF-8 and every piece is appended whole, so this holds; keep the promise
    // of valid text even if a damaged file finds a way around that.
    if (!base::is_valid_utf8(out_)) out_ = to_valid_utf8(out_);
    return std::move(out_);
  }

 private:
  GroupState& state() { return stack_.back(); }

  void emit_raw(std::string_view character) {
    if (pending_skip_ > 0) {
      --pending_skip_;
      return;
    }
    if (!state().skip) out_.append(character);
  }

  void emit(std::string_view text) {
    if (!state().skip) out_.append(text);
  }

  void emit_code_point(char32_t cp) {
    if (state().skip) return;
    if (!base::append_utf8(out_, cp)) base::append_utf8(out_, U'\uFFFD');
  }

  // Hex bytes gather until something else comes, so a double-byte character split over two \'hh
  // escapes decodes as one.
  void flush_bytes() {
    if (bytes_.empty()) return;
    const int code_page = bytes_code_page_ != 0 ? bytes_code_page_ : ansi_code_page_;
    if (!state().skip) out_.append(convert_to_utf8(bytes_, converter_name(code_page).c_str()));
    bytes_.clear();
  }

  void control() {
    ++at_;  // the backslash
    if (at_ >= text_.size()) return;
    const char c = text_[at_];
    if (!is_letter(c)) {
      ++at_;
      control_symbol(c);
      return;
    }
    const std::size_t word_begin = at_;
    while (at_ < text_.size() && is_letter(text_[at_])) ++at_;
    const std::string_view word = text_.substr(word_begin, at_ - word_begin);
    bool has_param = false;
    long long param = 0;
    bool negative = false;
    if (at_ < text_.size() && text_[at_] == '-') {
      negative = true;
      ++at_;
    }
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      has_param = true;
      param = std::min<long long>(param * 10 + (text_[at_] - '0'), 1'000'000'000);
      ++at_;
    }
    if (negative) param = -param;
    if (at_ < text_.size() && text_[at_] == ' ') ++at_;  // the delimiter belongs to the word
    if (word != "u") flush_bytes();
    control_word(word, has_param, param);
  }

  void control_symbol(char c) {
    switch (c) {
      case '\'': {
        if (at_ + 2 > text_.size()) return;
        const int hi = hex(text_[at_]), lo = hex(text_[at_ + 1]);
        at_ += 2;
        if (hi < 0 || lo < 0) return;
        if (pending_skip_ > 0) {
          --pending_skip_;
          return;
        }
        if (bytes_.empty()) bytes_code_page_ = state().code_page;
        bytes_.push_back(static_cast<char>(hi * 16 + lo));
        return;
      }
      case '*':
        // An optional destination this reader does not know: its content is not text.
        state().skip = true;
        return;
      case '~':
        flush_bytes();
        emit_code_point(U'\u00A0');
        return;
      case '_':
        flush_bytes();
        emit("-");
        return;
      case '\\':
      case '{':
      case '}':
        flush_bytes();
        emit_raw(std::string_view(&text_[at_ - 1], 1));
        return;
      case '\r':
      case '\n':
        flush_bytes();
        emit("\n");  // "\<newline>" is a paragraph mark
        return;
      default:
        // \- optional hyphen, \: index sub-entry, ...; a backslash before a character beyond
        // ASCII drops the whole character, not its first byte.
        if (static_cast<unsigned char>(c) >= 0x80) {
          const std::size_t length = base::utf8_sequence_length(static_cast<unsigned char>(c));
          at_ = std::min(text_.size(), at_ - 1 + length);
        }
        return;
    }
  }

  void control_word(std::string_view word, bool has_param, long long param) {
    if (word == "bin") {
      at_ = std::min(text_.size(), at_ + static_cast<std::size_t>(std::max<long long>(param, 0)));
      return;
    }
    if (skipped_destination(word)) {
      state().skip = true;
      if (word == "fonttbl") font_table_depth_ = stack_.size();
    }
    if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
      emit("\n");
    } else if (word == "tab" || word == "cell") {
      emit("\t");
    } else if (word == "u" && has_param) {
      flush_bytes();
      const auto value = static_cast<char32_t>(param < 0 ? param + 65536 : param);
      // Characters beyond the first plane come as two escapes, a surrogate pair.
      if (value >= 0xD800 && value <= 0xDBFF) {
        high_surrogate_ = value;
      } else if (value >= 0xDC00 && value <= 0xDFFF && high_surrogate_ != 0) {
        emit_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (value - 0xDC00));
        high_surrogate_ = 0;
      } else {
        emit_code_point(value);
        high_surrogate_ = 0;
      }
      pending_skip_ = state().uc;
    } else if (word == "uc" && has_param) {
      state().uc = static_cast<int>(std::max<long long>(param, 0));
    } else if (word == "ansicpg" && has_param) {
      ansi_code_page_ = static_cast<int>(param);
    } else if (word == "f" && has_param) {
      if (in_font_table()) {
        current_font_ = static_cast<int>(param);
      } else {
        const auto found = font_code_pages_.find(static_cast<int>(param));
        state().code_page = found == font_code_pages_.end() ? 0 : found->second;
      }
    } else if (word == "fcharset" && has_param && in_font_table()) {
      font_code_pages_[current_font_] = charset_code_page(static_cast<int>(param));
    } else if (word == "emdash") {
      emit_code_point(U'\u2014');
    } else if (word == "endash") {
      emit_code_point(U'\u2013');
    } else if (word == "bullet") {
      emit_code_point(U'\u2022');
    } else if (word == "lquote") {
      emit_code_point(U'\u2018');
    } else if (word == "rquote") {
      emit_code_point(U'\u2019');
    } else if (word == "ldblquote") {
      emit_code_point(U'\u201C');
    } else if (word == "rdblquote") {
      emit_code_point(U'\u201D');
    }
  }

  bool in_font_table() const { return font_table_depth_ != 0 && stack_.size() >= font_table_depth_; }

  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<GroupState> stack_;
  std::string out_;
  std::string bytes_;
  int bytes_code_page_ = 0;
  int ansi_code_page_ = 1252;
  int pending_skip_ = 0;
  char32_t high_surrogate_ = 0;
  std::size_t font_table_depth_ = 0;  // the group depth of \fonttbl while it is open
  int current_font_ = 0;
  std::unordered_map<int, int> font_code_pages_;
};

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = base::valid_utf8_sequence_length(text, at);
    if (length == 0) {
      base::append_utf8(out, U'\uFFFD');
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace

std::string rtf_to_text(std::string_view rtf) { return RtfReader(rtf).run(); }

std::expected<std::string, Error> extract_rtf_text(std::string_view path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  const std::string_view body = trim_unicode(*text);
  if (!body.starts_with("{\\rtf")) return std::unexpected(Error{"not an RTF document"});
  return rtf_to_text(*text);
}

}  // namespace vandrelle::extract
