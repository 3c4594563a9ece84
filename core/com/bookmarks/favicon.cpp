#include "core/com/bookmarks/favicon.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <semaphore>
#include <set>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/text_case.hpp"
#include "core/com/bookmarks/text_util.hpp"
#include "core/http/text_codec.hpp"
#include "core/peer/http_client/http_client.hpp"
#include "core/peer/http_client/parsed_url.hpp"

namespace vandrelle::com::bookmarks {

namespace {

constexpr std::size_t kPageLimit = 262144;
constexpr std::size_t kIconLimit = 524288;
constexpr std::size_t kMaxCandidates = 3;
constexpr std::string_view kLinkTagPattern = R"re((?is)<link\b[^>]*>)re";
constexpr std::string_view kLinkAttrPattern =
    R"re((?is)\b(rel|href|sizes)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re";

// ---- URLs through the HTTP client's parser ----

using peer::ParsedUrl;
using Part = peer::ParsedUrl::Part;

// `href` resolved against `base`; none when it does not resolve or is not http(s).
std::optional<std::string> resolve_http_url(std::string_view base, const std::string& href) {
  ParsedUrl u;
  if (!u.set_url(std::string(base))) return std::nullopt;
  if (!u.set_url(href, /*any_scheme=*/true)) return std::nullopt;
  const auto scheme = u.get(Part::scheme);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  return u.get(Part::url);
}

// ---- Address policy ----

bool is_private_or_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 ||
           (a >> 22) == (100 << 2 | 1);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(a))) return true;
    if ((a[0] & 0xFE) == 0xFC) return true;  // unique local
    if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a))) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a + 12, 4);
      return is_private_or_loopback(reinterpret_cast<const sockaddr*>(&v4));
    }
  }
  return false;
}

bool is_never_allowed(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return a == 0 || (a >> 16) == 0xA9FE || (a >> 28) == 0xE || (a >> 24) == 0;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(a6) || IN6_IS_ADDR_LINKLOCAL(a6) || IN6_IS_ADDR_MULTICAST(a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a6->s6_addr + 12, 4);
      return is_never_allowed(reinterpret_cast<const sockaddr*>(&v4));
    }
    return false;
  }
  return true;
}

// Whether the bookmarked host itself lives on this machine or the local network: then its icon may
// be fetched from there (a bookmarked router page), otherwise no hop may lead there.
bool host_resolves_private(const std::string& host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (auto* p = res; p; p = p->ai_next)
    if (is_private_or_loopback(p->ai_addr)) found = true;
  ::freeaddrinfo(res);
  return found;
}

struct FetchPolicy {
  bool allow_private = false;
};

struct Fetched {
  std::string bytes;
  std::string final_url;
};

// GET with the fixed client settings; none on any failure, a status outside 2xx or a body past
// `limit` (announced or read).
std::optional<Fetched> fetch(const std::string& url, std::size_t limit, const FetchPolicy& policy) {
  peer::HttpOptions request;
  request.url = url;
  request.user_agent = "Mozilla/5.0 (Vandrelle bookmark favicon)";
  request.connect_limit = std::chrono::milliseconds(3000);
  request.total_limit = std::chrono::milliseconds(4000);
  request.max_redirects = 5;
  request.protocols = "http,https";
  request.redirect_protocols = "http,https";
  request.max_file_size = limit;
  request.address_allowed = [allow_private = policy.allow_private](const sockaddr* sa) {
    return !is_never_allowed(sa) && (allow_private || !is_private_or_loopback(sa));
  };
  std::string bytes;
  bool over = false;
  const auto fetched = peer::http_fetch(request, [&](std::string_view piece, long) {
    if (bytes.size() + piece.size() > limit) {
      over = true;
      return false;  // stops the transfer
    }
    bytes.append(piece);
    return true;
  });
  if (!fetched || !fetched->transferred || over) return std::nullopt;
  if (fetched->status < 200 || fetched->status > 299) return std::nullopt;
  return Fetched{std::move(bytes), fetched->effective_url};
}

struct Icon {
  std::string_view type;
  std::string bytes;
};

std::optional<Icon> fetch_icon(const std::string& url, const FetchPolicy& policy) {
  auto got = fetch(url, kIconLimit, policy);
  if (!got || got->bytes.empty()) return std::nullopt;
  const auto type = sniff_image_type(got->bytes);
  if (!type) return std::nullopt;
  return Icon{*type, std::move(got->bytes)};
}

// ---- PCRE2 ----

struct Regex {
  pcre2_code* code = nullptr;
  explicit Regex(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &off,
                         nullptr);
  }
  ~Regex() { pcre2_code_free(code); }
  // Calls fn(ovector) for every match in order.
  template <class Fn>
  void for_each(std::string_view text, Fn&& fn) const {
    if (!code) return;
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
      const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                 md.get(), nullptr);
      if (rc < 0) return;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      fn(ov, rc);
      start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
  }
};

const Regex& link_tag_pattern() {
  static const Regex r(kLinkTagPattern);
  return r;
}
const Regex& link_attr_pattern() {
  static const Regex r(kLinkAttrPattern);
  return r;
}

std::vector<std::string> split_space(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::counting_semaphore<8>& favicon_permits() {
  static std::counting_semaphore<8> permits(8);
  return permits;
}

void not_found(http::HttpReply& reply) {
  reply.status = 404;
  reply.headers.set("cache-control", "private, max-age=3600");
  reply.write("");
}

}  // namespace

