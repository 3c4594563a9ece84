// What a request to the share is read as before any file is touched: its Basic credentials, its
// path below the base path and its XML body.
#include <gtest/gtest.h>

#include "core/com/share/dav_xml.hpp"
#include "core/com/share/share_login.hpp"
#include "core/com/share/share_paths.hpp"

namespace vandrelle::com::share {
namespace {

// The header value goes in whole, scheme included, so a case can spoil the scheme, the spacing or
// the encoded part on its own.
http::HttpRequest with_authorization(std::string value) {
  http::HttpRequest request;
  request.headers.add("Authorization", std::move(value));
  return request;
}

// The accepted cases fix how the pair is split: the first colon ends the user name and later ones
// belong to the password, so one header yields "u1" with "a:b:c". A missing colon is allowed and
// means an empty password, while an empty user name is refused.
TEST(BasicCredentialsTest, ReadsOnlyWellFormedBasicCredentials) {
  struct Case {
    const char* label;
    std::string header;
    std::optional<BasicCredentials> expect;
  } cases[] = {
      {"plain", "Basic dTE6c2VjcmV0", BasicCredentials{"u1", "secret"}},
      {"scheme in any case, spaces around", "  bAsIc   dTE6c2VjcmV0  ", BasicCredentials{"u1", "secret"}},
      {"colon in the password", "Basic dTE6YTpiOmM=", BasicCredentials{"u1", "a:b:c"}},
      {"no colon: empty password", "Basic dTE=", BasicCredentials{"u1", ""}},
      {"non-ASCII user", "Basic w6l0w6k6cHc=", BasicCredentials{"été", "pw"}},
      {"empty user", "Basic OnNlY3JldA==", std::nullopt},
      {"no space", "BasicdTE6c2VjcmV0", std::nullopt},
      {"other scheme", "Bearer dTE6c2VjcmV0", std::nullopt},
      {"padding missing", "Basic dTE", std::nullopt},
      {"not Base64", "Basic u1:secret", std::nullopt},
      {"URL-safe alphabet", "Basic _-8", std::nullopt},
      {"invalid UTF-8", "Basic dTH/OnB3", std::nullopt},
      {"control character", "Basic dTE6c2VjcmV0\x01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both sides are optionals, so one comparison covers the refused and the accepted cases.
    EXPECT_EQ(check_basic_credentials(with_authorization(c.header)), c.expect);
  }
  // A request without the header must give no credentials, just like a malformed one.
  EXPECT_EQ(check_basic_credentials(http::HttpRequest{}), std::nullopt);
}

TEST(DavPathTest, DecodesOnceAndRefusesEverySegmentThatCouldClimb) {
  // Segments are judged after decoding: "%2e%2e" turns into ".." and is refused, while
  // "%252e%252e" turns into the ordinary name "%2e%2e" and passes. A second decoding anywhere
  // later would turn that name into "..". An encoded slash is refused as well, since it would put
  // a separator inside one segment.
  struct Case {
    const char* raw;
    std::optional<std::vector<std::string>> expect;  // none: refused
  } cases[] = {
      {"/share", std::vector<std::string>{}},
      {"/share/", std::vector<std::string>{}},
      {"//share//docs///a.txt", std::vector<std::string>{"docs", "a.txt"}},
      {"/share/docs/r%C3%A9sum%C3%A9%20%231.txt", std::vector<std::string>{"docs", "résumé #1.txt"}},
      {"/share/docs/100%25", std::vector<std::string>{"docs", "100%"}},
      {"/share/docs/%252e%252e", std::vector<std::string>{"docs", "%2e%2e"}},  // decoded once only
      {"/share/docs/../x", std::nullopt},
      {"/share/docs/./x", std::nullopt},
      {"/share/docs/%2e%2e/x", std::nullopt},
      {"/share/docs/%2E", std::nullopt},
      {"/share/docs/a%2Fb", std::nullopt},
      {"/share/docs/a%00b", std::nullopt},
      {"/share/../share/docs", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto parsed = parse_dav_path(c.raw, "/share");
    if (c.expect) {
      // This has to stop the test on failure, because the next line reads through the result.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->segments, *c.expect);
    } else {
      // The reason is compared too: "/share/../share/docs" must fail for its dots, although it
      // would end up under the base path again.
      EXPECT_EQ(parsed, std::unexpected(PathRefusal::bad_segment));
    }
  }
  // The base path matches by whole segments, so sharing the leading letters "/share" is not
  // enough.
  EXPECT_EQ(parse_dav_path("/sharex/docs", "/share"), std::unexpected(PathRefusal::outside_base));
  EXPECT_EQ(parse_dav_path("/api/x", "/share"), std::unexpected(PathRefusal::outside_base));
  // A destination may be a full URL or a bare path; scheme, host, query and fragment are dropped,
  // and only the path is held against the base.
  EXPECT_EQ(parse_destination("http://host:1/share/docs/b?x#y", "/share")->segments,
            (std::vector<std::string>{"docs", "b"}));
  EXPECT_EQ(parse_destination("/share/docs/b", "/share")->segments, (std::vector<std::string>{"docs", "b"}));
  EXPECT_EQ(parse_destination("https://other/elsewhere", "/share"),
            std::unexpected(PathRefusal::outside_base));
  // The reverse direction encodes each segment: "#" becomes "%23", as it would otherwise start a
  // fragment, and the two bytes of "é" become "%C3%A9".
  EXPECT_EQ(dav_href("/share", {"Mes Données", "a#b"}, true), "/share/Mes%20Donn%C3%A9es/a%23b/");
  EXPECT_TRUE(is_share_root_path("") && is_share_root_path("///") && !is_share_root_path("/docs"));
}

TEST(ShareFindUserRootTest, FindsTheUsersOwnShareByExactName) {
  settings_records::ShareConfig config;
  // Both users own a share called "docs" with different folders, so a lookup that ignored the user
  // would return the wrong root.
  config.users = {{"u1", "x", {{"docs", "/srv/u1", false}, {"pub", "/srv/pub", true}}},
                  {"u2", "y", {{"docs", "/srv/u2", false}}}};
  // The first segment selects the share and the rest is joined into the path relative to its root.
  auto u2 = share_find_user_root(config, "u2", DavPath{{"docs", "a", "b.txt"}});
  ASSERT_TRUE(u2.has_value());
  EXPECT_EQ(u2->root, "/srv/u2");
  EXPECT_EQ(u2->rel, "a/b.txt");
  EXPECT_TRUE(share_find_user_root(config, "u1", DavPath{{"pub"}})->read_only);
  EXPECT_EQ(share_find_user_root(config, "u1", DavPath{{"Docs"}}), std::unexpected(ResolveError::not_found));
  // The base path itself names no share, so there is no folder to return.
  EXPECT_EQ(share_find_user_root(config, "u1", DavPath{}), std::unexpected(ResolveError::not_found));
  EXPECT_EQ(share_find_user_root(config, "u3", DavPath{{"docs"}}), std::unexpected(ResolveError::forbidden));
  // The name is not valid UTF-8. It matches no share either, so "forbidden" rather than
  // "not_found" shows that the encoding is judged before the lookup.
  EXPECT_EQ(share_find_user_root(config, "u1", DavPath{{"\xff"}}), std::unexpected(ResolveError::forbidden));
  EXPECT_TRUE(
      is_finder_marker(*share_find_user_root(config, "u1", DavPath{{"docs", ".ql_disablethumbnails"}})));
  EXPECT_TRUE(is_finder_marker(*share_find_user_root(config, "u1", DavPath{{"docs", "x", ".localized"}})));
  // In the same subfolder ".localized" counts as a marker and this name does not.
  EXPECT_FALSE(
      is_finder_marker(*share_find_user_root(config, "u1", DavPath{{"docs", "x", ".metadata_never_index"}})));
}

TEST(DavXmlTest, RefusesDocumentTypesEntitiesAndNamespaceErrors) {
  const char* refused[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag>&b;</D:getetag></D:prop></D:propfind>",
      "<!DOCTYPE d SYSTEM \"file:///etc/passwd\"><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:x xmlns:bar=\"\"/></D:prop></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><z:x/></D:prop></D:propfind>",
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop>",
      "<propfind><allprop/></propfind>",  // not in the DAV: namespace
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    // Only the refusal is checked here, not its reason, so each body should keep a single defect.
    EXPECT_FALSE(parse_propfind(body).has_value());
  }
  auto props = parse_propfind(
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/><Z:x xmlns:Z=\"urn:z\"/><y "
      "xmlns=\"\"/></D:prop></D:propfind>");
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->kind, PropfindBody::Kind::prop);
  // Names are compared by namespace URI, not by prefix, and keep document order; xmlns="" puts "y"
  // in no namespace.
  EXPECT_EQ(props->props, (std::vector<PropName>{{"DAV:", "getetag"}, {"urn:z", "x"}, {"", "y"}}));
  // A blank body is no error: it asks for all properties.
  EXPECT_EQ(parse_propfind("  ")->kind, PropfindBody::Kind::allprop);
  auto patch = parse_proppatch(
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><a:p xmlns:a=\"urn:a\">1</a:p>"
      "</D:prop></D:set><D:remove><D:prop><D:q/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_TRUE(patch.has_value());
  // Set and removed properties end up in one list in document order, without their values.
  EXPECT_EQ(*patch, (std::vector<PropName>{{"urn:a", "p"}, {"DAV:", "q"}}));
  // The namespace lands in an attribute, so its "&" has to be escaped for the element to stay
  // well-formed.
  EXPECT_EQ(empty_prop_element({"urn:a&b", "p"}), "<P:p xmlns:P=\"urn:a&amp;b\"/>");
}

}  // namespace
}  // namespace vandrelle::com::share
