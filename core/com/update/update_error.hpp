// The failure of an update step: the message a reply shows, and the cause behind it (an operating
// system or transport text) that only the log sees.
#pragma once

#include <string>

namespace vandrelle::com::update {

struct UpdateError {
  std::string message;
  std::string reason;  // may be empty
};

}  // namespace vandrelle::com::update
