#include "core/vstore/vector_store.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <immintrin.h>
#include <omp.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "core/vstore/byte_rows.hpp"
#include "core/vstore/ivf_index.hpp"

namespace vandrelle::vstore {

using idx_t = std::uint64_t;

namespace {

constexpr std::string_view kDbFile = "store.sqlite3";
// Below this many rows a query reads every vector: exact and still quick, and an index trained on
// a few hundred rows would serve it worse than a plain scan.
constexpr std::uint64_t kExactBelowRows = 20000;
// The fewest rows an index is trained on.
constexpr std::uint64_t kMinTrainRows = 256;
// The index codes two values in four bits, eight values at a time.
constexpr std::uint32_t kCodedValues = 8;
// Candidates re-ranked exactly at the least after a scan of the rows' bytes (ByteRows): their
// estimates are close enough that 32 for a query's 16 hits kept recall@10 at 0.99 (38,400 rows)
// to 0.997 (1.28M) where the index's four-bit codes needed 256.
constexpr std::size_t kMinByteCandidates = 32;
// Candidates re-ranked exactly at the least. Each is a row read back from the table, which is most
// of a query's time; with two values a code the estimates rank well enough that 256 kept recall@10
// at 0.99 on clustered rows, where the 1,024 earlier codes of four values a byte needed cost a
// picture query at 300 pictures twice the time.
constexpr std::size_t kMinCandidates = 256;

// Twice the square root of the rows: partitions of a few hundred to a few thousand rows, so that
// a query's products with every centre cost about as much as scanning the partitions it probes.
// Each keeps at least 64 training rows.
std::uint32_t partitions_for(std::uint64_t rows) {
  const double wanted = 2 * std::sqrt(static_cast<double>(rows));
  return static_cast<std::uint32_t>(std::clamp<double>(wanted, 1, std::max<std::uint64_t>(1, rows / 64)));
}
// Eight partitions and a share of the rest that narrows as they grow (0.28 lists^0.75): one in
// sixteen of the 392 partitions of 38,400 rows, as before (recall@10 0.96 there, 0.94 with one in
// 25); one in 23 of the 2,263 of 1.28M rows, where recall@10 stays at 0.97 with two thirds of the
// scan of one in sixteen (noisy copies of stored descriptors: 0.966 against 0.970).
std::uint32_t probes_for(std::uint32_t lists) {
  const auto share = static_cast<std::uint32_t>(0.28 * std::pow(static_cast<double>(lists), 0.75));
  return std::clamp<std::uint32_t>(8 + share, 1, lists);
}
// A query alone reads its partitions' bytes from memory, four times its codes: at 1.28M rows 1.2 ms
// against the codes' 0.8. The bytes serve batches of this many queries, which share most partitions
// (a batch of 750 took 0.24 ms a query), or tables whose bytes stay in the processor's cache.
constexpr std::size_t kByteBatch = 64;
constexpr std::uint64_t kCachedByteRows = std::uint64_t{16} << 20;
// The partitions whose rows' bytes are scanned: twice those the index's codes would probe, as a
// row's bytes cost about as much to scan as its codes and its estimate spares most exact
// re-ranks (recall@10 0.99 at 38,400 rows, 0.997 at 1.28M, against 0.96 with the codes).
std::uint32_t byte_probes_for(std::uint32_t lists) { return std::min(lists, 2 * probes_for(lists)); }
// Retrain when the table has grown this many times past the rows the index was trained on.
constexpr std::uint64_t kRetrainGrowth = 4;

// SQLite keeps process-wide memory statistics under one mutex that every allocation of every
// connection takes; nearest-neighbour readers on every core spent a quarter of their time waiting
// on it. Nothing here reads those statistics. Set while the program loads, before any connection
// opens (afterwards SQLite refuses the call and keeps counting).
const bool g_no_sqlite_memory_statistics = [] {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

Error sql_error(sqlite3* db, std::string_view what) {
  return Error{fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "no database")};
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}
std::string table_sql(std::string_view name) { return fmt::format("\"t_{}\"", name); }
std::string col_sql(std::string_view name) { return fmt::format("\"c_{}\"", name); }
bool is_int(ColumnType t) {
  return t == ColumnType::u8 || t == ColumnType::u16 || t == ColumnType::u32 || t == ColumnType::u64 ||
         t == ColumnType::boolean;
}
const char* sql_type(ColumnType t) {
  if (t == ColumnType::vector_f32) return "BLOB";
  if (t == ColumnType::f32) return "REAL";
  if (t == ColumnType::text) return "TEXT";
  return "INTEGER";
}

// One prepared statement, finalized on every exit.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && st_; }
  sqlite3_stmt* get() const { return st_; }
  void bind_u64(int i, std::uint64_t v) { sqlite3_bind_int64(st_, i, std::bit_cast<std::int64_t>(v)); }
  void bind_text(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_blob(int i, const void* p, std::size_t n) {
    sqlite3_bind_blob(st_, i, p, static_cast<int>(n), SQLITE_STATIC);
  }
  int step() { return sqlite3_step(st_); }
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  std::uint64_t u64(int i) const { return std::bit_cast<std::uint64_t>(sqlite3_column_int64(st_, i)); }
  std::string text(int i) const {
    const auto* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

Result<void> exec(sqlite3* db, std::string_view sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Error e{fmt::format("{}", err ? err : sqlite3_errmsg(db))};
    sqlite3_free(err);
    return std::unexpected(e);
  }
  return {};
}

// ---- filter parser ----

class FilterParser {
 public:
  FilterParser(std::string_view text, const Layout& layout) : text_(text), layout_(layout) {}

  Result<SqlFilter> parse() {
    SqlFilter out;
    if (!disjunction(out)) return fail();
    skip_ws();
    if (pos_ != text_.size()) return fail();
    return out;
  }

 private:
  std::unexpected<Error> fail() const {
    return std::unexpected(Error{fmt::format("unsupported filter: {}", text_)});
  }
  void skip_ws() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool word(std::string_view w) {
    skip_ws();
    if (text_.substr(pos_, w.size()) != w) return false;
    const std::size_t end = pos_ + w.size();
    // Keywords must stand alone; symbols need no blank after them.
    if (std::isalpha(static_cast<unsigned char>(w.back())) && end < text_.size() &&
        (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
      return false;
    pos_ = end;
    return true;
  }
  bool number(std::uint64_t& v) {
    skip_ws();
    const std::size_t start = pos_;
    v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++pos_;
    }
    return pos_ > start;
  }
  bool ident(std::string& out) {
    skip_ws();
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    out = std::string(text_.substr(start, pos_ - start));
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) return false;
    const ColumnDef* column_def = layout_.find(out);
    return column_def && is_int(column_def->type);
  }
  bool comparison(SqlFilter& out) {
    std::string column;
    if (!ident(column)) return false;
    if (word("!=")) {
      std::uint64_t v;
      if (!number(v)) return false;
      out.sql += col_sql(column) + " != ?";
      out.values.push_back(v);
      return true;
    }
    if (word("=")) {
      std::uint64_t v;
      if (!number(v)) return false;
      out.sql += col_sql(column) + " = ?";
      out.values.push_back(v);
      return true;
    }
    if (word("IN")) {
      if (!word("(")) return false;
      out.sql += col_sql(column) + " IN (";
      for (bool first = true;; first = false) {
        std::uint64_t v;
        if (!number(v)) return false;
        out.sql += first ? "?" : ",?";
        out.values.push_back(v);
        if (word(")")) break;
        if (!word(",")) return false;
      }
      out.sql += ")";
      return true;
    }
    return false;
  }
  bool conjunction(SqlFilter& out) {
    if (!comparison(out)) return false;
    while (true) {
      const std::size_t save = pos_;
      if (!word("AND")) {
        pos_ = save;
        return true;
      }
      out.sql += " AND ";
      if (!comparison(out)) return false;
    }
  }
  bool term(SqlFilter& out) {
    const std::size_t save = pos_;
    if (word("(")) {
      out.sql += "(";
      if (!conjunction(out) || !word(")")) return false;
      out.sql += ")";
      return true;
    }
    pos_ = save;
    return conjunction(out);
  }
  bool disjunction(SqlFilter& out) {
    if (!term(out)) return false;
    while (true) {
      const std::size_t save = pos_;
      if (!word("OR")) {
        pos_ = save;
        return true;
      }
      out.sql += " OR ";
      if (!term(out)) return false;
    }
  }

  std::string_view text_;
  const Layout& layout_;
  std::size_t pos_ = 0;
};

// ---- nearest-neighbour indexes, shared per file ----

struct LoadedIndex {
  std::uint64_t version = 0;
  std::shared_ptr<const IvfIndex> index;
};
std::mutex g_index_mu;
std::map<std::string, LoadedIndex> g_indexes;  // GUARDED_BY(g_index_mu)

std::shared_ptr<const IvfIndex> load_index(const std::filesystem::path& file, std::uint64_t version) {
  const std::string key = file.string();
  std::lock_guard lock(g_index_mu);
  auto it = g_indexes.find(key);
  if (it != g_indexes.end() && it->second.version == version) return it->second.index;
  auto loaded = IvfIndex::load(file);
  if (!loaded) return nullptr;
  auto index = std::make_shared<const IvfIndex>(std::move(*loaded));
  g_indexes[key] = {version, index};
  return index;
}

// ---- rows kept in memory for the exact re-rank ----

// Reading each query's candidates back from the table was most of a query's time on a large table
// (a batch's candidates span most of its pages), so the rows an index covers are kept in memory in
// their column's short form (RowCodec), read once and grown as the index covers more.
constexpr std::uint32_t kNoRow = UINT32_MAX;
constexpr std::uint32_t kFloatRow = 0x80000000u;  // a slot's mark: the row is kept as floats
// Past this many bytes the rows stay in the table: about 15M keypoint rows of 132 bytes each with
// their slots, the descriptors of 100,000 pictures.
constexpr std::uint64_t kMaxCopiedBytes = std::uint64_t{2} << 30;
// A copy grows by a part for each stretch of rows the index comes to cover; past this many parts
// they are joined into one, so that finding a row's part stays a short search.
constexpr std::size_t kMaxCopyParts = 8;

struct CodecEntry {
  std::string table, column;
  std::shared_ptr<const RowCodec> codec;
};
std::mutex g_codec_mu;
std::vector<CodecEntry> g_codecs;  // GUARDED_BY(g_codec_mu)

// Values that are all whole numbers from 0 to 255, one byte each.
std::shared_ptr<const RowCodec> byte_codec(std::size_t dim) {
  RowCodec c;
  c.bytes = dim;
  c.encode = [](std::span<const float> row, std::span<std::uint8_t> code) {
    for (std::size_t d = 0; d < row.size(); ++d) {
      const float v = row[d];
      if (!(v >= 0 && v <= 255) || v != std::floor(v)) return false;
      code[d] = static_cast<std::uint8_t>(v);
    }
    return true;
  };
  c.decode = [](std::span<const std::uint8_t> code, std::span<float> row) {
    for (std::size_t d = 0; d < row.size(); ++d) row[d] = code[d];
  };
  return std::make_shared<const RowCodec>(std::move(c));
}

std::shared_ptr<const RowCodec> codec_of(const std::string& table, const ColumnDef& column) {
  {
    std::lock_guard lock(g_codec_mu);
    for (const CodecEntry& e : g_codecs)
      if (e.table == table && e.column == column.name) return e.codec;
  }
  return byte_codec(column.dimension);
}

// The rows of one stretch of rowids, `first` to `last`.
struct RowCopyPart {
  std::uint64_t first = 0, last = 0;
  // By rowid - first: the row's place in `codes`, or with kFloatRow in `floats`; kNoRow for none.
  std::vector<std::uint32_t> slot;
  std::vector<std::uint8_t> codes;
  std::vector<float> floats;
  // The rows' number columns (RowCopy::numbers), so that a query's hits need no read of the table:
  // by rowid - first, the row's place in `ints` (a run of rows with the same integers, as the rows
  // of one file are, shares one place), and the floating columns' values.
  std::vector<std::uint32_t> int_place;
  std::vector<std::uint64_t> ints;
  std::vector<float> number_floats;
  // By rowid - first, one bit a row: deleted through this process since the part was read. Rowids
  // are never used again, so a bit once set stays right for every later copy that shares the part.
  std::unique_ptr<std::atomic<std::uint64_t>[]> gone;
};

// Where a projected column lies among a copy's number columns.
struct NumberPlace {
  bool is_float = false;
  std::size_t at = 0;  // among the integer or the floating columns
};

// Every row up to `last` that the table held when its stretch was read. Immutable once shared,
// but for the parts' `gone` bits.
struct RowCopy {
  std::shared_ptr<const RowCodec> codec;
  std::size_t dim = 0;
  std::uint64_t last = 0;
  std::uint64_t bytes = 0;
  std::vector<std::shared_ptr<const RowCopyPart>> parts;  // by rowid, apart from each other
  // The table's integer and f32 columns, in layout order, kept with each row.
  std::vector<ColumnDef> numbers;
  std::size_t int_columns = 0, float_columns = 0;

  // Where each of `columns` lies among the kept numbers; none when one of them is not kept.
  std::optional<std::vector<NumberPlace>> places_of(const std::vector<ColumnDef>& columns) const {
    std::vector<NumberPlace> places;
    for (const ColumnDef& c : columns) {
      std::size_t ints = 0, floats = 0;
      bool found = false;
      for (const ColumnDef& n : numbers) {
        if (n.name == c.name && n.type == c.type) {
          places.push_back({n.type == ColumnType::f32, n.type == ColumnType::f32 ? floats : ints});
          found = true;
          break;
        }
        ++(n.type == ColumnType::f32 ? floats : ints);
      }
      if (!found) return std::nullopt;
    }
    return places;
  }

  // Whether row `id` was deleted through this process since its part was read.
  bool gone(std::uint64_t id) const {
    const auto [part, at] = find(id);
    if (part == nullptr) return false;
    const std::uint64_t off = id - part->first;
    return (part->gone[off / 64].load(std::memory_order_acquire) >> (off % 64)) & 1;
  }

  // Appends row `id`'s values of the columns at `places` to the columns of `b` of the same
  // order; false when the copy has no such row.
  bool put_numbers(std::uint64_t id, std::span<const NumberPlace> places, Batch& b) const {
    const auto [part, at] = find(id);
    if (part == nullptr) return false;
    const std::uint64_t off = id - part->first;
    const std::uint64_t* ints = part->ints.data() + std::size_t{part->int_place[off]} * int_columns;
    const float* floats = part->number_floats.data() + off * float_columns;
    for (std::size_t c = 0; c < places.size(); ++c) {
      if (places[c].is_float)
        b.columns[c].floats.push_back(floats[places[c].at]);
      else
        b.columns[c].ints.push_back(ints[places[c].at]);
    }
    return true;
  }

  // The part holding row `id` and the row's slot in it; a null part when the copy has no such row.
  std::pair<const RowCopyPart*, std::uint32_t> find(std::uint64_t id) const {
    auto part = std::upper_bound(parts.begin(), parts.end(), id,
                                 [](std::uint64_t v, const auto& p) { return v < p->first; });
    if (part == parts.begin()) return {nullptr, kNoRow};
    const RowCopyPart& p = **--part;
    if (id > p.last) return {nullptr, kNoRow};
    const std::uint32_t at = p.slot[id - p.first];
    return {at == kNoRow ? nullptr : &p, at};
  }

  // Asks the processor for the short form of row `id` ahead of its `row` call: a batch's
  // candidates at a million rows are a row in a dozen or so, and each waited on memory.
  void prefetch(std::uint64_t id) const {
    const auto [part, at] = find(id);
    if (part == nullptr || (at & kFloatRow)) return;
    const std::uint8_t* code = part->codes.data() + std::size_t{at} * codec->bytes;
    for (std::size_t line = 0; line < codec->bytes; line += 64) __builtin_prefetch(code + line);
    __builtin_prefetch(code + codec->bytes - 1);
  }

  // Writes row `id` into `out` (dim floats); false when the copy has no such row.
  bool row(std::uint64_t id, std::span<float> out) const {
    const auto [part, at] = find(id);
    if (part == nullptr) return false;
    const RowCopyPart& p = *part;
    if (at & kFloatRow) {
      const float* f = p.floats.data() + std::size_t{at & ~kFloatRow} * dim;
      std::copy(f, f + dim, out.begin());
    } else {
      codec->decode(
          std::span<const std::uint8_t>(p.codes).subspan(std::size_t{at} * codec->bytes, codec->bytes), out);
    }
    return true;
  }
};

struct RowCopyEntry {
  std::mutex mu;  // one reader builds a stretch; the others wait for it rather than read it too
  std::shared_ptr<const RowCopy> copy;    // GUARDED_BY(mu)
  bool refused = false;                   // GUARDED_BY(mu): too many rows without a short form, or too many
  std::shared_ptr<const ByteRows> bytes;  // GUARDED_BY(mu): the rows of `bytes_of` as bytes
  std::weak_ptr<const RowCopy> bytes_of;  // GUARDED_BY(mu)
  std::weak_ptr<const IvfIndex> bytes_index;  // GUARDED_BY(mu): whose partitions `bytes` follows
  std::uint64_t bytes_covered = 0;            // GUARDED_BY(mu): the last rowid `bytes` holds
};
std::mutex g_copy_mu;
std::map<std::string, std::shared_ptr<RowCopyEntry>> g_copies;  // GUARDED_BY(g_copy_mu), by index file

// Marks the rows `ids` of `table` in `folder` gone from every copy of its rows in this process.
// Called once their delete is committed: a query that reads a copy before that answers as though
// it ran before the delete.
void mark_rows_gone(const std::filesystem::path& folder, const std::string& table,
                    std::span<const std::uint64_t> ids) {
  if (ids.empty()) return;
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::weakly_canonical(folder, ec);
  std::vector<std::shared_ptr<RowCopyEntry>> entries;
  {
    std::lock_guard lock(g_copy_mu);
    for (const auto& [key, entry] : g_copies) {
      // The key is the index file's path: the folder, then the table's name and a dot. Another
      // spelling of the same folder names the same rows.
      const std::filesystem::path file(key);
      if (!file.filename().string().starts_with(table + ".")) continue;
      std::error_code key_ec;
      if (std::filesystem::weakly_canonical(file.parent_path(), key_ec) == where ||
          file.parent_path() == folder)
        entries.push_back(entry);
    }
  }
  for (const std::shared_ptr<RowCopyEntry>& entry : entries) {
    std::lock_guard lock(entry->mu);
    if (!entry->copy) continue;
    for (const std::uint64_t id : ids) {
      const auto [part, at] = entry->copy->find(id);
      if (part == nullptr) continue;
      const std::uint64_t off = id - part->first;
      part->gone[off / 64].fetch_or(std::uint64_t{1} << (off % 64), std::memory_order_release);
    }
  }
}

void forget_row_copies(const std::string& key_prefix) {
  std::lock_guard lock(g_copy_mu);
  for (auto it = g_copies.lower_bound(key_prefix); it != g_copies.end() && it->first.starts_with(key_prefix);)
    it = g_copies.erase(it);
}

// Rows without a short form are kept as floats while they are few: one in sixteen, past the first
// 64 (a table of other values stops being read soon).
bool too_many_float_rows(std::size_t floats, std::size_t rows) { return floats > 64 && floats * 16 > rows; }

// Reads the rows after `after` up to `last` into one part, with their `numbers` columns; nullopt
// when too many have no short form.
Result<std::optional<RowCopyPart>> read_row_part(sqlite3* db, const std::string& table,
                                                 std::string_view column, std::size_t dim,
                                                 const RowCodec& codec, const std::vector<ColumnDef>& numbers,
                                                 std::uint64_t after, std::uint64_t last) {
  std::string number_sql;
  std::size_t int_columns = 0, float_columns = 0;
  for (const ColumnDef& n : numbers) {
    number_sql.append(1, ',').append(col_sql(n.name));
    ++(n.type == ColumnType::f32 ? float_columns : int_columns);
  }
  Stmt st(db, fmt::format("SELECT _rowid, {}{} FROM {} WHERE _rowid > ? AND _rowid <= ? ORDER BY _rowid",
                          col_sql(column), number_sql, table_sql(table)));
  if (!st.ok()) return std::unexpected(sql_error(db, "copy rows"));
  st.bind_u64(1, after);
  st.bind_u64(2, last);
  RowCopyPart part;
  part.first = after + 1;
  part.last = last;
  const std::size_t span = last - after;
  part.slot.assign(span, kNoRow);
  part.int_place.assign(span, kNoRow);
  part.number_floats.assign(span * float_columns, 0.0f);
  part.gone = std::make_unique<std::atomic<std::uint64_t>[]>((span + 63) / 64);
  std::size_t rows = 0, float_rows = 0;
  // Finding a row's short form costs several times reading it (a whole index's rows took most of
  // a second for 128,000 after a training), so the rows are read a chunk at a time and the chunk
  // is encoded on every core; they take their places in rowid order as before.
  constexpr std::size_t kChunk = 4096;
  std::vector<std::uint64_t> ids;
  std::vector<float> values;
  std::vector<std::uint8_t> codes(kChunk * codec.bytes);
  std::vector<std::uint8_t> coded(kChunk);
  const auto place = [&] {
    const auto count = static_cast<std::ptrdiff_t>(ids.size());
#pragma omp parallel for schedule(static) if (count > 256)
    for (std::ptrdiff_t i = 0; i < count; ++i)
      coded[static_cast<std::size_t>(i)] = codec.encode(
          std::span<const float>(values).subspan(static_cast<std::size_t>(i) * dim, dim),
          std::span<std::uint8_t>(codes).subspan(static_cast<std::size_t>(i) * codec.bytes, codec.bytes));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ++rows;
      if (coded[i]) {
        const std::size_t at = part.codes.size();
        part.codes.insert(part.codes.end(), codes.begin() + static_cast<std::ptrdiff_t>(i * codec.bytes),
                          codes.begin() + static_cast<std::ptrdiff_t>((i + 1) * codec.bytes));
        part.slot[ids[i] - part.first] = static_cast<std::uint32_t>(at / codec.bytes);
        continue;
      }
      part.slot[ids[i] - part.first] = kFloatRow | static_cast<std::uint32_t>(float_rows++);
      part.floats.insert(part.floats.end(), values.begin() + static_cast<std::ptrdiff_t>(i * dim),
                         values.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
      if (too_many_float_rows(float_rows, rows)) return false;
    }
    ids.clear();
    values.clear();
    return true;
  };
  std::vector<std::uint64_t> row_ints(int_columns);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const std::uint64_t id = st.u64(0);
    const auto* p = static_cast<const float*>(sqlite3_column_blob(st.get(), 1));
    const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)) / sizeof(float);
    // A row shorter than its column is never a candidate (the table's own read skips it too).
    if (!p || n < dim) continue;
    // The numbers are read as a query's read of the table takes them (take_row).
    std::size_t ni = 0, nf = 0;
    float* floats = part.number_floats.data() + (id - part.first) * float_columns;
    for (std::size_t c = 0; c < numbers.size(); ++c) {
      const int at = static_cast<int>(c + 2);
      if (numbers[c].type == ColumnType::f32)
        floats[nf++] = static_cast<float>(sqlite3_column_double(st.get(), at));
      else
        row_ints[ni++] = st.u64(at);
    }
    if (part.ints.empty() || !std::equal(row_ints.begin(), row_ints.end(),
                                         part.ints.end() - static_cast<std::ptrdiff_t>(int_columns)))
      part.ints.insert(part.ints.end(), row_ints.begin(), row_ints.end());
    part.int_place[id - part.first] =
        int_columns ? static_cast<std::uint32_t>(part.ints.size() / int_columns - 1) : 0;
    ids.push_back(id);
    values.insert(values.end(), p, p + dim);
    if (ids.size() == kChunk && !place()) return std::optional<RowCopyPart>();
  }
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(db, "copy rows"));
  if (!place() || too_many_float_rows(float_rows, rows)) return std::optional<RowCopyPart>();
  return std::optional<RowCopyPart>(std::move(part));
}

