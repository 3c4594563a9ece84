/*
 * Builds the footer while a file is written and takes it off again when the file is read.
 * `FooterWriter` passes body bytes through and updates a CRC, then appends JSON, length and magic
 * number on `terminate`. `split_footer` works backwards: the last 8 bytes give the length and the
 * magic number, the length locates the JSON, and what lies before it is the body. The JSON is
 * first parsed into a `json_lite` tree and then checked field by field, so wrong shapes are
 * reported with a line and column just like syntax errors.
 */
#include "textrix/src/directory/footer.hpp"

#include <array>

#include <fmt/format.h>
#include <zlib.h>

#include "textrix/common/panic.hpp"
#include "textrix/src/directory/json_lite.hpp"

namespace textrix {
namespace {

using json_lite::Value;

// Shape errors made with `error_at` have `eof` false and therefore become InvalidData; only text
// that stops too early becomes UnexpectedEof.
IoError json_io_error(const json_lite::Error& e) {
  return IoError::custom(e.eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, e.display());
}

std::expected<std::uint32_t, json_lite::Error> as_u32(const Value& v) {
  // The spelling counts, not the value: `7.0` and `7e0` have `is_integer` false and fail here.
  if (v.type != Value::Type::Number || !v.is_integer)
    return std::unexpected(json_lite::invalid_type(v, "u32"));
  // `-0` is let through and yields 0, while `-1` and 4294967296 are refused.
  if ((v.negative && v.magnitude != 0) || v.magnitude > 0xFFFFFFFFULL) {
    return std::unexpected(json_lite::error_at(
        v, fmt::format("invalid value: integer `{}{}`, expected u32", v.negative ? "-" : "", v.magnitude)));
  }
  return static_cast<std::uint32_t>(v.magnitude);
}

// Reads a record of u32 fields given as an object (any order, unknown keys skipped, each known key
// once) or as an array of exactly the fields in order.
template <std::size_t N>
std::expected<std::array<std::uint32_t, N>, json_lite::Error> read_u32_record(
    const Value& v, const std::array<std::string_view, N>& names, std::string_view record) {
  std::array<std::uint32_t, N> out{};
  if (v.type == Value::Type::Array) {
    if (v.items.size() != N) {
      return std::unexpected(json_lite::error_at(
          v, fmt::format("invalid length {}, expected {} with {} elements", v.items.size(), record, N)));
    }
    for (std::size_t i = 0; i < N; ++i) {
      auto x = as_u32(v.items[i]);
      if (!x) return std::unexpected(x.error());
      out[i] = *x;
    }
    return out;
  }
  if (v.type != Value::Type::Object) return std::unexpected(json_lite::invalid_type(v, record));
  // Tells an absent key from one whose value is 0, since `out` starts out zeroed.
  std::array<bool, N> seen{};
  for (const auto& [key, field] : v.fields) {
    for (std::size_t i = 0; i < N; ++i) {
      // An unknown key matches no name and falls out of the loop, whatever the type of its value.
      if (key != names[i]) continue;
      if (seen[i])
        return std::unexpected(json_lite::error_at(field, fmt::format("duplicate field `{}`", key)));
      auto x = as_u32(field);
      if (!x) return std::unexpected(x.error());
      out[i] = *x;
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return std::unexpected(json_lite::error_at(v, fmt::format("missing field `{}`", names[i])));
  }
  return out;
}

std::expected<Version, json_lite::Error> read_version(const Value& v) {
  // The order matters twice: it assigns the positions of the array form, and it has to agree with
  // the order in which the results are put into `Version` below.
  static constexpr std::array<std::string_view, 4> kNames = {"major", "minor", "patch",
                                                             "index_format_version"};
  auto r = read_u32_record<4>(v, kNames, "struct Version");
  if (!r) return std::unexpected(r.error());
  return Version{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
}

std::expected<Footer, json_lite::Error> read_footer(const Value& v) {
  // `[[0,27,0,7],5]` reads as version 0.27.0, format 7, CRC 5. The inner version may be an object
  // here as well, because `read_version` takes both forms.
  if (v.type == Value::Type::Array) {
    if (v.items.size() != 2) {
      return std::unexpected(json_lite::error_at(
          v, fmt::format("invalid length {}, expected struct Footer with 2 elements", v.items.size())));
    }
    auto version = read_version(v.items[0]);
    if (!version) return std::unexpected(version.error());
    auto crc = as_u32(v.items[1]);
    if (!crc) return std::unexpected(crc.error());
    return Footer{*version, *crc};
  }
  if (v.type != Value::Type::Object) return std::unexpected(json_lite::invalid_type(v, "struct Footer"));
  const Value* version_value = nullptr;
  const Value* crc_value = nullptr;
  // This pass only notes where the two values are. They are converted after it, so a duplicate or
  // missing field is reported before a bad value in either one.
  for (const auto& [key, field] : v.fields) {
    const Value** slot = key == "version" ? &version_value : key == "crc" ? &crc_value : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr)
      return std::unexpected(json_lite::error_at(field, fmt::format("duplicate field `{}`", key)));
    *slot = &field;
  }
  if (version_value == nullptr) return std::unexpected(json_lite::error_at(v, "missing field `version`"));
  if (crc_value == nullptr) return std::unexpected(json_lite::error_at(v, "missing field `crc`"));
  auto version = read_version(*version_value);
  if (!version) return std::unexpected(version.error());
  auto crc = as_u32(*crc_value);
  if (!crc) return std::unexpected(crc.error());
  return Footer{*version, *crc};
}

// Works byte by byte, so neither host byte order nor the alignment of `p` matters: 39 05 00 00
// gives 0x0539, which is 1337. The casts come before the shifts because a byte would otherwise be
// promoted to int, and a high `p[3]` would be shifted into the sign bit.
std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void append_le32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  // Feeding each result into the next call gives the CRC of the joined data, however it was split;
  // an empty span returns `crc` unchanged.
  uLong c = crc;
  // zlib takes uInt lengths; feed very large spans in pieces.
  while (!data.empty()) {
    const std::size_t n = data.size() < (1u << 30) ? data.size() : (1u << 30);
    c = crc32(c, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

std::string Footer::to_json() const {
  // Doubled braces are the fmt escape for one literal brace.
  return fmt::format(
      R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
      version.major, version.minor, version.patch, version.index_format_version, crc);
}

std::string Footer::to_bytes() const {
  std::string out = to_json();
  // Taken before anything is appended, so that it counts the JSON alone and not the 8 bytes that
  // follow it.
  const auto json_len = static_cast<std::uint32_t>(out.size());
  append_le32(out, json_len);
  append_le32(out, kFooterMagic);
  return out;
}

std::expected<std::size_t, IoError> FooterWriter::write(std::span<const std::uint8_t> data) {
  // If the inner writer takes 60 of 100 bytes, 60 is returned and only those enter the CRC. The
  // other 40 are counted when the caller sends them again, so no byte is counted twice.
  auto n = inner_->write(data);
  if (!n) return n;
  // Only what the inner writer took belongs to the body.
  crc_ = crc32_update(crc_, data.first(*n));
  return n;
}

std::expected<void, IoError> FooterWriter::terminate() {
  if (terminated_) panic("FooterWriter terminated twice");
  // Set first, so a failure below can never lead to a second footer being appended.
  terminated_ = true;
  const std::string footer = Footer::for_crc(crc_).to_bytes();
  // Sent to the inner writer directly, which leaves `crc_` as the CRC of the body.
  auto w = inner_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(footer.data()), footer.size()));
  if (!w) return w;
  return inner_->terminate();
}

std::expected<Footer, IoError> parse_footer_json(std::string_view json) {
  auto doc = json_lite::parse(json);
  if (!doc) return std::unexpected(json_io_error(doc.error()));
  auto footer = read_footer(*doc);
  if (!footer) return std::unexpected(json_io_error(footer.error()));
  return *footer;
}

std::expected<std::pair<Footer, FileSlice>, IoError> split_footer(const FileSlice& file) {
  const std::uint64_t len = file.len();
  if (len < 4) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof,
                        fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len)));
  }
  // Between 4 and 7 bytes there may be room for the magic number, but not for the length in front
  // of it.
  if (len < 8)
    return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  auto tail = file.read_bytes_slice(len - 8, len);
  if (!tail) return std::unexpected(tail.error());
  const std::uint32_t json_len = read_le32(tail->data());
  const std::uint32_t magic = read_le32(tail->data() + 4);
  // The magic comes first: a file that does not end in it is reported as such whatever its
  // length field says.
  if (magic != kFooterMagic) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData,
                        "Footer magic byte mismatch. File corrupted or index was created using old an "
                        "textrix version which is not "
                        "supported anymore. Please use textrix 0.15 or above to recreate the index."));
  }
  if (json_len > kMaxFooterJsonBytes) {
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidData,
        fmt::format(
            "Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the index was "
            "created with a different & old version of textrix.",
            json_len)));
  }
  const std::uint64_t footer_total = static_cast<std::uint64_t>(json_len) + 8;
  // Keeps the subtraction below from wrapping. For a file of 185 bytes with `json_len` 77, the
  // footer takes 85, the body is [0, 100) and the JSON is [100, 177).
  if (len < footer_total) {
    return std::unexpected(IoError::custom(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).", footer_total)));
  }
  const std::uint64_t body_len = len - footer_total;
  auto json = file.read_bytes_slice(body_len, len - 8);
  if (!json) return std::unexpected(json.error());
  auto footer = parse_footer_json(json->as_string_view());
  if (!footer) return std::unexpected(footer.error());
  return std::pair{*footer, file.slice_to(body_len)};
}

std::expected<void, FormatIncompatibility> check_footer_version(const Footer& footer) {
  // Formats newer than the one this engine writes are refused just like those that are too old.
  const std::uint32_t f = footer.version.index_format_version;
  if (f >= kFormatOldestReadable && f <= kFormatWritten) return {};
  return std::unexpected(FormatIncompatibility::index_format_mismatch(engine_version(), footer.version));
}

}  // namespace textrix
