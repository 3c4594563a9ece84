// An address taken apart and put together again by the HTTP client's own URL parser, so that a
// page's links resolve exactly as the client will then fetch them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vandrelle::peer {

class ParsedUrl {
 public:
  enum class Part : std::uint8_t { url, scheme, host, path, query, fragment, user, password };

  ParsedUrl();
  ~ParsedUrl();
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  // Parses `url`; once an address is held, a relative reference resolves against it. With
  // `any_scheme`, schemes the client does not speak are kept too. False when it does not parse.
  bool set_url(const std::string& url, bool any_scheme = false);
  // Replaces one part; none removes it.
  void set(Part part, const std::optional<std::string>& value);
  // One part, none when the address has no such part (or none is held).
  std::optional<std::string> get(Part part) const;

 private:
  void* handle_;
};

}  // namespace vandrelle::peer