RowCopyPart join_parts(const RowCopy& copy) {
  RowCopyPart joined;
  joined.first = copy.parts.front()->first;
  joined.last = copy.parts.back()->last;
  const std::size_t span = joined.last - joined.first + 1;
  joined.slot.assign(span, kNoRow);
  joined.int_place.assign(span, kNoRow);
  joined.number_floats.assign(span * copy.float_columns, 0.0f);
  joined.gone = std::make_unique<std::atomic<std::uint64_t>[]>((span + 63) / 64);
  for (const auto& p : copy.parts) {
    const auto codes = static_cast<std::uint32_t>(joined.codes.size() / copy.codec->bytes);
    const auto floats = static_cast<std::uint32_t>(joined.floats.size() / copy.dim);
    const auto runs =
        copy.int_columns ? static_cast<std::uint32_t>(joined.ints.size() / copy.int_columns) : 0;
    joined.codes.insert(joined.codes.end(), p->codes.begin(), p->codes.end());
    joined.floats.insert(joined.floats.end(), p->floats.begin(), p->floats.end());
    joined.ints.insert(joined.ints.end(), p->ints.begin(), p->ints.end());
    std::copy(p->number_floats.begin(), p->number_floats.end(),
              joined.number_floats.begin() +
                  static_cast<std::ptrdiff_t>((p->first - joined.first) * copy.float_columns));
    for (std::uint64_t id = p->first; id <= p->last; ++id) {
      const std::uint64_t off = id - p->first, to = id - joined.first;
      const std::uint32_t at = p->slot[off];
      if (at == kNoRow) continue;
      joined.slot[to] = at & kFloatRow ? (at + floats) : (at + codes);
      joined.int_place[to] = p->int_place[off] + runs;
      if ((p->gone[off / 64].load(std::memory_order_acquire) >> (off % 64)) & 1)
        joined.gone[to / 64].fetch_or(std::uint64_t{1} << (to % 64), std::memory_order_relaxed);
    }
  }
  return joined;
}

// The table's integer and f32 columns, in layout order: those a copy keeps with its rows.
Result<std::vector<ColumnDef>> number_columns(sqlite3* db, const std::string& table) {
  Stmt st(db, "SELECT name, type, dim, nullable FROM _vs_layout WHERE tbl = ? ORDER BY pos");
  if (!st.ok()) return std::unexpected(sql_error(db, "copy rows"));
  st.bind_text(1, table);
  std::vector<ColumnDef> numbers;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const ColumnDef c{st.text(0), static_cast<ColumnType>(st.u64(1)), static_cast<std::uint32_t>(st.u64(2)),
                      st.u64(3) != 0};
    if (is_int(c.type) || c.type == ColumnType::f32) numbers.push_back(c);
  }
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(db, "copy rows"));
  return numbers;
}

// The entry of a table and column in this process (made on first use).
std::shared_ptr<RowCopyEntry> copy_entry(const std::string& key) {
  std::lock_guard lock(g_copy_mu);
  auto& e = g_copies[key];
  if (!e) e = std::make_shared<RowCopyEntry>();
  return e;
}

