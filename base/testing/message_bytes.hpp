// An encoded message's bytes read as a peer of another build reads them: a value at its byte
// offset, and the whole message as hex for golden comparisons. For the tests only.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vandrelle::base::testing {

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The value of type T at byte `offset`; a test failure (and T{}) when it lies past the message.
template <class T>
T at(const std::string& bytes, std::size_t offset) {
  T v{};
  if (offset + sizeof v > bytes.size()) {
    ADD_FAILURE() << "read past the message at " << offset;
    return v;
  }
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace vandrelle::base::testing
