// Golden-table helpers shared by the records tests: a case reads a body and expects either the
// compact text written back from the record or a failure text.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/util/json/json.hpp"

namespace vandrelle::records::testing {

// "!" followed by the failure: the whole message when the expectation names a position
// (" at line "), the bare text otherwise.
inline std::string failure(const json::Error& e, std::string_view want) {
  const bool positioned = want.find(" at line ") != std::string_view::npos;
  return "!" + (positioned ? e.message() : e.text());
}

template <class T>
std::string outcome(const json::Result<T>& r, std::string_view want) {
  if (!r) return failure(r.error(), want);
  return json::to_text(*r);
}

// Reads `body` as a whole document of T and writes it back compactly.
template <class T>
std::string read_back(std::string_view body, std::string_view want) {
  return outcome(json::parse<T>(body), want);
}

struct Case {
  std::string_view name;
  std::string body;
  std::string want;  // compact text, or "!" + failure text
};

}  // namespace vandrelle::records::testing