// The copy of the rows up to `covered` of the table's vector column, read as far as it is not yet;
// null when too many rows have no short form, or the copy would be too large. `key` names the
// table and column in this process.
Result<std::shared_ptr<const RowCopy>> row_copy(sqlite3* db, const std::string& table,
                                                const ColumnDef& column, const std::string& key,
                                                std::uint64_t covered) {
  const std::shared_ptr<RowCopyEntry> entry = copy_entry(key);
  std::lock_guard lock(entry->mu);
  if (entry->refused) return std::shared_ptr<const RowCopy>();
  // An index covers more rows each time it is saved; fewer means the table was made again.
  if (entry->copy && entry->copy->last > covered) entry->copy.reset();
  if (entry->copy && entry->copy->last == covered) return entry->copy;
  const std::size_t dim = column.dimension;
  auto grown = std::make_shared<RowCopy>();
  if (entry->copy) {
    *grown = *entry->copy;
  } else {
    grown->codec = codec_of(table, column);
    grown->dim = dim;
    auto numbers = number_columns(db, table);
    if (!numbers) return std::unexpected(numbers.error());
    grown->numbers = std::move(*numbers);
    for (const ColumnDef& n : grown->numbers)
      ++(n.type == ColumnType::f32 ? grown->float_columns : grown->int_columns);
  }
  const std::uint64_t after = grown->last;
  const auto refuse = [&] {
    entry->refused = true;
    entry->copy.reset();
    return std::shared_ptr<const RowCopy>();
  };
  // Each rowid of the stretch costs its slot, its numbers' place and floats and its bit.
  const std::uint64_t per_rowid = 2 * sizeof(std::uint32_t) + grown->float_columns * sizeof(float);
  if (dim == 0 || grown->codec->bytes == 0 || (covered - after) * per_rowid > kMaxCopiedBytes)
    return refuse();
  auto part = read_row_part(db, table, column.name, dim, *grown->codec, grown->numbers, after, covered);
  if (!part) return std::unexpected(part.error());
  if (!*part) return refuse();
  const RowCopyPart& read = **part;
  grown->bytes += read.codes.size() + read.floats.size() * sizeof(float) + read.slot.size() * per_rowid +
                  read.ints.size() * sizeof(std::uint64_t) +
                  (read.slot.size() + 63) / 64 * sizeof(std::uint64_t);
  if (grown->bytes > kMaxCopiedBytes) return refuse();
  grown->last = covered;
  grown->parts.push_back(std::make_shared<const RowCopyPart>(std::move(**part)));
  if (grown->parts.size() > kMaxCopyParts)
    grown->parts.assign(1, std::make_shared<const RowCopyPart>(join_parts(*grown)));
  entry->copy = grown;
  return std::shared_ptr<const RowCopy>(std::move(grown));
}

// The rows `index` covers (up to rowid `covered`) as bytes for choosing candidates by a scan,
// partition by partition, made once for each copy of the rows (or none: then read from the table)
// and index: a few milliseconds for 40,000 rows. `key` names the table and column in this
// process. Null when they would take more memory than a copy may, or the table cannot be read.
std::shared_ptr<const ByteRows> byte_rows(sqlite3* db, const std::string& table, const ColumnDef& column,
                                          const std::string& key, const std::shared_ptr<const RowCopy>& copy,
                                          const std::shared_ptr<const IvfIndex>& index,
                                          std::uint64_t covered) {
  const std::size_t dim = column.dimension;
  if (dim == 0 || index->size() * (dim + 16) > kMaxCopiedBytes) return nullptr;
  const std::shared_ptr<RowCopyEntry> entry = copy_entry(key);
  std::lock_guard lock(entry->mu);
  if (entry->bytes && entry->bytes_of.lock() == copy && entry->bytes_index.lock() == index &&
      (copy || entry->bytes_covered == covered))
    return entry->bytes;
  // The index grown by rows past those the last bytes were made for keeps their partitions: each
  // partition's rows there come first in it, and only the rows after them are coded. (A table
  // looked after every 16,384 rows would otherwise code all its rows again each time: at 12.8M
  // rows some 780 times over a collection's first indexing.) A trained index, a row dropped from
  // a partition or a partition's rows in another order make the bytes whole again.
  const ByteRows* base = entry->bytes.get();
  const std::uint64_t base_covered = entry->bytes_covered;
  if (base && (base->lists() != index->lists() || base_covered > covered)) base = nullptr;
  std::vector<std::size_t> kept;  // by list: the rows of `base` that come first in it
  if (base) {
    index->for_each_list([&](std::uint32_t l, std::span<const std::uint64_t> ids) {
      if (!base) return;
      const std::span<const std::uint64_t> before = base->list_ids(l);
      const auto tail =
          std::find_if(ids.begin(), ids.end(), [&](std::uint64_t id) { return id > base_covered; });
      if (!std::equal(before.begin(), before.end(), ids.begin(), tail) ||
          !std::all_of(tail, ids.end(), [&](std::uint64_t id) { return id > base_covered; })) {
        base = nullptr;
        return;
      }
      kept.push_back(before.size());
    });
  }
  const std::uint64_t read_after = base ? base_covered : 0;
  // Without a copy, the rows come from the table, in rowid order.
  std::vector<std::uint64_t> read_ids;
  std::vector<float> read_rows;
  if (!copy) {
    Stmt st(db, fmt::format("SELECT _rowid, {} FROM {} WHERE _rowid > ? AND _rowid <= ? ORDER BY _rowid",
                            col_sql(column.name), table_sql(table)));
    if (!st.ok()) return nullptr;
    st.bind_u64(1, read_after);
    st.bind_u64(2, covered);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const auto* p = static_cast<const float*>(sqlite3_column_blob(st.get(), 1));
      const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)) / sizeof(float);
      // A row shorter than its column is never a candidate (the table's own read skips it too).
      if (!p || n < dim) continue;
      read_ids.push_back(st.u64(0));
      read_rows.insert(read_rows.end(), p, p + dim);
    }
    if (rc != SQLITE_DONE) return nullptr;
  }
  const auto read_at = [&](std::uint64_t id) -> std::optional<std::size_t> {
    const auto found = std::lower_bound(read_ids.begin(), read_ids.end(), id);
    if (found == read_ids.end() || *found != id) return std::nullopt;
    return static_cast<std::size_t>(found - read_ids.begin());
  };
  const auto has = [&](std::uint64_t id) {
    return copy ? copy->find(id).first != nullptr : read_at(id).has_value();
  };
  std::vector<std::span<const std::uint64_t>> lists;
  std::vector<std::size_t> rows;
  index->for_each_list([&](std::uint32_t l, std::span<const std::uint64_t> ids) {
    // Of a grown partition, only the rows past those kept.
    const std::size_t first =
        base ? static_cast<std::size_t>(
                   std::find_if(ids.begin(), ids.end(), [&](std::uint64_t id) { return id > base_covered; }) -
                   ids.begin())
             : 0;
    lists.push_back(ids.subspan(first));
    rows.push_back((base ? kept[l] : 0) +
                   static_cast<std::size_t>(std::count_if(ids.begin() + first, ids.end(), has)));
  });
  auto bytes = base ? std::make_shared<ByteRows>(*base, rows) : std::make_shared<ByteRows>(dim, rows);
  // Decoding and coding the rows of 1.28M took two seconds on one core: the lists are coded on
  // every core, each into its own room.
  const auto count = static_cast<std::ptrdiff_t>(lists.size());
#pragma omp parallel for schedule(dynamic, 16) if (count > 64)
  for (std::ptrdiff_t l = 0; l < count; ++l) {
    std::vector<float> row(dim);
    std::size_t place =
        bytes->list_place(static_cast<std::size_t>(l)) + (base ? kept[static_cast<std::size_t>(l)] : 0);
    for (const std::uint64_t id : lists[static_cast<std::size_t>(l)]) {
      if (copy) {
        if (copy->row(id, row)) bytes->put(place++, row.data(), id);
      } else if (const auto at = read_at(id)) {
        bytes->put(place++, read_rows.data() + *at * dim, id);
      }
    }
  }
  entry->bytes = bytes;
  entry->bytes_of = copy;
  entry->bytes_index = index;
  entry->bytes_covered = covered;
  return bytes;
}

// Reads the rows an index just came to cover into the copy while the table is looked after, so
// that the next query does not wait for it. A failure leaves that query to read them.
void warm_row_copy(sqlite3* db, const std::string& table, const ColumnDef& column, const std::string& key,
                   std::uint64_t covered) {
  (void)row_copy(db, table, column, key, covered);
}

}  // namespace

void set_row_codec(std::string_view table, std::string_view column, RowCodec codec) {
  auto shared = std::make_shared<const RowCodec>(std::move(codec));
  std::lock_guard lock(g_codec_mu);
  for (CodecEntry& e : g_codecs)
    if (e.table == table && e.column == column) {
      e.codec = std::move(shared);
      return;
    }
  g_codecs.push_back({std::string(table), std::string(column), std::move(shared)});
}

namespace {

void normalize(float* v, std::size_t d) {
  double s = 0;
  for (std::size_t i = 0; i < d; ++i) s += double(v[i]) * v[i];
  if (s <= 0) return;
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (std::size_t i = 0; i < d; ++i) v[i] *= inv;
}

// Eight sums of `term(x[j][i], y[j][i])`, each over i in order, two to a register. The
// accumulators are named, not an array: the compiler kept an array of them in memory, and every
// addition then waited on the store before it.
using TwoDoubles = double __attribute__((vector_size(16)));
template <class Term>
void eight_sums(const double* const (&x)[8], const double* const (&y)[8], std::size_t d, Term term,
                double (&out)[8]) {
  TwoDoubles s0{}, s1{}, s2{}, s3{};
  for (std::size_t i = 0; i < d; ++i) {
    s0 += term(TwoDoubles{x[0][i], x[1][i]}, TwoDoubles{y[0][i], y[1][i]});
    s1 += term(TwoDoubles{x[2][i], x[3][i]}, TwoDoubles{y[2][i], y[3][i]});
    s2 += term(TwoDoubles{x[4][i], x[5][i]}, TwoDoubles{y[4][i], y[5][i]});
    s3 += term(TwoDoubles{x[6][i], x[7][i]}, TwoDoubles{y[6][i], y[7][i]});
  }
  const TwoDoubles all[4] = {s0, s1, s2, s3};
  for (std::size_t j = 0; j < 8; ++j) out[j] = all[j / 2][j % 2];
}

// The same eight sums with one 512-bit register, a pair in each lane: eight values of each of the
// eight pairs are loaded side by side and turned lane-wise by three rounds of shuffles, so each
// lane still adds its pair's terms one dimension after another, and every sum is the same double
// as `eight_sums` gives. A product of two values that came from floats is exact in double, so the
// fused multiply-add of a product rounds as the separate product and addition do; the squared
// difference of L2 is not exact, so its product and addition are rounded apart (the rounding-mode
// forms, which the compiler never fuses). `d` is a multiple of 8.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"), always_inline)) inline void lanes_of_pairs(const double* const (&p)[8],
                                                                             std::size_t i, __m512d (&c)[8]) {
  __m512d r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm512_loadu_pd(p[j] + i);
  // Round one: pairs j and j + 1 alternate, dimensions 0, 2, 4, 6 (lo) and 1, 3, 5, 7 (hi).
  __m512d lo[4], hi[4];
  for (int j = 0; j < 4; ++j) {
    lo[j] = _mm512_unpacklo_pd(r[2 * j], r[2 * j + 1]);
    hi[j] = _mm512_unpackhi_pd(r[2 * j], r[2 * j + 1]);
  }
  // Round two: four pairs of one dimension in each 256-bit half.
  const __m512i even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  __m512d m[8];
  for (int h = 0; h < 2; ++h) {
    const __m512d* src = h == 0 ? lo : hi;
    // Pairs 0-3 and 4-7: dimensions (0, 4) and (2, 6), or (1, 5) and (3, 7).
    m[4 * h + 0] = _mm512_permutex2var_pd(src[0], even, src[1]);
    m[4 * h + 1] = _mm512_permutex2var_pd(src[0], odd, src[1]);
    m[4 * h + 2] = _mm512_permutex2var_pd(src[2], even, src[3]);
    m[4 * h + 3] = _mm512_permutex2var_pd(src[2], odd, src[3]);
  }
  // Round three: the eight pairs of one dimension.
  for (int h = 0; h < 2; ++h) {
    for (int e = 0; e < 2; ++e) {
      const __m512d a = m[4 * h + e], b = m[4 * h + 2 + e];
      const int dim = h + 2 * e;  // of the low half; the high half holds dim + 4
      c[dim] = _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(1, 0, 1, 0));
      c[dim + 4] = _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(3, 2, 3, 2));
    }
  }
}

