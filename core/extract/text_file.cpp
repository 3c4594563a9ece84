// read_text_file: the whole file as UTF-8, whatever encoding it was saved in.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/text_decode.hpp"

namespace vandrelle::extract {
namespace {

Error errno_error(const char* what, std::string_view path) {
  return Error{std::string(what) + " " + std::string(path) + ": " + std::strerror(errno)};
}

// The charset detector's guess for bytes that are not UTF-8. uchardet answers "" when it has no
// opinion (pure ASCII with a stray byte, very short input); Windows-1252 is then the likeliest
// origin of a desktop file and decodes every byte.
std::string guess_charset(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                          &uchardet_delete);
  if (!detector) return "windows-1252";
  uchardet_handle_data(detector.get(), bytes.data(), bytes.size());
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  if (name == nullptr || *name == '\0') return "windows-1252";
  return name;
}

// Reads straight into the text's own buffer, sized from the reported size and grown when the
// file turns out longer, up to the cap.
std::expected<std::string, Error> read_all(int fd, std::size_t expected_size, std::string_view path) {
  std::string buffer(std::max<std::size_t>(expected_size, 4096), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      if (buffer.size() > kMaxTextBytes) break;  // the caller cuts at the cap
      buffer.resize(std::min(buffer.size() * 2, kMaxTextBytes + 1));
    }
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("cannot read", path));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return buffer;
}

}  // namespace

std::string decode_bytes_to_utf8(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  std::string charset = guess_charset(bytes);
  // A byte-order mark is stronger evidence than any guess.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    charset = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    charset = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    charset = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  return convert_to_utf8(bytes, charset.c_str());
}

// Opening a converter takes ICU's global lock and a table lookup; RTF readers convert a few bytes
// at a time, so every thread keeps the converters it has opened (a handful of code pages at most).
static UConverter* thread_converter(const char* charset) {
  struct Close {
    void operator()(UConverter* c) const { ucnv_close(c); }
  };
  thread_local std::unordered_map<std::string, std::unique_ptr<UConverter, Close>> converters;
  auto found = converters.find(charset);
  if (found == converters.end()) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset, &status);
    if (U_FAILURE(status)) {
      // A name the detector knows and ICU does not: the single-byte fallback decodes every byte.
      status = U_ZERO_ERROR;
      converter = ucnv_open("windows-1252", &status);
      if (U_FAILURE(status)) return nullptr;
    }
    found = converters.emplace(charset, std::unique_ptr<UConverter, Close>(converter)).first;
  }
  ucnv_reset(found->second.get());
  return found->second.get();
}

std::string convert_to_utf8(std::string_view bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = thread_converter(charset);
  if (converter == nullptr) return {};
  // ICU's default to-Unicode callback substitutes malformed input, so conversion never stops.
  std::u16string wide(bytes.size() + 2, u'\0');
  status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // Only a multi-byte encoding can need more code units than bytes... and never does; be safe.
    wide.assign(static_cast<std::size_t>(length) + 1, u'\0');
    status = U_ZERO_ERROR;
    length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  std::string out(static_cast<std::size_t>(length) * 3, '\0');
  int32_t out_length = 0;
  int32_t replaced = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, wide.data(), length, 0xFFFD,
                     &replaced, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::expected<std::string, Error> read_text_file(std::string_view path) {
  const std::string path_z(path);
  // Non-blocking, so that opening a named pipe does not wait for a writer; regular files read the
  // same either way.
  base::UniqueFd fd(::open(path_z.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_error("cannot open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("cannot stat", path));
  // A pipe or a device (a link to /dev/zero) has no end to read to.
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{"not a regular file: " + path_z});
  if (st.st_size <= 0) return std::string();
  // Text beyond the cap would be cut anyway; not reading it keeps a many-gigabyte log file from
  // costing many gigabytes of memory. The file is read, not mapped: the text is a copy either way,
  // and a mapped file that another program truncates meanwhile (a rotated log) kills the reading
  // process with SIGBUS, where read() simply returns fewer bytes.
  const std::size_t wanted = std::min(static_cast<std::size_t>(st.st_size), kMaxTextBytes);
  auto bytes = read_all(fd.get(), wanted, path);
  if (!bytes) return std::unexpected(bytes.error());
  // Cut where a character starts, so that a long UTF-8 file stays valid UTF-8 and is not sent
  // through detection for the sake of its last, half-read character.
  cut_utf8(*bytes, kMaxTextBytes);
  std::string text = base::is_valid_utf8(*bytes) ? std::move(*bytes) : decode_bytes_to_utf8(*bytes);
  cut_utf8(text, kMaxTextBytes);
  return text;
}

std::optional<std::string> opt_utf8_str(std::optional<std::string_view> bytes) {
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(*bytes);
}

std::expected<std::string, Error> read_picture_file(std::string_view path) {
  const std::string path_z(path);
  base::UniqueFd fd(::open(path_z.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_error("cannot open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("cannot stat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{"not a regular file: " + path_z});
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPictureFileBytes)
    return std::unexpected(Error{fmt::format("picture file larger than {} bytes", kMaxPictureFileBytes)});
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("cannot read", path));
    }
    if (got == 0) break;  // shortened meanwhile: the decoder judges what is there
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace vandrelle::extract
