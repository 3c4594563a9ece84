/*
 * Turns one JSON value into postings in two passes: a scan that refuses unsupported leaf kinds,
 * then a recursive walk that posts each remaining leaf. The walk keeps the current path in step
 * with the recursion and builds each key in one shared buffer, as field id, path id, type code and
 * value. Text goes to the writer's index_text with a position kept per path, while numbers, dates
 * and booleans go to subscribe. The value encoders map signed integers and floats to unsigned
 * integers that sort in the same order.
 */
#include "textrix/src/postings/json_term.hpp"

#include <bit>
#include <cmath>
#include <string_view>

namespace textrix {
namespace {

constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Shared by the scan and the walk, which must skip the same keys: a subtree walked but not scanned
// could hold an unsupported leaf, which the walk would drop silently.
bool key_hides_value(std::string_view key) { return key.find('\0') != std::string_view::npos; }

// The first unsupported leaf kind inside `value` (keys with 0x00 hide their subtree, so they are
// not looked into), checked before anything is posted so a refused value leaves no terms behind.
std::optional<std::string_view> unsupported_leaf(const OwnedValue& value) {
  switch (value.kind()) {
    case OwnedValue::Kind::Facet:
      return "not implemented: Facet support in dynamic fields is not yet implemented";
    case OwnedValue::Kind::Bytes:
      return "not implemented: Bytes support in dynamic fields is not yet implemented";
    case OwnedValue::Kind::IpAddr:
      return "not implemented: IP address support in dynamic fields is not yet implemented";
    case OwnedValue::Kind::PreTokStr:
      return "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented";
    case OwnedValue::Kind::Custom:
      return "not implemented: the JSON field does not support custom field types";
    case OwnedValue::Kind::Array:
      for (const OwnedValue& v : *value.get_if<OwnedValue::ArrayType>()) {
        if (auto bad = unsupported_leaf(v)) return bad;
      }
      return std::nullopt;
    case OwnedValue::Kind::Object:
      for (const auto& [k, v] : *value.get_if<OwnedValue::ObjectType>()) {
        if (key_hides_value(k)) continue;
        if (auto bad = unsupported_leaf(v)) return bad;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The state of one walk, borrowed by reference from the caller. Between leaves the term buffer may
// still hold the last key; start_term cuts it back to `prefix` before building the next.
struct Walker {
  DocId doc;
  Analyzer& analyzer;
  std::vector<std::uint8_t>& term;
  JsonPathWriter& path;
  PostingsWriter& writer;
  IndexingContext& ctx;
  JsonPathPositions& positions;
  std::size_t prefix;  // the field id bytes

  std::uint32_t start_term(char code) {
    // The id is assigned before any token is seen, so a text leaf that yields no tokens still
    // registers its path.
    const std::uint32_t id = ctx.path_id(path.as_str());
    term.resize(prefix);
    put_u32_be(term, id);
    term.push_back(static_cast<std::uint8_t>(code));
    return id;
  }

  // With a 4-byte field id the finished key has 17 bytes: 4 + 4 for the ids, 1 for the code, 8 for
  // the value. Position 0 is a filler, since these leaves have no token positions.
  void post_number(char code, std::uint64_t value_bytes) {
    start_term(code);
    put_u64_be(term, value_bytes);
    writer.subscribe(doc, 0, term, ctx);
  }

  void post_f64(double x) {
    // Must come first: NaN and infinities have no integer value to convert to in the branches
    // below.
    if (!std::isfinite(x)) return;
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Whole floats share terms with equal integers, so 3.0 posts the same term as 3. By branch:
    // 1.5 gives "f", 3.0 gives "i", 1e19 gives "u", and 1e20 or -1e19 gives "f" again.
    if (x != std::trunc(x)) {
      post_number('f', json_f64_term_value(x));
    } else if (std::fabs(x) <= kTwo63) {
      // Saturating: 2^63 itself becomes i64 max.
      const std::int64_t i = x >= kTwo63 ? INT64_MAX : static_cast<std::int64_t>(x);
      post_number('i', json_i64_term_value(i));
    } else if (x >= 0 && x <= kTwo64) {
      // 2^64 does not fit in a u64 and converting it would be undefined, so it is clamped to the
      // maximum.
      const std::uint64_t u = x >= kTwo64 ? UINT64_MAX : static_cast<std::uint64_t>(x);
      post_number('u', u);
    } else {
      post_number('f', json_f64_term_value(x));
    }
  }

  void walk(const OwnedValue& value) {
    switch (value.kind()) {
      case OwnedValue::Kind::Object:
        for (const auto& [key, child] : *value.get_if<OwnedValue::ObjectType>()) {
          if (key_hides_value(key)) continue;
          path.push(key);
          walk(child);
          path.pop();
        }
        break;
      case OwnedValue::Kind::Array:
        // Elements keep the array's own path, so the texts in ["a b", "c"] share one path id and
        // one position entry.
        for (const OwnedValue& child : *value.get_if<OwnedValue::ArrayType>()) walk(child);
        break;
      case OwnedValue::Kind::Str: {
        const std::uint32_t id = start_term('s');
        auto stream = analyzer.token_stream(*value.get_if<std::string>());
        // The first text of a path creates its position entry; later texts of that path in the
        // same map carry on with it.
        writer.index_text(doc, *stream, term, ctx, positions[id]);
        break;
      }
      case OwnedValue::Kind::U64: {
        const std::uint64_t u = *value.get_if<std::uint64_t>();
        // Values that fit an i64 use "i", so 5 gives one and the same term whether it is held as
        // U64 or I64.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
          post_number('i', json_i64_term_value(static_cast<std::int64_t>(u)));
        } else {
          post_number('u', u);
        }
        break;
      }
      case OwnedValue::Kind::I64:
        post_number('i', json_i64_term_value(*value.get_if<std::int64_t>()));
        break;
      case OwnedValue::Kind::F64:
        post_f64(*value.get_if<double>());
        break;
      case OwnedValue::Kind::Bool:
        post_number('o', *value.get_if<bool>() ? 1 : 0);
        break;
      case OwnedValue::Kind::Date:
        post_number('d', json_date_term_value(value.get_if<DateTime>()->timestamp_nanos));
        break;
      default:  // null; unsupported kinds were refused before the walk
        break;
    }
  }
};

}  // namespace

// Flipping the sign bit puts negatives below positives in unsigned order: -1 becomes
// 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
std::uint64_t json_i64_term_value(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSignBit; }

std::uint64_t json_f64_term_value(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // Negative floats have all bits inverted, because a larger magnitude must sort lower; the others
  // just gain the top bit. So -1.0 becomes 0x400FFFFFFFFFFFFF, below 1.0 at 0xBFF0000000000000.
  return (bits & kSignBit) ? ~bits : bits ^ kSignBit;
}

std::uint64_t json_date_term_value(std::int64_t nanos_since_epoch) {
  // 1.5 seconds gives 1 and -1.5 gives -1, so times less than a second either side of the epoch
  // all give 0.
  return json_i64_term_value(nanos_since_epoch / 1000000000);  // C++ division truncates toward zero
}

TextrixResult<void> index_json_value(DocId doc, const OwnedValue& value, Analyzer& analyzer,
                                     std::vector<std::uint8_t>& term_buffer, JsonPathWriter& path,
                                     PostingsWriter& writer, IndexingContext& ctx,
                                     JsonPathPositions& positions) {
  if (auto bad = unsupported_leaf(value)) return fail(TextrixError::schema_error(std::string(*bad)));
  const std::size_t prefix = term_buffer.size();
  Walker walker{doc, analyzer, term_buffer, path, writer, ctx, positions, prefix};
  walker.walk(value);
  // Removes the last leaf's key, so the caller can reuse the buffer for the next value.
  term_buffer.resize(prefix);
  return {};
}

}  // namespace textrix