__attribute__((target("avx512f"))) void eight_sums_avx512(const double* const (&x)[8],
                                                          const double* const (&y)[8], std::size_t d,
                                                          bool squared_difference, double (&out)[8]) {
  __m512d s = _mm512_setzero_pd();
  for (std::size_t i = 0; i < d; i += 8) {
    __m512d a[8], b[8];
    lanes_of_pairs(x, i, a);
    lanes_of_pairs(y, i, b);
    if (squared_difference) {
      for (int t = 0; t < 8; ++t) {
        const __m512d diff = _mm512_sub_pd(a[t], b[t]);
        const __m512d term = _mm512_mul_round_pd(diff, diff, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        s = _mm512_add_round_pd(s, term, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      }
    } else {
      for (int t = 0; t < 8; ++t) s = _mm512_fmadd_pd(a[t], b[t], s);
    }
  }
  _mm512_storeu_pd(out, s);
}
#pragma GCC diagnostic pop

const bool g_eight_lanes = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();

// `eight_sums` of products, or of squared differences, by whichever loop the processor has.
void eight_pair_sums(const double* const (&x)[8], const double* const (&y)[8], std::size_t d,
                     bool squared_difference, double (&out)[8]) {
  if (g_eight_lanes && d % 8 == 0) {
    eight_sums_avx512(x, y, d, squared_difference, out);
  } else if (squared_difference) {
    eight_sums(
        x, y, d, [](TwoDoubles a, TwoDoubles b) { return (a - b) * (a - b); }, out);
  } else {
    eight_sums(
        x, y, d, [](TwoDoubles a, TwoDoubles b) { return a * b; }, out);
  }
}

// Exact distances from a batch of query vectors to stored rows, each summed in double over the
// dimensions in order, so a row's distance is the same float whichever batch asked for it and
// whatever else was measured beside it. One sum waits on each addition before the next, so pairs
// of a row and a query are gathered eight at a time and summed side by side, as independent
// chains the processor overlaps: a row asked for by one query is measured beside the next rows.
// A row's own length (cosine) is summed once for all the queries that ask for it.
template <class Take>
class ExactDistances {
 public:
  static constexpr std::size_t kPairs = 8;  // as `eight_sums` takes

  // `take(query, rowid, distance)` receives each distance, at the latest when `flush` is called.
  ExactDistances(DistanceType type, std::span<const std::vector<float>> queries, std::size_t dim, Take take)
      : type_(type),
        dim_(dim),
        take_(std::move(take)),
        queries_(queries.size() * dim),
        query_root_(queries.size()),
        rows_(kPairs * dim),
        blocks_((queries.size() + kPairs - 1) / kPairs * kPairs * dim, 0.0),
        every_rows_(kPairs * dim) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      double norm = 0;
      for (std::size_t i = 0; i < dim; ++i) {
        const double x = queries[q][i];
        queries_[q * dim + i] = x;
        blocks_[((q / kPairs) * dim + i) * kPairs + q % kPairs] = x;
        norm += x * x;
      }
      query_root_[q] = std::sqrt(norm);
    }
  }

  // Measures the row against every query. Rows are held eight at a time and each block of eight
  // queries is read once for all of them, so a large batch is read from memory once per eight
  // rows, not once per row.
  void measure_every(const float* row, std::uint64_t id) {
    double* r = every_rows_.data() + every_held_ * dim_;
    std::copy(row, row + dim_, r);
    every_ids_[every_held_] = id;
    if (type_ == DistanceType::cosine) {
      double nb = 0;
      for (std::size_t i = 0; i < dim_; ++i) nb += r[i] * r[i];
      every_root_[every_held_] = std::sqrt(nb);
    }
    if (++every_held_ == kPairs) flush_every();
  }

  // Measures the row against each query of `which`. The row is copied: it may change once this
  // returns.
  void measure(const float* row, std::uint64_t id, std::span<const std::uint32_t> which) {
    bool held = false;
    for (const std::uint32_t q : which) {
      if (!held) {
        std::copy(row, row + dim_, rows_.begin() + static_cast<std::ptrdiff_t>(held_rows_ * dim_));
        ++held_rows_;
        held = true;
      }
      pairs_[pending_++] = {q, static_cast<std::uint32_t>(held_rows_ - 1), id};
      if (pending_ == kPairs) {
        flush();
        held = false;
      }
    }
  }

  void flush() {
    flush_every();
    if (pending_ == 0) return;
    // The chains are always eight; the places not taken repeat the first pair, and are dropped.
    for (std::size_t j = pending_; j < kPairs; ++j) pairs_[j] = pairs_[0];
    const double* q[kPairs];
    const double* r[kPairs];
    for (std::size_t j = 0; j < kPairs; ++j) {
      q[j] = queries_.data() + std::size_t{pairs_[j].query} * dim_;
      r[j] = rows_.data() + std::size_t{pairs_[j].row} * dim_;
    }
    double sum[kPairs];
    if (type_ == DistanceType::l2) {
      eight_pair_sums(q, r, dim_, true, sum);
      for (std::size_t j = 0; j < pending_; ++j)
        take_(pairs_[j].query, pairs_[j].id, static_cast<float>(sum[j]));
    } else {
      eight_pair_sums(q, r, dim_, false, sum);
      double row_root[kPairs] = {};
      if (type_ == DistanceType::cosine) {
        const double* held[kPairs];
        for (std::size_t s = 0; s < kPairs; ++s) held[s] = rows_.data() + (s < held_rows_ ? s : 0) * dim_;
        double norm[kPairs];
        eight_pair_sums(held, held, dim_, false, norm);
        for (std::size_t s = 0; s < kPairs; ++s) row_root[s] = std::sqrt(norm[s]);
      }
      for (std::size_t j = 0; j < pending_; ++j)
        take_(pairs_[j].query, pairs_[j].id, finish(pairs_[j].query, sum[j], row_root[pairs_[j].row]));
    }
    pending_ = 0;
    held_rows_ = 0;
  }

 private:
  // The distance of a dot or cosine sum.
  float finish(std::uint32_t query, double sum, double row_root) const {
    if (type_ == DistanceType::dot) return static_cast<float>(1.0 - sum);
    if (query_root_[query] <= 0 || row_root <= 0) return 1.0f;
    return static_cast<float>(1.0 - sum / (query_root_[query] * row_root));
  }

  void flush_every() {
    const std::size_t queries = query_root_.size();
    for (std::size_t b = 0; b * kPairs < queries; ++b) {
      const double* block = blocks_.data() + b * dim_ * kPairs;
      const std::size_t lanes = std::min(kPairs, queries - b * kPairs);
      for (std::size_t h = 0; h < every_held_; ++h) {
        const double* r = every_rows_.data() + h * dim_;
        TwoDoubles s0{}, s1{}, s2{}, s3{};
        const bool l2 = type_ == DistanceType::l2;
        for (std::size_t i = 0; i < dim_; ++i) {
          const TwoDoubles x = {r[i], r[i]};
          TwoDoubles q[4];
          std::memcpy(q, block + i * kPairs, sizeof q);
          if (l2) {
            const TwoDoubles d0 = q[0] - x, d1 = q[1] - x, d2 = q[2] - x, d3 = q[3] - x;
            s0 += d0 * d0;
            s1 += d1 * d1;
            s2 += d2 * d2;
            s3 += d3 * d3;
          } else {
            s0 += q[0] * x;
            s1 += q[1] * x;
            s2 += q[2] * x;
            s3 += q[3] * x;
          }
        }
        const TwoDoubles s[4] = {s0, s1, s2, s3};
        for (std::size_t l = 0; l < lanes; ++l) {
          const auto query = static_cast<std::uint32_t>(b * kPairs + l);
          const double sum = s[l / 2][l % 2];
          take_(query, every_ids_[h], l2 ? static_cast<float>(sum) : finish(query, sum, every_root_[h]));
        }
      }
    }
    every_held_ = 0;
  }

  struct Pair {
    std::uint32_t query;
    std::uint32_t row;  // its place among the rows held
    std::uint64_t id;
  };

  DistanceType type_;
  std::size_t dim_;
  Take take_;
  std::vector<double> queries_;     // the queries' values, one after another
  std::vector<double> query_root_;  // each query's length
  std::vector<double> rows_;        // the rows of the pending pairs, as doubles
  std::size_t held_rows_ = 0;
  Pair pairs_[kPairs] = {};
  std::size_t pending_ = 0;
  // Every query in blocks of eight, a dimension's eight values side by side (0 past the last).
  std::vector<double> blocks_;
  std::vector<double> every_rows_;  // the rows `measure_every` holds, as doubles
  std::uint64_t every_ids_[kPairs] = {};
  double every_root_[kPairs] = {};
  std::size_t every_held_ = 0;
};

}  // namespace

