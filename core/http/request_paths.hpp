// Cleaning client-supplied text before it names a file or travels on to a peer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::http {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode(std::string_view text);

// Turns an uploaded item's name (possibly a relative path with either slash) into a relative path
// that cannot leave the target folder: "\" becomes "/", pieces are trimmed of Unicode white space,
// and empty pieces, "." and "..", and pieces holding ":" are dropped. The result may be empty.
std::string sanitize_relative_upload_path(std::string_view text);

// A path in the drive-letter form ("C:/x": more than two bytes, ":" second) with every "/" turned
// into a backslash; any other path unchanged.
std::string windows_path_separators(std::string_view path);

// The query pieces (split at "&") that a forwarded request keeps: every piece whose first eight
// bytes are "x-proxy=" is dropped, byte for byte. The caller joins the rest with "&".
std::vector<std::string_view> strip_proxy_query_step(std::string_view query);

}  // namespace vandrelle::http
