/*
 * Converts between JSON text and a document tree by recursion, one function for each direction.
 * Reading peeks at the kind of the next value, consumes it with the matching reader call and
 * descends for every element or member. The first error ends the whole read and is handed up
 * through the levels, dropping what was built so far. Writing walks the finished tree and issues
 * the matching writer calls, leaving separators and layout to the writer.
 */
#include "core/util/json/tree.hpp"

#include <nlohmann/json.hpp>

#include "core/util/json/reader.hpp"

namespace vandrelle::json {

Result<nlohmann::json> read_tree(Reader& r) {
  switch (r.peek()) {
    case Kind::kNull: {
      if (auto s = r.read_unit(); !s) return std::unexpected(std::move(s.error()));
      return nlohmann::json(nullptr);
    }
    case Kind::kBool: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(std::move(v.error()));
      return nlohmann::json(*v);
    }
    case Kind::kString: {
      auto v = r.read_string();
      if (!v) return std::unexpected(std::move(v.error()));
      return nlohmann::json(std::move(*v));
    }
    case Kind::kNumber: {
      auto n = r.read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->type) {
        // Keeping the three kinds apart preserves large integers: 18446744073709551615 fits only
        // the unsigned form and would be rounded as a double.
        case Number::Type::kUnsigned:
          return nlohmann::json(n->u);
        case Number::Type::kSigned:
          return nlohmann::json(n->i);
        case Number::Type::kFloat:
          break;
      }
      return nlohmann::json(n->f);
    }
    case Kind::kArray: {
      if (auto s = r.begin_array("any valid JSON value"); !s) return std::unexpected(std::move(s.error()));
      nlohmann::json out = nlohmann::json::array();
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // The result has two layers: a failed read is handled above, while a successful read
        // holding false means the list has no further element.
        if (!*more) break;
        auto e = read_tree(r);
        // The nested result already has this function's return type, so its error goes up as it
        // is.
        if (!e) return e;
        out.push_back(std::move(*e));
      }
      if (auto s = r.end_array(); !s) return std::unexpected(std::move(s.error()));
      return out;
    }
    case Kind::kObject: {
      if (auto s = r.begin_object("any valid JSON value"); !s) return std::unexpected(std::move(s.error()));
      nlohmann::json out = nlohmann::json::object();
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // Here the inner layer is an optional key: an empty one marks the end of the members, and
        // **key below is the key text itself.
        if (!*key) break;
        if (auto s = r.colon(); !s) return std::unexpected(std::move(s.error()));
        auto v = read_tree(r);
        if (!v) return v;
        // Indexing creates the member or overwrites it, which is what makes the later duplicate
        // win: {"b":1,"b":2} yields 2. An insert would keep the first.
        out[std::move(**key)] = std::move(*v);
      }
      if (auto s = r.end_object(); !s) return std::unexpected(std::move(s.error()));
      return out;
    }
    case Kind::kEnd:
    case Kind::kOther:
      break;
  }
  // Reuses the reader's own messages for "EOF while parsing a value" and "expected value".
  auto v = r.read_raw();
  // Even if read_raw accepts the text, the result is an error, since none of the kinds handled
  // above matched.
  return std::unexpected(v ? Error::custom("expected value") : std::move(v.error()));
}

void write_tree(Writer& w, const nlohmann::json& tree) {
  switch (tree.type()) {
    case nlohmann::json::value_t::boolean:
      w.boolean(tree.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.number(tree.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.number(tree.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.number(tree.get<double>());
      return;
    case nlohmann::json::value_t::string:
      // get_ref gives access to the stored string without copying it.
      w.string(tree.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : tree) write_tree(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (const auto& [k, v] : tree.items()) {
        w.key(k);
        write_tree(w, v);
      }
      w.end_object();
      return;
    // Covers null, and also the library's binary and discarded kinds, which have no JSON form of
    // their own.
    default:
      w.null();
      return;
  }
}

std::string tree_to_text(const nlohmann::json& tree, Writer::Style style) {
  Writer w(style);
  write_tree(w, tree);
  return std::move(w).take();
}

}  // namespace vandrelle::json