const ColumnDef* Layout::find(std::string_view name) const {
  for (const ColumnDef& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

const Column* Batch::find(std::string_view name, ColumnType type) const {
  for (const Column& c : columns)
    if (c.column_def.name == name && c.column_def.type == type) return &c;
  return nullptr;
}

std::optional<std::string_view> Batch::find_all(std::span<const WantedColumn> wanted) const {
  for (const WantedColumn& w : wanted) {
    const Column* column = find(w.name, w.type);
    if (column == nullptr) return w.name;
    if (w.found != nullptr) *w.found = column;
  }
  return std::nullopt;
}

Result<NearestQuery> query_nearest_vectors(const Table& table, std::span<const float> vector) {
  for (const ColumnDef& c : table.layout().columns) {
    if (c.type != ColumnType::vector_f32) continue;
    if (vector.size() != c.dimension)
      return std::unexpected(
          Error{fmt::format("query vector has {} values, not {}", vector.size(), c.dimension)});
    NearestQuery q;
    q.vector.assign(vector.begin(), vector.end());
    return q;
  }
  return std::unexpected(Error{"table has no vector column"});
}

Result<SqlFilter> parse_filter(std::string_view text, const Layout& layout) {
  return FilterParser(text, layout).parse();
}

// ---- database ----

namespace {

std::atomic<std::uint64_t> g_rows_generation{0};

// Moves the generation when a change of rows has ended, so that a reader who saw the old value
// read the table before the change was visible, or may see it too.
struct RowsChanged {
  ~RowsChanged() { g_rows_generation.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace

struct Database::Rep {
  sqlite3* db = nullptr;
  std::filesystem::path folder;
  ~Rep() { sqlite3_close_v2(db); }
};

// The rows a filter admits among those an index covers, as one bit per rowid. A caller asks the
// same filter of thousands of query vectors in a row (one per keypoint of a picture or a clip), so
// it is read from the table once and kept until the table changes.
struct AllowedRows {
  std::string key;  // the filter's text and values, and the covered range
  long long data_version = -1;
  long long own_changes = -1;
  std::vector<std::uint8_t> bitmap;
  std::size_t count = 0;
};

namespace {

Result<const AllowedRows*> allowed_rows(sqlite3* db, const std::string& table, AllowedRows& cached,
                                        const SqlFilter& filter, std::uint64_t last_rowid) {
  std::string key = fmt::format("{}\n{}", filter.sql, last_rowid);
  for (std::uint64_t v : filter.values) key += fmt::format(",{}", v);
  // Another connection's commit moves the data version; this connection's own writes move its
  // change count.
  long long data_version = -1;
  {
    Stmt st(db, "PRAGMA data_version");
    if (st.step() != SQLITE_ROW) return std::unexpected(sql_error(db, "data version"));
    data_version = static_cast<long long>(st.u64(0));
  }
  const long long own_changes = sqlite3_total_changes64(db);
  if (cached.key == key && cached.data_version == data_version && cached.own_changes == own_changes)
    return &cached;
  cached = AllowedRows{};
  Stmt st(db, fmt::format("SELECT _rowid FROM {} WHERE _rowid <= ? AND ({})", table_sql(table), filter.sql));
  st.bind_u64(1, last_rowid);
  for (std::size_t i = 0; i < filter.values.size(); ++i)
    st.bind_u64(2 + static_cast<int>(i), filter.values[i]);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const std::uint64_t rowid = st.u64(0);
    if (rowid / 8 >= cached.bitmap.size())
      cached.bitmap.resize(std::max<std::size_t>(rowid / 8 + 1, cached.bitmap.size() * 2));
    cached.bitmap[rowid / 8] |= static_cast<std::uint8_t>(1u << (rowid % 8));
    ++cached.count;
  }
  if (rc != SQLITE_DONE) {
    cached = AllowedRows{};
    return std::unexpected(sql_error(db, "nearest filter"));
  }
  cached.key = std::move(key);
  cached.data_version = data_version;
  cached.own_changes = own_changes;
  return &cached;
}

}  // namespace

struct Table::Rep {
  std::shared_ptr<Database::Rep> db;
  std::string name;
  Layout layout;
  AllowedRows allowed;  // a handle belongs to one thread

  sqlite3* h() const { return db->db; }
  std::filesystem::path index_file(std::string_view column) const {
    return db->folder / fmt::format("{}.{}.ivfpq", name, column);
  }
};

Database::Database(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
Database::~Database() = default;
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;

Result<Database> Database::connect(const std::filesystem::path& folder) {
  // The store is the daemon's own: its folder and files are the owner's alone from the first
  // write (SQLite gives the journals the database file's mode).
  if (auto made = base::make_private_folders(folder); !made)
    return std::unexpected(Error{made.error().message()});
  auto rep = std::make_shared<Rep>();
  rep->folder = folder;
  const std::string file = (folder / kDbFile).string();
  if (auto made = base::ensure_private_file(file); !made)
    return std::unexpected(Error{made.error().message()});
  if (sqlite3_open_v2(file.c_str(), &rep->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return std::unexpected(sql_error(rep->db, "open " + file));
  sqlite3_busy_timeout(rep->db, 30000);
  // The file is read, not mapped: each of the many connections that readers on every core open
  // would map it apart, and every mapped page would count once per connection in the resident
  // size (a query at 128,000 rows showed 1.5 GiB).
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS _vs_layout(tbl TEXT NOT NULL, pos INTEGER NOT NULL, name TEXT NOT NULL, "
        "type INTEGER NOT NULL, dim INTEGER NOT NULL, nullable INTEGER NOT NULL, PRIMARY KEY(tbl, pos))",
        "CREATE TABLE IF NOT EXISTS _vs_index(tbl TEXT NOT NULL, name TEXT NOT NULL, columns TEXT NOT NULL, "
        "kind INTEGER NOT NULL, max_rowid INTEGER NOT NULL DEFAULT 0, trained_rows INTEGER NOT NULL DEFAULT "
        "0, "
        "distance INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(tbl, name))"}) {
    if (auto r = exec(rep->db, sql); !r)
      return std::unexpected(Error{"open " + file + ": " + r.error().message});
  }
  return Database(std::move(rep));
}

Result<std::vector<std::string>> Database::table_names() const {
  Stmt st(rep_->db, "SELECT DISTINCT tbl FROM _vs_layout ORDER BY tbl");
  if (!st.ok()) return std::unexpected(sql_error(rep_->db, "list tables"));
  std::vector<std::string> names;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) names.push_back(st.text(0));
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(rep_->db, "list tables"));
  return names;
}

Result<Table> Database::create_table(std::string_view name, const Layout& layout) {
  if (!valid_name(name)) return std::unexpected(Error{fmt::format("invalid table name: {}", name)});
  std::string cols = "_rowid INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const ColumnDef& c : layout.columns) {
    if (!valid_name(c.name)) return std::unexpected(Error{fmt::format("invalid column name: {}", c.name)});
    cols += fmt::format(", {} {}", col_sql(c.name), sql_type(c.type));
    if (!c.nullable) cols += " NOT NULL";
  }
  if (auto r = exec(rep_->db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto rollback = [&](Error e) -> Result<Table> {
    (void)exec(rep_->db, "ROLLBACK");
    return std::unexpected(std::move(e));
  };
  {
    Stmt exists(rep_->db, "SELECT 1 FROM _vs_layout WHERE tbl = ?");
    exists.bind_text(1, name);
    if (exists.step() == SQLITE_ROW) return rollback(Error{fmt::format("table {} already exists", name)});
  }
  if (auto r = exec(rep_->db, fmt::format("CREATE TABLE {} ({})", table_sql(name), cols)); !r)
    return rollback(Error{fmt::format("create table {}: {}", name, r.error().message)});
  Stmt ins(rep_->db, "INSERT INTO _vs_layout(tbl, pos, name, type, dim, nullable) VALUES (?,?,?,?,?,?)");
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    const ColumnDef& c = layout.columns[i];
    ins.bind_text(1, name);
    ins.bind_u64(2, i);
    ins.bind_text(3, c.name);
    ins.bind_u64(4, static_cast<std::uint64_t>(c.type));
    ins.bind_u64(5, c.dimension);
    ins.bind_u64(6, c.nullable ? 1 : 0);
    if (ins.step() != SQLITE_DONE) return rollback(sql_error(rep_->db, "create table"));
    ins.reset();
  }
  if (auto r = exec(rep_->db, "COMMIT"); !r) return rollback(r.error());
  auto rep = std::make_unique<Table::Rep>();
  rep->db = rep_;
  rep->name = std::string(name);
  rep->layout = layout;
  return Table(std::move(rep));
}

Result<Table> Database::open_table(std::string_view name) const {
  Stmt st(rep_->db, "SELECT name, type, dim, nullable FROM _vs_layout WHERE tbl = ? ORDER BY pos");
  if (!st.ok()) return std::unexpected(sql_error(rep_->db, "open table"));
  st.bind_text(1, name);
  auto rep = std::make_unique<Table::Rep>();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    rep->layout.columns.push_back({st.text(0), static_cast<ColumnType>(st.u64(1)),
                                   static_cast<std::uint32_t>(st.u64(2)), st.u64(3) != 0});
  }
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(rep_->db, "open table"));
  if (rep->layout.columns.empty())
    return std::unexpected(Error{fmt::format("table {} does not exist", name)});
  rep->db = rep_;
  rep->name = std::string(name);
  return Table(std::move(rep));
}

Result<void> Database::drop_table(std::string_view name) {
  if (!valid_name(name)) return std::unexpected(Error{fmt::format("invalid table name: {}", name)});
  const RowsChanged changed;
  if (auto r = exec(rep_->db, "BEGIN IMMEDIATE"); !r) return r;
  for (const std::string& sql : {fmt::format("DROP TABLE IF EXISTS {}", table_sql(name)),
                                 fmt::format("DELETE FROM _vs_layout WHERE tbl = '{}'", name),
                                 fmt::format("DELETE FROM _vs_index WHERE tbl = '{}'", name)}) {
    if (auto r = exec(rep_->db, sql); !r) {
      (void)exec(rep_->db, "ROLLBACK");
      return r;
    }
  }
  if (auto r = exec(rep_->db, "COMMIT"); !r) return r;
  forget_row_copies((rep_->folder / fmt::format("{}.", name)).string());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(rep_->folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(std::string(name) + ".") && file.ends_with(".ivfpq"))
      std::filesystem::remove(entry.path(), ec);
  }
  return {};
}

// ---- table ----

Table::Table(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Table::~Table() = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;

std::uint64_t rows_generation() { return g_rows_generation.load(std::memory_order_acquire); }

const std::string& Table::name() const { return rep_->name; }
const std::filesystem::path& Table::folder() const { return rep_->db->folder; }
const Layout& Table::layout() const { return rep_->layout; }

Result<std::uint64_t> Table::count_rows() const {
  Stmt st(rep_->h(), fmt::format("SELECT count(*) FROM {}", table_sql(rep_->name)));
  if (!st.ok() || st.step() != SQLITE_ROW) return std::unexpected(sql_error(rep_->h(), "count rows"));
  return st.u64(0);
}

Result<void> Table::append(const Batch& batch) {
  const Layout& layout = rep_->layout;
  std::vector<const Column*> cols;
  for (const ColumnDef& column_def : layout.columns) {
    const Column* c = batch.find(column_def.name, column_def.type);
    if (!c)
      return std::unexpected(
          Error{fmt::format("append: batch has no column {} of the table's type", column_def.name)});
    const std::size_t want =
        column_def.type == ColumnType::vector_f32 ? batch.rows * column_def.dimension : batch.rows;
    const std::size_t have = is_int(column_def.type)               ? c->ints.size()
                             : column_def.type == ColumnType::text ? c->texts.size()
                                                                   : c->floats.size();
    if (have != want)
      return std::unexpected(
          Error{fmt::format("append: column {} holds {} values, not {}", column_def.name, have, want)});
    cols.push_back(c);
  }
  if (batch.rows == 0) return {};
  std::string names, marks;
  for (const ColumnDef& column_def : layout.columns) {
    names.append(names.empty() ? "" : ",").append(col_sql(column_def.name));
    marks += marks.empty() ? "?" : ",?";
  }
  sqlite3* db = rep_->h();
  const RowsChanged changed;
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  Stmt ins(db, fmt::format("INSERT INTO {} ({}) VALUES ({})", table_sql(rep_->name), names, marks));
  if (!ins.ok()) {
    Error e = sql_error(db, "append");
    (void)exec(db, "ROLLBACK");
    return std::unexpected(e);
  }
  for (std::size_t row = 0; row < batch.rows; ++row) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const ColumnDef& column_def = layout.columns[i];
      const int at = static_cast<int>(i + 1);
      if (is_int(column_def.type)) {
        ins.bind_u64(at, cols[i]->ints[row]);
      } else if (column_def.type == ColumnType::f32) {
        sqlite3_bind_double(ins.get(), at, cols[i]->floats[row]);
      } else if (column_def.type == ColumnType::text) {
        ins.bind_text(at, cols[i]->texts[row]);
      } else {
        ins.bind_blob(at, cols[i]->floats.data() + row * column_def.dimension,
                      column_def.dimension * sizeof(float));
      }
    }
    if (ins.step() != SQLITE_DONE) {
      Error e = sql_error(db, "append");
      ins.reset();
      (void)exec(db, "ROLLBACK");
      return std::unexpected(e);
    }
    ins.reset();
  }
  if (auto r = exec(db, "COMMIT"); !r) {
    (void)exec(db, "ROLLBACK");
    return r;
  }
  return {};
}

Result<void> Table::delete_rows(std::string_view filter) {
  auto parsed = parse_filter(filter, rep_->layout);
  if (!parsed) return std::unexpected(parsed.error());
  const RowsChanged changed;
  sqlite3* db = rep_->h();
  // The deleted rowids, read in the delete's own transaction, leave the copies of the rows this
  // process keeps in memory (their hits' columns are read from the copies, not the table). Inside
  // a transaction of the caller's (a scan's, on this handle) the delete joins it, as it always did.
  const bool own = sqlite3_get_autocommit(db) != 0;
  if (own) {
    if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  }
  const auto fail = [&](std::string_view what) {
    Error e = sql_error(db, what);
    if (own) (void)exec(db, "ROLLBACK");
    return std::unexpected(e);
  };
  std::vector<std::uint64_t> ids;
  {
    Stmt which(db, fmt::format("SELECT _rowid FROM {} WHERE {}", table_sql(rep_->name), parsed->sql));
    if (!which.ok()) return fail("delete");
    for (std::size_t i = 0; i < parsed->values.size(); ++i)
      which.bind_u64(static_cast<int>(i + 1), parsed->values[i]);
    int rc;
    while ((rc = which.step()) == SQLITE_ROW) ids.push_back(which.u64(0));
    if (rc != SQLITE_DONE) return fail("delete");
  }
  {
    Stmt st(db, fmt::format("DELETE FROM {} WHERE {}", table_sql(rep_->name), parsed->sql));
    if (!st.ok()) return fail("delete");
    for (std::size_t i = 0; i < parsed->values.size(); ++i)
      st.bind_u64(static_cast<int>(i + 1), parsed->values[i]);
    if (st.step() != SQLITE_DONE) return fail("delete");
  }
  if (own) {
    if (auto r = exec(db, "COMMIT"); !r) {
      (void)exec(db, "ROLLBACK");
      return r;
    }
  }
  mark_rows_gone(rep_->db->folder, rep_->name, ids);
  return {};
}

namespace {

// The selected columns of a query, and a batch being filled from statement rows.
struct Projection {
  std::vector<ColumnDef> column_defs;
  std::string select;
};

Result<Projection> make_projection(const Layout& layout, const std::vector<std::string>& names) {
  Projection p;
  if (names.empty()) {
    p.column_defs = layout.columns;
  } else {
    for (const std::string& n : names) {
      const ColumnDef* column_def = layout.find(n);
      if (!column_def) return std::unexpected(Error{fmt::format("no column {}", n)});
      p.column_defs.push_back(*column_def);
    }
  }
  for (const ColumnDef& s : p.column_defs) p.select.append(1, ',').append(col_sql(s.name));
  return p;
}

Batch empty_batch(const std::vector<ColumnDef>& column_defs, bool with_rowid) {
  Batch b;
  for (const ColumnDef& s : column_defs) b.columns.push_back({s, {}, {}});
  if (with_rowid) b.columns.push_back({{"_rowid", ColumnType::u64, 0, false}, {}, {}});
  return b;
}

// Appends the statement's current row (rowid at column 0, then the projection) to the batch.
void take_row(const Stmt& st, const std::vector<ColumnDef>& column_defs, bool with_rowid, Batch& b) {
  for (std::size_t i = 0; i < column_defs.size(); ++i) {
    const ColumnDef& s = column_defs[i];
    const int at = static_cast<int>(i + 1);
    if (is_int(s.type)) {
      b.columns[i].ints.push_back(st.u64(at));
    } else if (s.type == ColumnType::f32) {
      b.columns[i].floats.push_back(static_cast<float>(sqlite3_column_double(st.get(), at)));
    } else if (s.type == ColumnType::text) {
      b.columns[i].texts.push_back(st.text(at));
    } else {
      const auto* p = static_cast<const float*>(sqlite3_column_blob(st.get(), at));
      const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), at)) / sizeof(float);
      for (std::size_t d = 0; d < s.dimension; ++d) b.columns[i].floats.push_back(p && d < n ? p[d] : 0.0f);
    }
  }
  if (with_rowid) b.columns.back().ints.push_back(st.u64(0));
  ++b.rows;
}

}  // namespace

Result<void> Table::scan(const ScanOptions& options, const std::function<bool(const Batch&)>& sink) const {
  auto proj = make_projection(rep_->layout, options.projection);
  if (!proj) return std::unexpected(proj.error());
  std::string where;
  std::vector<std::uint64_t> values;
  if (options.filter) {
    auto parsed = parse_filter(*options.filter, rep_->layout);
    if (!parsed) return std::unexpected(parsed.error());
    where = " WHERE " + parsed->sql;
    values = std::move(parsed->values);
  }
  sqlite3* db = rep_->h();
  // One read transaction: every batch comes from the same snapshot, whatever writers do meanwhile.
  if (auto r = exec(db, "BEGIN"); !r) return r;
  Stmt st(db, fmt::format("SELECT _rowid{} FROM {}{}", proj->select, table_sql(rep_->name), where));
  if (!st.ok()) {
    Error e = sql_error(db, "scan");
    (void)exec(db, "COMMIT");
    return std::unexpected(e);
  }
  for (std::size_t i = 0; i < values.size(); ++i) st.bind_u64(static_cast<int>(i + 1), values[i]);
  const std::size_t per_batch = std::max<std::size_t>(1, options.batch_rows);
  Batch batch = empty_batch(proj->column_defs, options.with_rowid);
  int rc;
  bool go_on = true;
  while (go_on && (rc = st.step()) == SQLITE_ROW) {
    take_row(st, proj->column_defs, options.with_rowid, batch);
    if (batch.rows == per_batch) {
      go_on = sink(batch);
      batch = empty_batch(proj->column_defs, options.with_rowid);
    }
  }
  if (go_on && rc != SQLITE_DONE) {
    Error e = sql_error(db, "scan");
    (void)exec(db, "COMMIT");
    return std::unexpected(e);
  }
  if (go_on && batch.rows > 0) sink(batch);
  (void)exec(db, "COMMIT");
  return {};
}

