// The duplicate routes' fixed texts, byte for byte as clients see them.
#pragma once

#include <string_view>

namespace vandrelle::com::duplicate::msg {

inline constexpr std::string_view kInvalidRequest = "Invalid request";
inline constexpr std::string_view kInvalidRange = "Invalid range";
inline constexpr std::string_view kInvalidDriveScope = "Invalid drive scope";
inline constexpr std::string_view kResultsExist = "Duplicate results exist";
inline constexpr std::string_view kSearchRunning = "Duplicate search is running";
inline constexpr std::string_view kStartedReply = R"({"status":"started"})";

}  // namespace vandrelle::com::duplicate::msg
