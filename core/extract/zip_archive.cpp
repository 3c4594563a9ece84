#include "core/extract/zip_archive.hpp"

#include <algorithm>

#include <zip.h>

#include "base/utf8.hpp"
#include "core/extract/limits.hpp"

namespace vandrelle::extract {

void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

std::expected<ZipArchive, Error> ZipArchive::open(std::string_view path) {
  int code = 0;
  const std::string path_z(path);
  zip* archive = zip_open(path_z.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error out{zip_error_strerror(&error)};
    zip_error_fini(&error);
    return std::unexpected(out);
  }
  return ZipArchive(archive);
}

std::optional<std::uint64_t> ZipArchive::declared_size(std::string_view name) const {
  const std::string name_z(name);
  const zip_int64_t index = zip_name_locate(archive_.get(), name_z.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE))
    return std::nullopt;
  return st.size;
}

std::expected<std::optional<std::string>, Error> ZipArchive::read(std::string_view name) const {
  const std::string name_z(name);
  const zip_int64_t index = zip_name_locate(archive_.get(), name_z.c_str(), 0);
  if (index < 0) return std::optional<std::string>();
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0), &zip_fclose);
  if (!file) return std::unexpected(Error{std::string(zip_strerror(archive_.get())) + ": " + name_z});
  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE))
    bytes.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, kMaxZipReserveBytes)));
  // Read until the stream ends, not to the declared size: the header may lie either way, and the
  // cap holds whatever it says.
  char chunk[65536];
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), chunk, sizeof chunk);
    if (got < 0) return std::unexpected(Error{std::string(zip_file_strerror(file.get())) + ": " + name_z});
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxZipEntryBytes)
      return std::unexpected(Error{"entry inflates beyond 256 MiB: " + name_z});
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

void ZipArchive::EntryReader::Closer::operator()(zip_file* file) const { zip_fclose(file); }

std::expected<std::optional<ZipArchive::EntryReader>, Error> ZipArchive::open_entry(
    std::string_view name) const {
  const std::string name_z(name);
  const zip_int64_t index = zip_name_locate(archive_.get(), name_z.c_str(), 0);
  if (index < 0) return std::optional<EntryReader>();
  zip_file* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr)
    return std::unexpected(Error{std::string(zip_strerror(archive_.get())) + ": " + name_z});
  return std::optional<EntryReader>(EntryReader(file, name_z));
}

std::expected<std::size_t, Error> ZipArchive::EntryReader::read(char* buffer, std::size_t capacity) {
  const zip_int64_t got = zip_fread(file_.get(), buffer, capacity);
  if (got < 0) return std::unexpected(Error{std::string(zip_file_strerror(file_.get())) + ": " + name_});
  total_ += static_cast<std::size_t>(got);
  if (total_ > kMaxZipEntryBytes) return std::unexpected(Error{"entry inflates beyond 256 MiB: " + name_});
  return static_cast<std::size_t>(got);
}

std::expected<std::string, Error> ZipArchive::read_utf8(std::string_view name) const {
  auto bytes = read(name);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(Error{"entry not found: " + std::string(name)});
  if (!base::is_valid_utf8(**bytes))
    return std::unexpected(Error{"entry is not valid UTF-8: " + std::string(name)});
  return std::move(**bytes);
}

std::expected<std::vector<std::string>, Error> ZipArchive::names() const {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  std::vector<std::string> out;
  if (count < 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return std::unexpected(Error{zip_strerror(archive_.get())});
    out.emplace_back(name);
  }
  return out;
}

}  // namespace vandrelle::extract