Result<std::vector<IndexInfo>> Table::list_indexes() const {
  Stmt st(rep_->h(), "SELECT name, columns, kind FROM _vs_index WHERE tbl = ? ORDER BY name");
  if (!st.ok()) return std::unexpected(sql_error(rep_->h(), "list indexes"));
  st.bind_text(1, rep_->name);
  std::vector<IndexInfo> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    IndexInfo info{st.text(0), {}, static_cast<IndexKind>(st.u64(2))};
    std::string cols = st.text(1);
    for (std::size_t start = 0; start <= cols.size();) {
      const std::size_t comma = std::min(cols.find(',', start), cols.size());
      if (comma > start) info.columns.push_back(cols.substr(start, comma - start));
      start = comma + 1;
    }
    out.push_back(std::move(info));
  }
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(rep_->h(), "list indexes"));
  return out;
}

Result<void> Table::create_btree_index(std::string_view column) {
  const ColumnDef* column_def = rep_->layout.find(column);
  if (!column_def || !is_int(column_def->type))
    return std::unexpected(Error{fmt::format("no integer column {}", column)});
  const std::string name = fmt::format("{}_idx", column);
  sqlite3* db = rep_->h();
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  const std::string sql_name = fmt::format("\"i_{}_{}\"", rep_->name, column);
  for (const std::string& sql :
       {fmt::format("DROP INDEX IF EXISTS {}", sql_name),
        fmt::format("CREATE INDEX {} ON {} ({})", sql_name, table_sql(rep_->name), col_sql(column))}) {
    if (auto r = exec(db, sql); !r) {
      (void)exec(db, "ROLLBACK");
      return r;
    }
  }
  Stmt del(db, "DELETE FROM _vs_index WHERE tbl = ? AND columns = ?");
  del.bind_text(1, rep_->name);
  del.bind_text(2, column);
  del.step();
  Stmt ins(db, "INSERT INTO _vs_index(tbl, name, columns, kind) VALUES (?,?,?,?)");
  ins.bind_text(1, rep_->name);
  ins.bind_text(2, name);
  ins.bind_text(3, column);
  ins.bind_u64(4, static_cast<std::uint64_t>(IndexKind::btree));
  if (ins.step() != SQLITE_DONE) {
    Error e = sql_error(db, "create index");
    (void)exec(db, "ROLLBACK");
    return std::unexpected(e);
  }
  return exec(db, "COMMIT");
}

namespace {

struct VectorIndexRow {
  std::string name;
  std::uint64_t max_rowid = 0;
  std::uint64_t trained_rows = 0;
  DistanceType distance = DistanceType::cosine;
  std::uint64_t version = 0;
};

std::optional<VectorIndexRow> vector_index_row(sqlite3* db, const std::string& table,
                                               std::string_view column) {
  Stmt st(db,
          "SELECT name, max_rowid, trained_rows, distance, version FROM _vs_index WHERE tbl = ? AND columns "
          "= ? AND kind = ?");
  st.bind_text(1, table);
  st.bind_text(2, column);
  st.bind_u64(3, static_cast<std::uint64_t>(IndexKind::ivf_pq));
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return VectorIndexRow{st.text(0), st.u64(1), st.u64(2), static_cast<DistanceType>(st.u64(3)), st.u64(4)};
}

// Makes the rows' bytes for an index of cosine distances that just changed, so that the next
// query does not wait for them (half a second at 1.28M rows on four cores). A failure leaves that
// query to make them.
void warm_byte_rows(sqlite3* db, const std::string& table, const ColumnDef& column,
                    const std::filesystem::path& file) {
  if (!ByteRows::available()) return;
  const auto row = vector_index_row(db, table, column.name);
  if (!row || row->distance != DistanceType::cosine || row->trained_rows < kExactBelowRows) return;
  const std::shared_ptr<const IvfIndex> index = load_index(file, row->version);
  if (!index) return;
  auto copy = row_copy(db, table, column, file.string(), row->max_rowid);
  if (copy) (void)byte_rows(db, table, column, file.string(), *copy, index, row->max_rowid);
}

// Reads (rowid, vector) of rows with rowid above `after`, normalized for cosine.
Result<std::pair<std::vector<idx_t>, std::vector<float>>> read_vectors(sqlite3* db, const std::string& table,
                                                                       std::string_view column,
                                                                       std::uint32_t dim, std::uint64_t after,
                                                                       bool unit) {
  Stmt st(db, fmt::format("SELECT _rowid, {} FROM {} WHERE _rowid > ? ORDER BY _rowid", col_sql(column),
                          table_sql(table)));
  if (!st.ok()) return std::unexpected(sql_error(db, "read vectors"));
  st.bind_u64(1, after);
  std::vector<idx_t> ids;
  std::vector<float> data;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    ids.push_back(static_cast<idx_t>(st.u64(0)));
    const auto* p = static_cast<const float*>(sqlite3_column_blob(st.get(), 1));
    const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)) / sizeof(float);
    const std::size_t at = data.size();
    for (std::size_t d = 0; d < dim; ++d) data.push_back(p && d < n ? p[d] : 0.0f);
    if (unit) normalize(data.data() + at, dim);
  }
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(db, "read vectors"));
  return std::make_pair(std::move(ids), std::move(data));
}

// The ids an IVF index holds whose rows (all at or below `max_rowid`) the table no longer has.
Result<std::vector<idx_t>> deleted_ids(sqlite3* db, const std::string& table, std::uint64_t max_rowid,
                                       const IvfIndex& index) {
  Stmt st(db, fmt::format("SELECT _rowid FROM {} WHERE _rowid <= ? ORDER BY _rowid", table_sql(table)));
  if (!st.ok()) return std::unexpected(sql_error(db, "optimize index"));
  st.bind_u64(1, max_rowid);
  std::vector<idx_t> live;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) live.push_back(static_cast<idx_t>(st.u64(0)));
  if (rc != SQLITE_DONE) return std::unexpected(sql_error(db, "optimize index"));
  std::vector<idx_t> gone;
  index.for_each_id([&](std::uint64_t id) {
    if (!std::binary_search(live.begin(), live.end(), id)) gone.push_back(id);
  });
  std::sort(gone.begin(), gone.end());
  return gone;
}

Result<void> save_index(const IvfIndex& index, const std::filesystem::path& file) {
  const std::filesystem::path temp = file.string() + fmt::format(".tmp{}", ::getpid());
  // The index library opens the file with the default mode; made owner-only first, it stays so.
  std::error_code gone;
  std::filesystem::remove(temp, gone);
  if (auto made = base::ensure_private_file(temp); !made)
    return std::unexpected(Error{fmt::format("write index: {}", made.error().message())});
  if (auto written = index.save(temp); !written) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return written;
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) return std::unexpected(Error{fmt::format("write index: {}", ec.message())});
  return {};
}

}  // namespace

Result<void> Table::create_ivf_pq_index(std::string_view column, const IvfPqParams& params) {
  const ColumnDef* column_def = rep_->layout.find(column);
  if (!column_def || column_def->type != ColumnType::vector_f32 || column_def->dimension % kCodedValues != 0)
    return std::unexpected(Error{fmt::format("no vector column {}", column)});
  sqlite3* db = rep_->h();
  auto counted = count_rows();
  if (!counted) return std::unexpected(counted.error());
  if (*counted < kMinTrainRows)
    return std::unexpected(Error{fmt::format("too few rows to train an index: {}", *counted)});
  const auto old = vector_index_row(db, rep_->name, column);
  auto record = [&](std::uint64_t max_rowid, std::uint64_t trained_rows) -> Result<void> {
    Stmt del(db, "DELETE FROM _vs_index WHERE tbl = ? AND columns = ?");
    del.bind_text(1, rep_->name);
    del.bind_text(2, column);
    del.step();
    Stmt ins(db,
             "INSERT INTO _vs_index(tbl, name, columns, kind, max_rowid, trained_rows, distance, version) "
             "VALUES (?,?,?,?,?,?,?,?)");
    ins.bind_text(1, rep_->name);
    ins.bind_text(2, fmt::format("{}_idx", column));
    ins.bind_text(3, column);
    ins.bind_u64(4, static_cast<std::uint64_t>(IndexKind::ivf_pq));
    ins.bind_u64(5, max_rowid);
    ins.bind_u64(6, trained_rows);
    ins.bind_u64(7, static_cast<std::uint64_t>(params.distance));
    ins.bind_u64(8, (old ? old->version : 0) + 1);
    if (ins.step() != SQLITE_DONE) return std::unexpected(sql_error(db, "create index"));
    return {};
  };
  if (*counted < kExactBelowRows) {
    // A small table is searched exactly: the index is recorded as covering its rows and trained
    // once the table is large enough for partitions to pay (optimize_indexes does that). An index
    // trained on a few hundred rows would otherwise go on serving the table at any size.
    Stmt top(db, fmt::format("SELECT coalesce(max(_rowid), 0) FROM {}", table_sql(rep_->name)));
    if (top.step() != SQLITE_ROW) return std::unexpected(sql_error(db, "create index"));
    std::error_code ec;
    std::filesystem::remove(rep_->index_file(column), ec);
    return record(top.u64(0), 0);
  }
  const bool unit = params.distance != DistanceType::l2;
  auto vectors =
      read_vectors(db, rep_->name, column, column_def->dimension, 0, params.distance == DistanceType::cosine);
  if (!vectors) return std::unexpected(vectors.error());
  const auto& [ids, data] = *vectors;
  const std::uint64_t rows = ids.size();
  if (rows < kMinTrainRows)
    return std::unexpected(Error{fmt::format("too few rows to train an index: {}", rows)});
  const IvfTraining training{partitions_for(rows), params.max_iterations, params.sample_rate};
  const IvfMetric metric = unit ? IvfMetric::inner_product : IvfMetric::l2;
  // The training's k-means rounds and adding the rows each give every thread whole blocks of rows,
  // with nothing to wait for until a round ends, so both take every core (128,000 rows at a load
  // of 60 on sixteen cores: 7.0 s against 9.0 on four). Other work keeps faiss's OpenMP teams at
  // four threads: they spin while they wait, and in a daemon whose other pools are busy a full team
  // turned a seconds-long step into minutes.
  omp_set_num_threads(omp_get_num_procs());
  auto index = IvfIndex::train(metric, column_def->dimension, data, training);
  if (index) index->add(data, ids);
  omp_set_num_threads(4);
  if (!index) return std::unexpected(index.error());
  if (auto saved = save_index(*index, rep_->index_file(column)); !saved) return saved;
  if (auto r = record(static_cast<std::uint64_t>(ids.back()), rows); !r) return r;
  warm_row_copy(db, rep_->name, *column_def, rep_->index_file(column).string(), ids.back());
  warm_byte_rows(db, rep_->name, *column_def, rep_->index_file(column));
  return {};
}

Result<std::optional<IndexStats>> Table::index_stats(std::string_view index_name) const {
  sqlite3* db = rep_->h();
  Stmt st(db, "SELECT columns, kind, max_rowid FROM _vs_index WHERE tbl = ? AND name = ?");
  st.bind_text(1, rep_->name);
  st.bind_text(2, index_name);
  if (st.step() != SQLITE_ROW) return std::optional<IndexStats>();
  const std::uint64_t max_rowid =
      static_cast<IndexKind>(st.u64(1)) == IndexKind::ivf_pq ? st.u64(2) : UINT64_MAX >> 1;
  Stmt count(db, fmt::format("SELECT count(*), coalesce(sum(_rowid > ?), 0) FROM {}", table_sql(rep_->name)));
  count.bind_u64(1, max_rowid);
  if (count.step() != SQLITE_ROW) return std::unexpected(sql_error(db, "index statistics"));
  const std::uint64_t all = count.u64(0), unindexed = count.u64(1);
  return std::optional<IndexStats>(IndexStats{all - unindexed, unindexed});
}

Result<void> Table::optimize_indexes() {
  sqlite3* db = rep_->h();
  for (const ColumnDef& column_def : rep_->layout.columns) {
    if (column_def.type != ColumnType::vector_f32) continue;
    const auto row = vector_index_row(db, rep_->name, column_def.name);
    if (!row) continue;
    auto rows = count_rows();
    if (!rows) return std::unexpected(rows.error());
    // An index trained on a small table keeps its partitions when the table grows; past a few
    // times its training size they no longer fit the data, so it is trained again.
    const bool ready_to_train = row->trained_rows == 0 && *rows >= kExactBelowRows;
    // A trained index whose file went missing or cannot be read is trained again: the rows are all
    // still in the table, and giving up here would fail every later upkeep the same way.
    std::shared_ptr<const IvfIndex> loaded;
    if (row->trained_rows > 0) {
      std::error_code ec;
      if (std::filesystem::exists(rep_->index_file(column_def.name), ec))
        loaded = load_index(rep_->index_file(column_def.name), row->version);
    }
    const bool lost = row->trained_rows > 0 && !loaded;
    if (ready_to_train || lost || (row->trained_rows > 0 && *rows >= kRetrainGrowth * row->trained_rows)) {
      if (auto r = create_ivf_pq_index(column_def.name, {row->distance, 256, 50}); !r) return r;
      continue;
    }
    auto tail = read_vectors(db, rep_->name, column_def.name, column_def.dimension, row->max_rowid,
                             row->distance == DistanceType::cosine);
    if (!tail) return std::unexpected(tail.error());
    if (tail->first.empty()) continue;
    if (row->trained_rows == 0) {
      // Still searched exactly: the new rows only count as covered.
      Stmt up(db, "UPDATE _vs_index SET max_rowid = ?, version = version + 1 WHERE tbl = ? AND name = ?");
      up.bind_u64(1, static_cast<std::uint64_t>(tail->first.back()));
      up.bind_text(2, rep_->name);
      up.bind_text(3, row->name);
      if (up.step() != SQLITE_DONE) return std::unexpected(sql_error(db, "optimize index"));
      continue;
    }
    auto gone = deleted_ids(db, rep_->name, row->max_rowid, *loaded);
    if (!gone) return std::unexpected(gone.error());
    // Readers may be searching the shared object: the changes go to a private copy.
    auto copy = IvfIndex::load(rep_->index_file(column_def.name));
    if (!copy) return std::unexpected(Error{fmt::format("optimize index: {}", copy.error().message)});
    // Deleted rows would go on taking candidate places from live ones in every query until the
    // next training; they leave while the file is written anyway.
    if (!gone->empty())
      copy->remove_if([&](std::uint64_t id) { return std::binary_search(gone->begin(), gone->end(), id); });
    omp_set_num_threads(omp_get_num_procs());
    copy->add(tail->second, tail->first);
    omp_set_num_threads(4);
    if (auto saved = save_index(*copy, rep_->index_file(column_def.name)); !saved) return saved;
    Stmt up(db, "UPDATE _vs_index SET max_rowid = ?, version = version + 1 WHERE tbl = ? AND name = ?");
    up.bind_u64(1, static_cast<std::uint64_t>(tail->first.back()));
    up.bind_text(2, rep_->name);
    up.bind_text(3, row->name);
    if (up.step() != SQLITE_DONE) return std::unexpected(sql_error(db, "optimize index"));
    warm_row_copy(db, rep_->name, column_def, rep_->index_file(column_def.name).string(), tail->first.back());
    warm_byte_rows(db, rep_->name, column_def, rep_->index_file(column_def.name));
  }
  return {};
}

