// A small columnar vector-table store: named tables of fixed column layouts in one folder, with
// appends, deletes and scans by filter text, B-tree indexes on integer columns and a trained
// nearest-neighbour index on the one vector column.
//
// Rows live in one SQLite database file in WAL mode ("store.sqlite3" in the folder): appends are
// one transaction each (all rows or none), counts are exact, a scan reads one snapshot even while
// another connection deletes, and a crash leaves the last committed state. Unsigned 64-bit values
// are stored bit-cast into SQLite's signed INTEGER (only = and != are ever asked of them); vectors
// are little-endian float BLOBs. The declared column types are kept in a layout table, since
// SQLite itself would accept any value anywhere.
//
// The nearest-neighbour index (IVF-PQ on inner product of unit vectors for cosine, L2 otherwise)
// is a faiss index file beside the database, written through a temporary file and a rename; its
// ids are rowids. A query takes the refine factor times the asked rows from it (two by default),
// and at least 128 per asked row up to 256, adds the rows appended since it was built exactly
// (the flat tail), re-ranks all candidates by exact distance from the stored vectors and drops ids
// deleted since the file was saved. Below the training minimum, or without an index, a query is
// answered exactly.
//
// Filter texts are parsed by our own parser; it accepts comparisons `column = N`, `column != N`
// and `column IN (N,N,...)` of unsigned decimal numbers on integer columns (u8, u16, u32, u64,
// boolean), joined by AND, grouped in parentheses and joined by OR. Anything else is refused with
// its text. Text columns are stored and read back, never filtered on.
//
// Thread rule: a `Database` and its `Table` handles belong to one thread at a time; many
// databases may be open on one folder at once, from many threads (SQLite serialises writers and
// waits up to 30 s for a busy database). Loaded faiss indexes are shared process-wide per file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::vstore {

struct Error {
  std::string message;
};
template <class T>
using Result = std::expected<T, Error>;

// The values are kept in the layout table of every store: new types go at the end.
enum class ColumnType : std::uint8_t { u8, u32, u64, f32, vector_f32, u16, boolean, text };

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::u64;
  std::uint32_t dimension = 0;  // vector_f32 only
  bool nullable = false;
  bool operator==(const ColumnDef&) const = default;
};

struct Layout {
  std::vector<ColumnDef> columns;
  // The column of that name, or none.
  const ColumnDef* find(std::string_view name) const;
  bool operator==(const Layout&) const = default;
};

// One batch of rows in columnar form. Integer columns (booleans as 0 and 1) fill `ints` (one value
// per row); f32 columns fill `floats` (one per row); vector columns fill `floats` with `dimension`
// values per row; text columns fill `texts` (one per row, UTF-8 bytes kept as given).
struct Column {
  ColumnDef column_def;
  std::vector<std::uint64_t> ints;
  std::vector<float> floats;
  std::vector<std::string> texts = {};
};
// A column a reader of batches needs: its name and type, and where the found column goes (none:
// it only has to be there).
struct WantedColumn {
  std::string_view name;
  ColumnType type;
  const Column** found = nullptr;
};
struct Batch {
  std::vector<Column> columns;
  std::size_t rows = 0;
  // The column of that name and type, or none.
  const Column* find(std::string_view name, ColumnType type) const;
  // Looks every wanted column up and fills its `found`; the name of the first one missing, or none.
  std::optional<std::string_view> find_all(std::span<const WantedColumn> wanted) const;
};

enum class DistanceType : std::uint8_t { cosine, l2, dot };
enum class IndexKind : std::uint8_t { btree, ivf_pq };

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  IndexKind kind = IndexKind::btree;
};
struct IndexStats {
  std::uint64_t indexed_rows = 0;
  std::uint64_t unindexed_rows = 0;
};
struct IvfPqParams {
  DistanceType distance = DistanceType::cosine;
  std::uint32_t sample_rate = 256;  // training points per partition
  std::uint32_t max_iterations = 50;
};

struct ScanOptions {
  std::vector<std::string> projection;  // empty: every column
  std::optional<std::string> filter;
  bool with_rowid = false;  // adds a u64 column "_rowid"
  std::size_t batch_rows = 1024;
};

struct NearestQuery {
  std::vector<float> vector;
  std::size_t k = 10;
  std::optional<DistanceType> distance;        // none: the index's, else cosine
  std::optional<std::uint32_t> refine_factor;  // candidates taken from the index per result
  std::vector<std::string> projection;         // empty: every column
  std::optional<std::string> filter;           // applied before the k nearest are chosen
  // The fewest candidates re-ranked exactly (none: the store's own floor of 256). A caller
  // that only screens with the answer, and measures its choice again itself, asks for fewer.
  std::optional<std::size_t> min_candidates = std::nullopt;
  // Hits farther than this (and distances that are not numbers) are left out of the answer and
  // their columns are never read: a caller that would drop them anyway spares most of the reads.
  std::optional<float> max_distance = std::nullopt;
};