std::optional<std::string> site_root_url(std::string_view url) {
  const std::string trimmed(trim_unicode(url));
  ParsedUrl u;
  if (trimmed.empty() || !u.set_url(trimmed, /*any_scheme=*/true)) return std::nullopt;
  const auto scheme = u.get(Part::scheme);
  const auto host = u.get(Part::host);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) return std::nullopt;
  // Host names compare without regard to case, as a browser's parser would fold them.
  u.set(Part::host, ascii_lower(*host));
  u.set(Part::path, "/");
  u.set(Part::query, std::nullopt);
  u.set(Part::fragment, std::nullopt);
  u.set(Part::user, std::nullopt);
  u.set(Part::password, std::nullopt);
  return u.get(Part::url);
}

std::optional<std::string_view> sniff_image_type(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 4) {
    if (at(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
    if (at(0) == 0 && at(1) == 0 && (at(2) == 1 || at(2) == 2) && at(3) == 0) return "image/x-icon";
    if (b.starts_with("GIF8")) return "image/gif";
    if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
    if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  }
  if (b.size() == 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  const std::string head = ascii_lower(http::utf8_lossy(b.substr(0, std::min<std::size_t>(512, b.size()))));
  if (head.find("<svg") != std::string::npos) return "image/svg+xml";
  return std::nullopt;
}

std::optional<std::uint32_t> parse_size_dimension(std::string_view token) {
  std::string_view t = token.substr(0, std::min(token.find('x'), token.size()));
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<IconCandidate> parse_favicon_links(std::string_view page, std::string_view page_url) {
  std::vector<IconCandidate> out;
  link_tag_pattern().for_each(page, [&](const PCRE2_SIZE* tag, int) {
    const std::string_view text = page.substr(tag[0], tag[1] - tag[0]);
    std::optional<std::string> rel, href, sizes;
    link_attr_pattern().for_each(text, [&](const PCRE2_SIZE* ov, int rc) {
      const std::string name = ascii_lower(text.substr(ov[2], ov[3] - ov[2]));
      std::string value;
      for (int g = 2; g <= 4 && g < rc; ++g)
        if (ov[2 * g] != PCRE2_UNSET) {
          value = std::string(trim_unicode(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
          break;
        }
      if (name == "href")
        href = value;
      else if (name == "rel")
        rel = ascii_lower(value);
      else
        sizes = ascii_lower(value);
    });
    const auto tokens = split_space(rel.value_or(""));
    const auto has = [&](std::string_view t) {
      return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
    };
    std::uint32_t score = 0;
    if (has("icon") && !has("mask-icon"))
      score = 0;
    else if (std::any_of(tokens.begin(), tokens.end(),
                         [](const auto& t) { return t.starts_with("apple-touch-icon"); }))
      score = 200;
    else
      return;
    if (!href || href->empty() || href->starts_with("data:")) return;
    const auto resolved = resolve_http_url(page_url, *href);
    if (!resolved) return;
    std::optional<std::uint32_t> n;
    for (const auto& t : split_space(sizes.value_or(""))) {
      const auto d = parse_size_dimension(t);
      if (!d) continue;
      auto dist = [](std::uint32_t v) { return v >= 32 ? v - 32 : 32 - v; };
      if (!n || dist(*d) < dist(*n)) n = d;
    }
    std::uint32_t size_score = 16;
    if (n) size_score = *n >= 32 ? std::min<std::uint32_t>(*n - 32, 199) : 32 - *n;
    out.push_back({score + size_score, *resolved});
  });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score < b.score; });
  return out;
}

http::Handler bookmarks_favicon_handler(BookmarkRouteDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    const std::string url = context.request.query_param("url").value_or("");
    const auto root = site_root_url(url);
    if (!root) {
      context.reply.status = 400;
      context.reply.write("");
      return;
    }
    // Only sites the user bookmarked here are ever asked.
    const LocalEnvironment env = deps.environment();
    const LocalSources local = list_local_bookmark_sources(env);
    bool bookmarked = false;
    ParsedUrl asked;
    asked.set_url(*root);
    const std::string host = asked.get(Part::host).value_or("");
    // Parsing every bookmark's address is costly; only those that mention the host are parsed.
    auto mentions_host = [&](std::string_view text) { return base::ascii_icontains(text, host); };
    for (const auto& load : load_bookmark_sources(local.sources, local.cache_dir, false)) {
      if (!load.cache) continue;
      for (const auto& item : load.cache->items)
        if (mentions_host(item.url) && site_root_url(item.url) == root) {
          bookmarked = true;
          break;
        }
      if (bookmarked) break;
    }
    if (!bookmarked) return not_found(context.reply);

    favicon_permits().acquire();
    struct Release {
      ~Release() { favicon_permits().release(); }
    } release;
    const FetchPolicy policy{host_resolves_private(host)};

    std::optional<Icon> icon;
    if (const auto ico = resolve_http_url(*root, "favicon.ico")) icon = fetch_icon(*ico, policy);
    if (!icon) {
      if (auto page = fetch(*root, kPageLimit, policy)) {
        const auto candidates = parse_favicon_links(http::utf8_lossy(page->bytes), page->final_url);
        for (std::size_t i = 0; i < candidates.size() && i < kMaxCandidates && !icon; ++i)
          icon = fetch_icon(candidates[i].url, policy);
      }
    }
    if (!icon) return not_found(context.reply);
    context.reply.status = 200;
    context.reply.headers.set("content-type", std::string(icon->type));
    context.reply.headers.set("cache-control", "private, max-age=86400");
    context.reply.headers.set("x-content-type-options", "nosniff");
    // An SVG opened on its own would run in the API's origin; it gets no scripts and no requests.
    if (icon->type == "image/svg+xml")
      context.reply.headers.set("content-security-policy",
                                "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    context.reply.write(icon->bytes);
  };
}

}  // namespace vandrelle::com::bookmarks