Result<Table> Table::reopen() const {
  auto db = Database::connect(rep_->db->folder);
  if (!db) return std::unexpected(db.error());
  return db->open_table(rep_->name);
}

Result<Batch> Table::nearest(const NearestQuery& query) const {
  auto batches = nearest_many(query, std::span<const std::vector<float>>(&query.vector, 1));
  if (!batches) return std::unexpected(batches.error());
  return std::move(batches->front());
}

namespace {

struct NearHit {
  float distance;
  std::uint64_t rowid;
};
// Nearest first, then the lower rowid; a distance that is not a number comes after every other.
bool near_before(const NearHit& a, const NearHit& b) {
  const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.rowid < b.rowid;
}

// The k best hits seen so far, as a heap with the worst kept on top.
class NearestK {
 public:
  explicit NearestK(std::size_t k) : k_(k) {}
  void offer(NearHit h) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back(h);
      std::push_heap(heap_.begin(), heap_.end(), near_before);
    } else if (near_before(h, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), near_before);
      heap_.back() = h;
      std::push_heap(heap_.begin(), heap_.end(), near_before);
    }
  }
  std::vector<NearHit> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), near_before);
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<NearHit> heap_;
};

// Who asked for which candidate: the distinct rowids of every query's candidates (each query's in
// any order), ascending, each with the queries that asked for it, in query order.
class AskedRows {
 public:
  explicit AskedRows(const std::vector<std::vector<std::uint64_t>>& candidates) {
    std::uint64_t hi = 0;
    for (const std::vector<std::uint64_t>& c : candidates) {
      for (const std::uint64_t id : c) {
        lo_ = std::min(lo_, id);
        hi = std::max(hi, id);
      }
      asked_ += c.size();
    }
    if (asked_ == 0) return;
    span_ = hi - lo_ + 1;
    // A batch's candidates can cover much of a table. Past one asked row in eight of their rowid
    // span, counting them by their offset in the span is quicker than sorting them.
    dense_ = asked_ >= (span_ - 1) / 8;
    if (dense_) {
      first_.assign(span_ + 1, 0);
      for (const std::vector<std::uint64_t>& c : candidates)
        for (const std::uint64_t id : c) ++first_[id - lo_ + 1];
      for (std::size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
      who_.resize(asked_);
      std::vector<std::uint32_t> fill(first_.begin(), first_.end() - 1);
      for (std::size_t v = 0; v < candidates.size(); ++v)
        for (const std::uint64_t id : candidates[v]) who_[fill[id - lo_]++] = static_cast<std::uint32_t>(v);
      return;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;  // (rowid, query), by rowid
    pairs.reserve(asked_);
    for (std::size_t v = 0; v < candidates.size(); ++v)
      for (const std::uint64_t id : candidates[v]) pairs.emplace_back(id, static_cast<std::uint32_t>(v));
    sort_by_row(pairs);
    for (const auto& [id, v] : pairs) {
      if (ids_.empty() || ids_.back() != id) {
        ids_.push_back(id);
        first_.push_back(static_cast<std::uint32_t>(who_.size()));
      }
      who_.push_back(v);
    }
    first_.push_back(static_cast<std::uint32_t>(who_.size()));
  }

  std::size_t asked() const { return asked_; }
  bool dense() const { return dense_; }
  std::uint64_t lo() const { return lo_; }
  std::uint64_t hi() const { return lo_ + span_ - 1; }
  // The distinct rowids, when not dense.
  const std::vector<std::uint64_t>& ids() const { return ids_; }

  // The queries that asked for `id`; none for a row nobody asked for.
  std::span<const std::uint32_t> who(std::uint64_t id) const {
    std::size_t at;
    if (dense_) {
      if (id < lo_ || id - lo_ >= span_) return {};
      at = id - lo_;
    } else {
      const auto found = std::lower_bound(ids_.begin(), ids_.end(), id);
      if (found == ids_.end() || *found != id) return {};
      at = static_cast<std::size_t>(found - ids_.begin());
    }
    return std::span<const std::uint32_t>(who_.data() + first_[at], who_.data() + first_[at + 1]);
  }

  // `take(rowid, queries)` for every asked row, ascending.
  template <class Take>
  void each(Take take) const {
    const std::size_t places = first_.empty() ? 0 : first_.size() - 1;
    for (std::size_t at = 0; at < places; ++at) {
      if (first_[at] == first_[at + 1]) continue;
      take(dense_ ? lo_ + at : ids_[at],
           std::span<const std::uint32_t>(who_.data() + first_[at], who_.data() + first_[at + 1]));
    }
  }

 private:
  // Sorts (rowid, query) pairs as std::sort does. A large table's batch asks for about 100,000
  // pairs spread over a million rowids, and a comparison sort of them cost a twentieth of the
  // store's time: where the span's offsets fit in 24 bits they are counted into place by 12 bits
  // at a time (each pass keeps the order of the one before, and the pairs come in query order).
  void sort_by_row(std::vector<std::pair<std::uint64_t, std::uint32_t>>& pairs) const {
    constexpr int kBits = 12;
    constexpr std::size_t kBins = std::size_t{1} << kBits;
    if (pairs.size() < 4096 || span_ > (std::uint64_t{1} << (2 * kBits))) {
      std::sort(pairs.begin(), pairs.end());
      return;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> other(pairs.size());
    std::vector<std::uint32_t> start(kBins);
    for (int pass = 0; pass < 2; ++pass) {
      const int shift = pass * kBits;
      const auto bin = [&](const std::pair<std::uint64_t, std::uint32_t>& p) {
        return static_cast<std::size_t>(((p.first - lo_) >> shift) & (kBins - 1));
      };
      std::fill(start.begin(), start.end(), 0u);
      for (const auto& p : pairs) ++start[bin(p)];
      std::uint32_t at = 0;
      for (std::uint32_t& s : start) {
        const std::uint32_t count = s;
        s = at;
        at += count;
      }
      for (const auto& p : pairs) other[start[bin(p)]++] = p;
      pairs.swap(other);
    }
  }

  std::size_t asked_ = 0;
  bool dense_ = false;
  std::uint64_t lo_ = UINT64_MAX;
  std::uint64_t span_ = 0;
  std::vector<std::uint32_t>
      first_;  // by place (offset in the span, or index in ids_): where its askers start
  std::vector<std::uint32_t> who_;
  std::vector<std::uint64_t> ids_;
};

// Runs `sql_of(n)` (a statement with n rowid marks first, then the filter's values) over `ids` in
// chunks and hands every row to `take`; the statement of a full chunk is prepared once.
constexpr std::size_t kIdsPerStatement = 500;
Result<void> for_rows_by_id(sqlite3* db, std::span<const std::uint64_t> ids,
                            const std::function<std::string(std::size_t)>& sql_of,
                            const std::function<void(Stmt&, int)>& bind_rest,
                            const std::function<void(const Stmt&)>& take) {
  std::optional<Stmt> full;
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, ids.size() - at);
    std::optional<Stmt> partial;
    Stmt* st = nullptr;
    if (n == kIdsPerStatement) {
      if (!full) full.emplace(db, sql_of(n));
      st = &*full;
      st->reset();
    } else {
      partial.emplace(db, sql_of(n));
      st = &*partial;
    }
    for (std::size_t i = 0; i < n; ++i) st->bind_u64(static_cast<int>(i + 1), ids[at + i]);
    bind_rest(*st, static_cast<int>(n + 1));
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) take(*st);
    if (rc != SQLITE_DONE) return std::unexpected(sql_error(db, "nearest"));
  }
  return {};
}

std::string marks_of(std::size_t n) {
  std::string marks;
  for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
  return marks;
}

}  // namespace