class Table {
 public:
  ~Table();
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;

  const std::string& name() const;
  const Layout& layout() const;
  const std::filesystem::path& folder() const;  // the database's
  Result<std::uint64_t> count_rows() const;
  // All rows of the batch or none; the batch must carry every column of the layout by name.
  Result<void> append(const Batch& batch);
  Result<void> delete_rows(std::string_view filter);
  // Calls `sink` with batches of at most `batch_rows` rows from one snapshot; stops on its false.
  Result<void> scan(const ScanOptions& options, const std::function<bool(const Batch&)>& sink) const;
  // The k nearest matching rows, nearest first, with an extra f32 column "_distance".
  Result<Batch> nearest(const NearestQuery& query) const;
  // What `nearest` answers for each of `vectors` with the other settings of `settings` (its own
  // `vector` is not read), in the same order. A row that is a candidate of several vectors is read
  // from the table once for all of them, so a caller with many query vectors (one per keypoint of
  // a picture) asks them in batches.
  Result<std::vector<Batch>> nearest_many(const NearestQuery& settings,
                                          std::span<const std::vector<float>> vectors) const;

  Result<std::vector<IndexInfo>> list_indexes() const;
  Result<void> create_btree_index(std::string_view column);
  Result<void> create_ivf_pq_index(std::string_view column, const IvfPqParams& params);
  Result<std::optional<IndexStats>> index_stats(std::string_view index_name) const;
  // Adds the rows appended since the nearest-neighbour index was built and drops the rows deleted
  // since; retrains it from scratch when the table has grown about four times past the rows it
  // was trained on, or when the file of a trained index is missing or unreadable.
  Result<void> optimize_indexes();

  // A handle on the same table through a connection of its own, for another thread (the handles
  // share nothing but the files and the loaded faiss index). Fails as `Database::connect` and
  // `Database::open_table` do.
  Result<Table> reopen() const;

 private:
  friend class Database;
  struct Rep;
  explicit Table(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

class Database {
 public:
  // Opens (creating) the folder's database. Fails when the folder or file cannot be opened.
  static Result<Database> connect(const std::filesystem::path& folder);
  ~Database();
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;

  Result<std::vector<std::string>> table_names() const;
  Result<Table> create_table(std::string_view name, const Layout& layout);  // fails when it exists
  Result<Table> open_table(std::string_view name) const;                    // fails when missing
  Result<void> drop_table(std::string_view name);

 private:
  friend class Table;
  struct Rep;
  explicit Database(std::shared_ptr<Rep> rep);
  std::shared_ptr<Rep> rep_;
};

// Moves after every change of rows this process makes to any table (append, delete_rows,
// drop_table), committed or not, so a caller can keep what it read of a table's rows until then.
// Writes of other processes to the same files do not move it.
std::uint64_t rows_generation();

// A short form of a vector column's rows that gives the same floats back, bit for bit. The rows
// an index covers are kept in memory in it, read once, for the exact distances of a query's
// candidates, instead of reading each candidate back from the table. Without one, a column whose
// values are all whole numbers from 0 to 255 is kept as one byte a value, and any other is read
// from the table. A row without a short form is kept as floats, as long as few are. The copy
// keeps the rows' integer and f32 columns too, and a query's hits take those from it; a row this
// process deletes leaves the copy with the delete, one another process deletes stays in it.
struct RowCodec {
  std::size_t bytes = 0;  // of one row's short form
  // Writes the short form of `row` into `code` (`bytes` long); false when it has none.
  std::function<bool(std::span<const float> row, std::span<std::uint8_t> code)> encode;
  // Writes the row back from its short form.
  std::function<void(std::span<const std::uint8_t> code, std::span<float> row)> decode;
};
// The short form of `column` in every table named `table` of this process; set once, before the
// table's first query.
void set_row_codec(std::string_view table, std::string_view column, RowCodec codec);

// A nearest-neighbour query on the table's vector column with the store's defaults (at most 10
// rows, no distance type and no refine factor set), for the caller to complete and run. Fails when
// the vector's length is not the column's dimension.
Result<NearestQuery> query_nearest_vectors(const Table& table, std::span<const float> vector);

// Parses a filter text into an SQL condition with bound values; exposed for tests. The column
// names must be in `layout` and of an integer type.
struct SqlFilter {
  std::string sql;
  std::vector<std::uint64_t> values;
};
Result<SqlFilter> parse_filter(std::string_view text, const Layout& layout);

}  // namespace vandrelle::vstore
