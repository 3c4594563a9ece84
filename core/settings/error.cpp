#include "core/settings/error.hpp"

#include <fmt/format.h>

namespace vandrelle::settings {

Error Error::read(std::string message, std::string cause) {
  return Error(Code::kRead, std::move(message), std::move(cause));
}
Error Error::parse(std::string message, std::string cause) {
  return Error(Code::kParse, std::move(message), std::move(cause));
}
Error Error::write(std::string message, std::string cause) {
  return Error(Code::kWrite, std::move(message), std::move(cause));
}
Error Error::hash(std::string message) { return Error(Code::kHash, std::move(message), {}); }
Error Error::invalid(std::string message) { return Error(Code::kInvalid, std::move(message), {}); }
Error Error::no_space(std::string message, std::string cause) {
  return Error(Code::kNoSpace, std::move(message), std::move(cause));
}
Error Error::write_over(std::string message, const Error& inner) {
  return Error(inner.is_no_space() ? Code::kNoSpace : Code::kWrite, std::move(message), inner.message());
}

std::string Error::to_string() const {
  if (cause_.empty()) return message_;
  return fmt::format("{}: {}", message_, cause_);
}

}  // namespace vandrelle::settings