Result<std::vector<Batch>> Table::nearest_many(const NearestQuery& settings,
                                               std::span<const std::vector<float>> vectors) const {
  const ColumnDef* vector_column = nullptr;
  for (const ColumnDef& s : rep_->layout.columns)
    if (s.type == ColumnType::vector_f32) vector_column = &s;
  if (!vector_column) return std::unexpected(Error{"table has no vector column"});
  const std::size_t dim = vector_column->dimension;
  for (const std::vector<float>& v : vectors)
    if (v.size() != dim)
      return std::unexpected(Error{fmt::format("query vector has {} values, not {}", v.size(), dim)});
  auto proj = make_projection(rep_->layout, settings.projection);
  if (!proj) return std::unexpected(proj.error());
  std::optional<SqlFilter> filter;
  if (settings.filter) {
    auto parsed = parse_filter(*settings.filter, rep_->layout);
    if (!parsed) return std::unexpected(parsed.error());
    filter = std::move(*parsed);
  }
  sqlite3* db = rep_->h();
  const auto index_row = vector_index_row(db, rep_->name, vector_column->name);
  const DistanceType dist =
      settings.distance.value_or(index_row ? index_row->distance : DistanceType::cosine);
  const std::size_t k = settings.k;
  const std::string where = filter ? " AND (" + filter->sql + ")" : std::string();
  auto bind_filter = [&](Stmt& st, int first) {
    if (filter)
      for (std::size_t i = 0; i < filter->values.size(); ++i)
        st.bind_u64(first + static_cast<int>(i), filter->values[i]);
  };

  // The index serves once it was trained on a table past the exact threshold (it is trained again
  // as the table grows, so its training size follows the table's).
  std::shared_ptr<const IvfIndex> index;
  if (index_row && index_row->trained_rows >= kExactBelowRows)
    index = load_index(rep_->index_file(vector_column->name), index_row->version);

  // Candidate rowids of each query, in the index's order (the rows are read by rowid through
  // `AskedRows`, so nothing sorts them): from the index (2k per result by default) plus the rows it
  // does not cover; without an index, every matching row.
  std::uint64_t exact_after = 0;
  std::vector<std::vector<std::uint64_t>> candidates(vectors.size());
  std::shared_ptr<const RowCopy> copy;
  const std::string copy_key = rep_->index_file(vector_column->name).string();
  bool scanned = false;
  if (index && k > 0 && !filter && dist == DistanceType::cosine && ByteRows::available() &&
      (vectors.size() >= kByteBatch || index->size() * dim <= kCachedByteRows)) {
    // The rows' bytes choose the candidates among the rows of more partitions than the index's
    // codes would probe, with nearer estimates, so that fewer candidates are measured exactly.
    // (A scan of every row's bytes was slower than this at 38,400 rows: 82 ms for 1,500
    // queries against 70, and the index serves only tables past kExactBelowRows.)
    exact_after = index_row->max_rowid;
    auto got = row_copy(db, rep_->name, *vector_column, copy_key, exact_after);
    if (!got) return std::unexpected(got.error());
    copy = std::move(*got);
    if (std::shared_ptr<const ByteRows> bytes =
            byte_rows(db, rep_->name, *vector_column, copy_key, copy, index, exact_after)) {
      const std::size_t want = std::max<std::size_t>(
          k * std::max<std::uint32_t>(settings.refine_factor.value_or(2), 1),
          std::min<std::size_t>(settings.min_candidates.value_or(kMinByteCandidates), k * 128));
      std::vector<float> queries(vectors.size() * dim);
      for (std::size_t v = 0; v < vectors.size(); ++v) {
        float* q = queries.data() + v * dim;
        std::copy(vectors[v].begin(), vectors[v].end(), q);
        normalize(q, dim);
      }
      std::vector<std::vector<std::uint32_t>> probed;
      index->nearest_lists(queries, byte_probes_for(index->lists()), probed);
      bytes->nearest(queries, want, candidates, &probed);
      // Where the probed partitions held too few rows, every row is estimated.
      const std::size_t expected = std::min(want, index->size());
      for (std::size_t v = 0; v < vectors.size(); ++v) {
        if (candidates[v].size() >= expected) continue;
        std::vector<std::vector<std::uint64_t>> again;
        bytes->nearest(std::span<const float>(queries).subspan(v * dim, dim), want, again);
        candidates[v] = std::move(again.front());
      }
      scanned = true;
    }
  }
  if (index && k > 0 && !scanned) {
    exact_after = index_row->max_rowid;
    // Product-quantized distances blur near neighbours, so at least kMinCandidates candidates are
    // re-ranked by their exact distances even when k times the refine factor is fewer (or the
    // fewer a query asks for with `min_candidates`).
    const std::size_t want = std::max<std::size_t>(
        k * std::max<std::uint32_t>(settings.refine_factor.value_or(2), 1),
        std::min<std::size_t>(settings.min_candidates.value_or(kMinCandidates), k * 128));
    IvfProbe probe;
    probe.lists = probes_for(index->lists());
    probe.candidates = want;
    std::size_t allowed_count = 0;
    if (filter) {
      // The filter decides before the nearest are chosen: rows outside it never take a place.
      auto allowed = allowed_rows(db, rep_->name, rep_->allowed, *filter, exact_after);
      if (!allowed) return std::unexpected(allowed.error());
      allowed_count = (*allowed)->count;
      probe.filtered = true;
      probe.allowed = (*allowed)->bitmap;
    }
    if (filter && allowed_count < kExactBelowRows) {
      // A narrow filter leaves few rows in each probed partition; reading them all is exact and
      // cheaper than probing every partition.
      exact_after = 0;
    } else {
      std::vector<float> queries(vectors.size() * dim);
      for (std::size_t v = 0; v < vectors.size(); ++v) {
        float* q = queries.data() + v * dim;
        std::copy(vectors[v].begin(), vectors[v].end(), q);
        if (dist != DistanceType::l2) normalize(q, dim);
      }
      index->search(queries, probe, candidates);
      const std::size_t expected = std::min<std::size_t>(want, filter ? allowed_count : index->size());
      IvfProbe every = probe;
      every.lists = index->lists();
      for (std::size_t v = 0; v < vectors.size(); ++v) {
        if (candidates[v].size() < expected) {
          // The probed partitions held too few matching rows: ask every partition.
          std::vector<std::vector<std::uint64_t>> again;
          index->search(std::span<const float>(queries).subspan(v * dim, dim), every, again);
          candidates[v] = std::move(again.front());
        }
      }
    }
  }

  // With a copy of the rows in memory, the index's candidates are measured from it. A row deleted
  // since the copy was read is still in it, so each query keeps every candidate's distance, and a
  // hit whose row is gone when the hits are fetched gives its place to the next.
  if (!copy && index && exact_after > 0 && k > 0) {
    auto got = row_copy(db, rep_->name, *vector_column, copy_key, exact_after);
    if (!got) return std::unexpected(got.error());
    copy = std::move(*got);
  }
  std::vector<std::vector<NearHit>> copied(copy ? vectors.size() : 0);
  std::vector<NearestK> best(vectors.size(), NearestK(k));
  ExactDistances distances(dist, vectors, dim, [&](std::uint32_t v, std::uint64_t id, float d) {
    if (copy && id <= exact_after)
      copied[v].push_back({d, id});
    else
      best[v].offer({d, id});
  });
  if (k > 0) {
    // Exact distances for the index's candidates, read once for all the queries and offered to
    // the queries that asked for them: ids deleted since the index file was saved drop out here
    // (or, from the copy, when the hits are fetched).
    if (copy) {
      // A candidate past the rows the record covers (the file is replaced before its record) is
      // measured with the rows the index does not cover, below.
      for (std::vector<std::uint64_t>& c : candidates)
        std::erase_if(c, [exact_after](std::uint64_t id) { return id > exact_after; });
    }
    const AskedRows asked(candidates);
    auto exact_row = [&](const Stmt& st) -> const float* {
      const auto* p = static_cast<const float*>(sqlite3_column_blob(st.get(), 1));
      const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)) / sizeof(float);
      return p && n >= dim ? p : nullptr;
    };
    Result<void> read;
    if (copy) {
      std::vector<float> row(dim);
      std::vector<std::pair<std::uint64_t, std::span<const std::uint32_t>>> rows;
      asked.each([&](std::uint64_t id, std::span<const std::uint32_t> who) { rows.emplace_back(id, who); });
      // Rows a few ahead are asked for while the one at hand is measured.
      constexpr std::size_t kAhead = 8;
      for (std::size_t i = 0; i < std::min(kAhead, rows.size()); ++i) copy->prefetch(rows[i].first);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + kAhead < rows.size()) copy->prefetch(rows[i + kAhead].first);
        if (!copy->gone(rows[i].first) && copy->row(rows[i].first, row))
          distances.measure(row.data(), rows[i].first, rows[i].second);
      }
    } else if (asked.asked() > 0 && asked.dense()) {
      // Past one asked row in eight of their rowid span nearly every page of the span holds one (a
      // page holds about seven rows), so stepping through the span reads no more pages than
      // looking each row up, and spares every row the descent from the root.
      Stmt span(db, fmt::format("SELECT _rowid, {} FROM {} WHERE _rowid BETWEEN ? AND ?{}",
                                col_sql(vector_column->name), table_sql(rep_->name), where));
      span.bind_u64(1, asked.lo());
      span.bind_u64(2, asked.hi());
      bind_filter(span, 3);
      int rc;
      while ((rc = span.step()) == SQLITE_ROW) {
        const std::uint64_t id = span.u64(0);
        const std::span<const std::uint32_t> who = asked.who(id);
        if (who.empty()) continue;
        if (const float* p = exact_row(span)) distances.measure(p, id, who);
      }
      if (rc != SQLITE_DONE) read = std::unexpected(sql_error(db, "nearest"));
    } else if (asked.asked() > 0) {
      read = for_rows_by_id(
          db, asked.ids(),
          [&](std::size_t n) {
            return fmt::format("SELECT _rowid, {} FROM {} WHERE _rowid IN ({}){}",
                               col_sql(vector_column->name), table_sql(rep_->name), marks_of(n), where);
          },
          bind_filter,
          [&](const Stmt& st) {
            if (const float* p = exact_row(st)) distances.measure(p, st.u64(0), asked.who(st.u64(0)));
          });
    }
    if (!read) return std::unexpected(read.error());

    // The rows the index does not cover, read once and offered to every query. The index file is
    // replaced before its record: for a moment the record's `max_rowid` is behind the file, and a
    // row the new file covers is also read here; it is one hit, not two (a candidate row the read
    // above missed is gone, and rowids are never used again, so the tail cannot hold it).
    Stmt tail(db, fmt::format("SELECT _rowid, {} FROM {} WHERE _rowid > ?{}", col_sql(vector_column->name),
                              table_sql(rep_->name), where));
    tail.bind_u64(1, exact_after);
    bind_filter(tail, 2);
    int rc;
    std::vector<std::uint32_t> who;
    while ((rc = tail.step()) == SQLITE_ROW) {
      const float* p = exact_row(tail);
      if (!p) continue;
      const std::uint64_t id = tail.u64(0);
      // Every query but those that had the row as a candidate (measured above when it was read).
      const std::span<const std::uint32_t> had = asked.who(id);
      who.clear();
      std::size_t h = 0;
      for (std::uint32_t v = 0; v < vectors.size(); ++v) {
        if (h < had.size() && had[h] == v) {
          ++h;
          continue;
        }
        who.push_back(v);
      }
      if (who.size() == vectors.size())
        distances.measure_every(p, id);
      else
        distances.measure(p, id, who);
    }
    if (rc != SQLITE_DONE) return std::unexpected(sql_error(db, "nearest"));
    distances.flush();
  }

  // Each query's k nearest hits whose rows are still there when fetched: a row deleted since it
  // was measured gives its place to the query's next hit.
  std::vector<std::vector<NearHit>> pool(vectors.size()), hits(vectors.size());
  for (std::size_t v = 0; v < vectors.size(); ++v) {
    pool[v] = best[v].take_sorted();
    if (copy) pool[v].insert(pool[v].end(), copied[v].begin(), copied[v].end());
  }
  // The hits the copy holds with all the projected columns take them from it; the others, and
  // every hit when the copy lacks a column, are read from the table. A row deleted through this
  // process since it was measured gives its place to the query's next hit either way.
  const std::optional<std::vector<NumberPlace>> copy_places =
      copy ? copy->places_of(proj->column_defs) : std::nullopt;
  const auto from_copy = [&](std::uint64_t id) {
    return copy_places && id <= exact_after && copy->find(id).first != nullptr;
  };
  Batch fetched = empty_batch(proj->column_defs, true);
  // The fetched rows by rowid, ascending, with their places in `fetched`, and the rowids found
  // gone, ascending: sorted lists, as a batch asks for tens of thousands of hits and a hash table
  // spent a division on each look-up.
  std::vector<std::pair<std::uint64_t, std::size_t>> fetched_at;
  std::vector<std::uint64_t> gone;
  const auto place_of = [&fetched_at](std::uint64_t id) -> std::optional<std::size_t> {
    const auto found = std::lower_bound(fetched_at.begin(), fetched_at.end(), std::pair{id, std::size_t{0}});
    if (found == fetched_at.end() || found->first != id) return std::nullopt;
    return found->second;
  };
  std::vector<std::uint64_t> newly_gone;
  for (;;) {
    std::vector<std::uint64_t> wanted;
    for (std::size_t v = 0; v < vectors.size(); ++v) {
      std::vector<NearHit>& p = pool[v];
      if (!gone.empty())
        std::erase_if(
            p, [&](const NearHit& h) { return std::binary_search(gone.begin(), gone.end(), h.rowid); });
      std::size_t n = std::min(k, p.size());
      std::partial_sort(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), p.end(), near_before);
      // Nearest first, so the hits within the bound are a prefix.
      if (settings.max_distance)
        while (n > 0 && !(p[n - 1].distance <= *settings.max_distance)) --n;
      hits[v].assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
      for (const NearHit& h : hits[v]) {
        if (from_copy(h.rowid)) {
          if (copy->gone(h.rowid)) newly_gone.push_back(h.rowid);
        } else if (fetched_at.empty() || !place_of(h.rowid)) {
          wanted.push_back(h.rowid);
        }
      }
    }
    if (wanted.empty() && newly_gone.empty()) break;
    if (!newly_gone.empty()) {
      std::sort(newly_gone.begin(), newly_gone.end());
      newly_gone.erase(std::unique(newly_gone.begin(), newly_gone.end()), newly_gone.end());
      const auto old_gone = static_cast<std::ptrdiff_t>(gone.size());
      gone.insert(gone.end(), newly_gone.begin(), newly_gone.end());
      std::inplace_merge(gone.begin(), gone.begin() + old_gone, gone.end());
      newly_gone.clear();
    }
    if (wanted.empty()) continue;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const std::size_t before = fetched.rows;
    auto fetch = for_rows_by_id(
        db, wanted,
        [&](std::size_t n) {
          return fmt::format("SELECT _rowid{} FROM {} WHERE _rowid IN ({})", proj->select,
                             table_sql(rep_->name), marks_of(n));
        },
        [](Stmt&, int) {}, [&](const Stmt& st) { take_row(st, proj->column_defs, true, fetched); });
    if (!fetch) return std::unexpected(fetch.error());
    const auto old_end = static_cast<std::ptrdiff_t>(fetched_at.size());
    for (std::size_t r = before; r < fetched.rows; ++r)
      fetched_at.emplace_back(fetched.columns.back().ints[r], r);
    std::sort(fetched_at.begin() + old_end, fetched_at.end());
    std::inplace_merge(fetched_at.begin(), fetched_at.begin() + old_end, fetched_at.end());
    const auto old_gone = static_cast<std::ptrdiff_t>(gone.size());
    for (const std::uint64_t id : wanted)
      if (!place_of(id)) gone.push_back(id);
    std::inplace_merge(gone.begin(), gone.begin() + old_gone, gone.end());
  }

  std::vector<Batch> out;
  out.reserve(vectors.size());
  for (const std::vector<NearHit>& query_hits : hits) {
    Batch& b = out.emplace_back(empty_batch(proj->column_defs, false));
    b.columns.push_back({{"_distance", ColumnType::f32, 0, false}, {}, {}});
    for (std::size_t c = 0; c < proj->column_defs.size(); ++c) {
      const ColumnDef& s = proj->column_defs[c];
      if (is_int(s.type))
        b.columns[c].ints.reserve(query_hits.size());
      else if (s.type == ColumnType::text)
        b.columns[c].texts.reserve(query_hits.size());
      else
        b.columns[c].floats.reserve(query_hits.size() * (s.type == ColumnType::vector_f32 ? s.dimension : 1));
    }
    b.columns.back().floats.reserve(query_hits.size());
    for (const NearHit& h : query_hits) {
      if (from_copy(h.rowid)) {
        if (!copy->put_numbers(h.rowid, *copy_places, b)) continue;
        b.columns.back().floats.push_back(h.distance);
        ++b.rows;
        continue;
      }
      const std::optional<std::size_t> found = place_of(h.rowid);
      if (!found) continue;
      const std::size_t at = *found;
      for (std::size_t c = 0; c < proj->column_defs.size(); ++c) {
        const ColumnDef& s = proj->column_defs[c];
        if (is_int(s.type)) {
          b.columns[c].ints.push_back(fetched.columns[c].ints[at]);
        } else if (s.type == ColumnType::text) {
          b.columns[c].texts.push_back(fetched.columns[c].texts[at]);
        } else {
          const std::size_t w = s.type == ColumnType::vector_f32 ? s.dimension : 1;
          auto first = fetched.columns[c].floats.begin() + static_cast<std::ptrdiff_t>(at * w);
          b.columns[c].floats.insert(b.columns[c].floats.end(), first,
                                     first + static_cast<std::ptrdiff_t>(w));
        }
      }
      b.columns.back().floats.push_back(h.distance);
      ++b.rows;
    }
  }
  return out;
}

}  // namespace vandrelle::vstore
