/*
 * Builds JSON text by appending to a single string as the calls arrive, with a stack holding one
 * frame for each open object or array. Every value and key first passes through before_value,
 * which uses the top frame to decide on a comma and a line break. A key sets a flag that makes the
 * following value skip this step, so both stay on one line. Begin and end calls must be balanced,
 * because an end call reads the top frame without checking that there is one.
 */
#include "core/util/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "base/json_escape.hpp"

namespace vandrelle::json {

// Indentation follows the number of open frames: with two open, a line starts with four spaces.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * frames_.size(), ' ');
}

void Writer::before_value() {
  // The key has already placed the separator and marked the frame as having an entry.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  // A reference is needed, as has_entries is changed in the stack itself.
  Frame& f = frames_.back();
  if (style_ == Style::kCompact) {
    if (f.has_entries) out_ += ',';
  } else {
    if (f.has_entries) out_ += ',';
    newline_indent();
  }
  f.has_entries = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed only after before_value, so that the new object counts as an entry of the enclosing
  // frame and not of its own.
  frames_.push_back({});
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back({});
}

void Writer::end_object() {
  const Frame f = frames_.back();
  // Popping before the indentation puts the closing bracket one level further out, in line with
  // the start of the line that opened it.
  frames_.pop_back();
  if (style_ == Style::kIndented && f.has_entries) newline_indent();
  out_ += '}';
}

void Writer::end_array() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (style_ == Style::kIndented && f.has_entries) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::kCompact ? ":" : ": ";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

void Writer::number(std::uint64_t v) {
  before_value();
  // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters.
  // to_chars writes no terminating zero, hence the append up to res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::number(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::number(double v) {
  before_value();
  // JSON has no NaN or infinity; null is the conventional stand-in.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += format_f64(v);
}

// The text must be one complete JSON value, since it is copied without being parsed.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void append_quoted(std::string& out, std::string_view s) {
  base::append_quoted(out, s, base::QuoteStyle::json);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string format_f64(double v) {
  // NaN and infinities leave here because their to_chars text has no exponent for the steps below
  // to split at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form ("-d.ddde+XX"), then laid out so that the
  // text always reads as a float: plain decimals while the exponent is small, else d.ddde±X.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign is set aside first so that later positions count digits only; this also keeps the
  // minus of -0.0.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // stoi accepts the plus sign and leading zeros, so "+02" becomes 2.
  const int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;  // |v| = digits * 10^k
  // Whole numbers: 100.0 arrives as "1e+02", giving digits "1", kk 3 and k 2, hence "1" + "00" +
  // ".0". Zero has kk 1 and k 0 and becomes "0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.25 has digits "1225" and kk 2, giving "12" + "." +
    // "25".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.001 has kk -2, so two zeros come before its digit. 1e-5, with kk -4, is the smallest power
    // of ten written this way.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace vandrelle::json
