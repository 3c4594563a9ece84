// Replays a fixed list of requests through the daemon's whole route table and compares every reply,
// byte for byte (status, header fields in order, body), with the recorded table in
// reply_bytes.golden. The table was recorded before the routes moved onto the route kit; any
// difference in what a client sees fails here.
//
// Values that differ from run to run are masked before the comparison: the temporary folder, the
// test program's own path, login tokens and annotation group ids. To record the table afresh (only
// when a reply is meant to change), run the test with VANDRELLE_UPDATE_GOLDEN=1.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/content/content_service.hpp"
#include "core/com/login/account_store.hpp"
#include "core/com/search_annotations/annotation_state.hpp"
#include "core/daemon/route_table.hpp"
#include "core/http/login_token.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/peer/registry.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::daemon {
namespace {

namespace fs = std::filesystem;

// Replays the rows of kExchanges in-process against a router built over a small fixed folder tree,
// and joins the masked replies into one text that is either written to the golden file or compared
// with it case by case. SetUp builds the state in order: files with fixed times, the drive scan,
// annotations, the content service, and the router last. The test puts the folder's path into each
// row; replay() adds the token and group id, serves the request and masks what changes between
// runs. One fixture serves the whole list, so changes made by one row are seen by those after it.
constexpr std::string_view kSecret = "reply-bytes-secret";
// Has to be the whole authorization field to count there, but is looked for anywhere inside the
// target, so a row can also carry a token in its query string. Bodies are not searched for it.
constexpr std::string_view kAuth = "{token}";   // replaced by a valid token in the header
// Filled in bodies only, by fill(), which reads the id from the current annotation state and falls
// back on the last one it found.
constexpr std::string_view kGroup = "{group}";  // replaced by the last group id seen in a reply

// Rows are written positionally and leave out trailing fields, so a row of four fields is a JSON
// request with a valid token. An empty content type, authorization or accept means the header is
// not sent at all: the "ver" row, with its last two fields empty, sends none of the three.
struct Exchange {
  // Heads the case in the table and never becomes part of the request, so renaming a row changes
  // the golden text but not the reply.
  const char* name;
  http::Method method;
  // May hold "{root-uri}", filled in by the test, and "{token}", filled in by replay().
  std::string target;
  // May hold "{root}", filled in by the test, and "{group}", filled in by replay() just before
  // sending.
  std::string body = "";
  std::string content_type = "application/json";
  // The same text as kAuth. replay() compares the field with kAuth, so the two have to stay equal,
  // or every row that relies on the default would send the placeholder itself.
  std::string authorization = "{token}";
  std::string accept = "";
};

// Builds the common query for "re", with members as raw JSON text added at the end. For example,
// "highlight":"match" gives a body ending in "kind":0,"highlight":"match"}. Rows that need another
// value for a member already listed here write out the whole body, since adding it again would put
// the same key in twice.
std::string search(std::string_view members) {
  std::string body =
      R"({"mode":"wildcard","search_content":"re","case_sensitive":false,"search_by":"name","sort_by":"name",)"
      R"("sort_asc":true,"start":0,"end":20,"kind":0)";
  // The comma is added only when something follows it; otherwise the body would end in "kind":0,}
  // and would not be JSON.
  if (!members.empty()) body += "," + std::string(members);
  return body + "}";
}

// Sets a fixed time on every entry, children before their folder, so rows and maps do not depend
// on the day the test runs.
void pin_times(const fs::path& root) {
  // The paths are collected before any time is set, so the walk is over by the time entries are
  // touched.
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries.push_back(e.path());
  // Descending order puts a path before the folder it lies in, because a parent is a prefix of its
  // children and sorts lower: docs/Reports/REPORT-2.txt, then docs/Reports, then docs.
  std::sort(entries.rbegin(), entries.rend());
  // The walk yields only what is below root, so root is added by hand, last, as the parent of
  // everything else.
  entries.push_back(root);
  for (const fs::path& p : entries) {
    // The first entry is the access time, the second the modification time. The value lies between
    // the 1600000000 and 1800000000 of the "search modified bounds" row, so that row's bounds take
    // in every entry.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// Holds the whole daemon state for one run of the list. It also moves the process into the work
// folder, so relative paths used by the services end up in the temporary folder.
class ReplyBytesTest : public ::testing::Test {
 protected:
  // The order of the steps matters: the working folder changes before the content service opens
  // its index by a relative path, the index is filled before anything that is handed a reference
  // to it, and the router is built once inputs_ is complete.
  void SetUp() override {
    // The quick launcher's reply marks every "re" in a full path, the folder's own name included,
    // so a random suffix holding one would shift the recorded marks: such a folder is made anew.
    const auto holds_match = [](const fs::path& dir) {
      // Only the random part is checked. The prefix itself contains "re" twice, in "vandrelle" and
      // in "reply", but at the same place in every run, so those marks are the same each time.
      std::string suffix = dir.filename().string().substr(std::string_view(kPrefix).size());
      // The launcher query ignores case, so "Re" or "RE" in the suffix would match as well. The
      // cast is needed because tolower is undefined for negative char values.
      for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return suffix.find("re") != std::string::npos;
    };
    // The test for an empty base_ comes first, so the first pass makes a folder without looking
    // into the optional. Later passes run only while the suffix holds a match, up to a hundred in
    // all.
    for (int tries = 0; tries < 100 && (!base_ || holds_match(base_->path())); ++tries) {
      base_.reset();
      base_.emplace(kPrefix);
    }
    // Reached with a folder in every case, but after a hundred unlucky tries it could still hold a
    // match. The run then stops here with the path, instead of failing later on shifted marks.
    ASSERT_FALSE(holds_match(base_->path())) << base_->path();
    // The indexed folder and the work folder lie side by side, so the settings and index files
    // written under work do not turn up in the scan.
    data_ = *base_ / "data";
    work_ = *base_ / "work";
    // Creates docs on the way. Both folders have to exist before the files are written, since an
    // ofstream does not create folders.
    fs::create_directories(data_ / "docs" / "Reports");
    fs::create_directories(work_ / "config");
    // The lengths of the texts count, not just the names. The "search size bounds" row asks for 5
    // to 15 bytes: the text files, with 6 to 13 bytes, fall inside, while docs/area.bin with 16
    // and docs/prefix_rep with 1 fall outside.
    const std::pair<const char*, const char*> files[] = {
        {"report.txt", "quarterly"},  {"repo.md", "# repo"},
        {"docs/reply.txt", "thanks"}, {"docs/Reports/REPORT-2.txt", "second report"},
        {"readme", "read me first"},  {"docs/area.bin", "0123456789abcdef"},
        {"docs/prefix_rep", "p"},
    };
    // Each stream is a temporary and closes at the end of its statement, so all contents are on
    // disk before the times are set.
    for (const auto& [name, text] : files) std::ofstream(data_ / name) << text;
    // Comes after the writes, which would set the modification times to now again, and before the
    // scan, which reads them.
    pin_times(data_);
    // Remembered before the change below, so that TearDown can go back.
    old_cwd_ = fs::current_path();
    fs::current_path(work_);

    settings::Config config;
    // The same name is given to the drive below and used as "server_name" in the annotation rows,
    // where "other" stands for a different machine.
    config.server_name = "box";
    config.username = "root";
    // The rows that are meant to pass the password check send this text, and those that test a
    // refusal send "nope" or a blank one.
    config.password = "secret-pass";
    // Fixed, like the 2000 in the tokens that replay() signs, which is the later of the two.
    // Neither comes from the clock.
    config.last_password_change = 1000;
    inputs_.settings = std::make_shared<const settings::Config>(config);
    // Gets the secret that replay() signs its tokens with. If the two differed, every row with
    // "{token}" would record a refusal instead of its route's reply.
    inputs_.accounts = std::make_shared<com::login::AccountStore>(config, work_ / "config" / "config.json",
                                                                  std::string(kSecret));
    inputs_.core = std::make_shared<ntfs_cache::SharedCore>();
    auto scan = ntfs_cache::scan_drive(data_.string(), [](std::string_view) {});
    // Checked before the result is dereferenced below. A fatal failure in SetUp also makes gtest
    // skip the test body, so no table is compared, or recorded, from a half-built state.
    ASSERT_TRUE(scan.has_value());
    inputs_.core->data = std::make_unique<ntfs_cache::CoreData>();
    // Takes over the scan's contents, so scan is not used again. The drive is entered under the
    // real path of the data folder, which is why that path appears in replies and has to be
    // masked.
    inputs_.core->data->add_drive(std::move(*scan), data_.string(), "box", true);
    // Comes after the only drive has been added, so the views cover it.
    inputs_.core->data->build_views();
    // Never created, so the "static file missing" row has no file to find.
    inputs_.static_dir = work_ / "static";
    // Works on the filled index and its lock. The state it sets up belongs to the process and not
    // to this fixture, which is how fill() can read it back through a free function.
    com::search_annotations::init_search_annotations(*inputs_.core->data, inputs_.core->lock);
    // Content indexing over "./index" in the working folder, without rules; its first run ends at
    // once (nothing to index) and is awaited so that the status replies do not depend on timing.
    inputs_.settings_states.content_rules = std::make_shared<settings_records::ContentRulesState>();
    ::testing::internal::CaptureStdout();
    // Is handed plain pointers to the lock and the index that inputs_.core owns. The index is
    // therefore in place before this call and is not replaced during the test.
    auto content = com::content::ContentService::start({&inputs_.core->lock, inputs_.core->data.get()},
                                                       inputs_.settings_states.content_rules, {});
    // The result is dereferenced on the next line, so a failed start ends the set-up here with the
    // service's own message.
    ASSERT_TRUE(content.has_value()) << content.error().message;
    inputs_.content = *content;
    // Waits for both signs, the final state and the cleared running flag, because the status rows
    // could show either one. The wait is bounded: 2000 rounds of 5 ms are about ten seconds.
    for (int i = 0; i < 2000 && (inputs_.content->shared().progress.state.load() !=
                                     com::content::ProgressState::nothing_to_do ||
                                 inputs_.content->shared().progress.is_running.load());
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)::testing::internal::GetCapturedStdout();
    // Both start empty, so no server is registered and none is logged in. The rows with
    // x-proxy=nobody therefore end without another machine being called.
    inputs_.settings_states.remote_servers = std::make_shared<settings_records::RemoteServersState>();
    inputs_.settings_states.remote_tokens = std::make_shared<settings_records::RemoteTokensState>();
    // Shares the same two state objects with the settings, so a route that goes through the
    // registry and one that goes through the settings see the same servers and tokens.
    inputs_.remotes = std::make_shared<peer::RemoteRegistry>(inputs_.settings_states.remote_servers,
                                                             inputs_.settings_states.remote_tokens, work_);
    // The last step: the routes are built from inputs_ after every part of it has been set.
    router_ = build_router(inputs_, builtin_api_routes(inputs_));
  }
  // Leaves the temporary folder before base_ is destroyed with the fixture, and gives later tests
  // in the same process their working folder back.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Works on its own copy of the text and returns it; the row stays as it was. Text without the
  // placeholder skips the look at the annotation state.
  std::string fill(std::string text) {
    if (text.find(kGroup) != std::string::npos) {
      const auto state = com::search_annotations::current_annotation_state();
      // Takes the first key in the map. When there is no state or no group, group_ keeps the id
      // found earlier, so a row sent after its group was deleted could still name it.
      if (state && !state->groups.empty()) group_ = state->groups.begin()->first;
    }
    // Replaces every occurrence. The loop ends because an id does not contain the placeholder;
    // while no group has been seen, group_ is empty and the placeholder is simply removed.
    for (std::size_t at; (at = text.find(kGroup)) != std::string::npos;)
      text.replace(at, kGroup.size(), group_);
    return text;
  }

  // The reply as a client reads it, with the run's own values masked.
  std::string replay(const Exchange& e) {
    // Built by hand and not parsed from bytes, so everything a route may read, the method's text
    // included, has to be set here.
    http::HttpRequest request;
    request.method = e.method;
    // Keeps the text in step with the enum value. A method not named in this chain would be sent
    // as "POST", so a row using a new one needs a branch here too.
    request.method_text = e.method == http::Method::get       ? "GET"
                          : e.method == http::Method::head    ? "HEAD"
                          : e.method == http::Method::options ? "OPTIONS"
                          : e.method == http::Method::del     ? "DELETE"
                                                              : "POST";
    request.target = e.target;
    // No header is set for an empty field, which differs from sending an empty header; several
    // rows depend on the header being absent.
    if (!e.content_type.empty()) request.headers.set("content-type", e.content_type);
    if (!e.accept.empty()) request.headers.set("accept", e.accept);
    if (e.method == http::Method::options) {
      // A page the daemon admits (the desktop program's boot page): another site's is refused.
      request.headers.set("origin", "vandrelle://localhost");
      // Together with the origin, this header makes an OPTIONS request a CORS preflight, as a
      // browser sends before a cross-origin POST.
      request.headers.set("access-control-request-method", "POST");
    }
    // Three cases: empty sends no header, "{token}" sends a freshly signed token, and any other
    // text, such as "x.y.z", goes out unchanged to test the refusal.
    if (!e.authorization.empty()) {
      request.headers.set("authorization", e.authorization == kAuth
                                               ? http::sign_login_token({"root", 2000, 4102444800}, kSecret)
                                               : e.authorization);
    }
    // Filled at the moment of sending, because the group id exists only after the "group create"
    // row has been served.
    request.body = fill(e.body);
    // Replaces one occurrence, and no row holds more than one in its target. The token is signed
    // in the same way as the header's, so a refusal here is due to where the token stands and not
    // to the token itself.
    if (const auto at = request.target.find(kAuth); at != std::string::npos)
      request.target.replace(at, kAuth.size(), http::sign_login_token({"root", 2000, 4102444800}, kSecret));
    http::HttpReply reply;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Calls the router directly, with no socket in between. Whatever the routes print is captured
    // around the call and dropped; gtest allows one capture per stream at a time, so both are
    // closed before the next row is replayed.
    http::serve_request(router_, request, reply);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();

    // The text starts with the bare number, followed by the header fields, an empty line and the
    // body, much like a reply on the wire.
    std::string text = std::to_string(reply.status) + "\n";
    // Fields are written in the order the reply holds them, so two headers that change places
    // count as a difference.
    for (const auto& [name, value] : reply.headers.fields()) text += name + ": " + value + "\n";
    text += "\n" + reply.body();
    // Matches an id only as a whole quoted string, a "g" with digits and perhaps a second number:
    // "g12_3" becomes "<group>" with its quotes kept. An id that a row sends itself, such as "g1",
    // is masked as well if the reply quotes it.
    text = std::regex_replace(text, std::regex("\"g[0-9]+(_[0-9]+)?\""), "\"<group>\"");
    // Dots are among the characters allowed, so a token is replaced as a whole and not part by
    // part.
    text = std::regex_replace(text, std::regex("eyJ[A-Za-z0-9_.-]+"), "<token>");
    // Only the number is replaced; the key stays, so a reply that lost the member would still be
    // noticed.
    text = std::regex_replace(text, std::regex("\"start_time\":[0-9]+"), "\"start_time\":<time>");
    // Paths below the folder keep their tail: the path of report.txt becomes <root>/report.txt, so
    // the table still shows which file a reply names.
    const std::string root = data_.string();
    // Starts from the beginning after each replacement. It ends because "<root>" does not contain
    // the path being replaced.
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
      text.replace(at, root.size(), "<root>");
    std::error_code ec;
    // On Linux this link points to the running program, whose location depends on where the build
    // put it. The form with an error code does not throw if the link cannot be read.
    const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    // The test of ec comes first for a reason: a failed read leaves exe empty, an empty text is
    // found at position 0 every time, and the loop would never end.
    for (std::size_t at; !ec && (at = text.find(exe)) != std::string::npos;)
      text.replace(at, exe.size(), "<exe>");
    return text;
  }

  // Part of every full path in the launcher's reply. Another prefix would move the marks on "re",
  // or change their number, and so call for a newly recorded table.
  static constexpr const char* kPrefix = "vandrelle-reply-bytes-";
  // Optional because SetUp may have to make the folder more than once. Declared first among the
  // non-static members, it is destroyed last, after the router and the services that work inside
  // the folder.
  std::optional<base::testing::TempDir> base_;
  fs::path data_, work_, old_cwd_;
  // Declared before router_, so the router built from it is destroyed first.
  RouterInputs inputs_;
  http::Route router_;
  // The last id that fill() found; empty until a group exists.
  std::string group_;
};

// The requests in the order they are sent: later ones see what earlier ones changed (a pin, a
// group), as a client's would.
const Exchange kExchanges[] = {
    // Public routes and the token check.
    {"ver", http::Method::get, "/api/ver", "", "", ""},
    {"login", http::Method::post, "/api/login", R"({"username":"root","password":"secret-pass"})",
     "application/json", ""},
    {"login wrong password", http::Method::post, "/api/login", R"({"username":"root","password":"nope"})",
     "application/json", ""},
    {"login positional", http::Method::post, "/api/login", R"(["root","secret-pass"])", "application/json",
     ""},
    {"login not json", http::Method::post, "/api/login", "{", "application/json", ""},
    {"login plain text", http::Method::post, "/api/login", R"({"username":"root","password":"secret-pass"})",
     "text/plain", ""},
    {"get_config", http::Method::get, "/api/get_config", "", ""},
    {"get_config no token", http::Method::get, "/api/get_config", "", "", ""},
    {"get_config bad token json", http::Method::get, "/api/get_config", "", "", "x.y.z", "application/json"},
    {"get_config bad token xml", http::Method::get, "/api/get_config", "", "", "x.y.z", "application/xml"},
    {"get_config bad token html", http::Method::get, "/api/get_config", "", "", "x.y.z", "text/html"},
    {"get_config token in query", http::Method::get, "/api/get_config?Authorization=nope", "", "", ""},
    {"change_password wrong old", http::Method::post, "/api/change_password",
     R"({"old_password":"nope","new_password":"long-enough"})"},
    {"change_password too short", http::Method::post, "/api/change_password",
     R"({"old_password":"secret-pass","new_password":"short"})"},
    {"change_password no body", http::Method::post, "/api/change_password", ""},
    {"update_config wrong password", http::Method::post, "/api/update_config",
     R"({"current_password":"nope"})"},
    {"update_config not json", http::Method::post, "/api/update_config", "[", "application/json"},
    {"macos permissions", http::Method::get, "/api/macos/permissions", "", ""},
    {"unknown api path", http::Method::get, "/api/nothing/here", "", ""},
    {"wrong method", http::Method::get, "/api/search", "", ""},
    {"preflight", http::Method::options, "/api/search", "", "", ""},
    {"static file missing", http::Method::get, "/missing.js", "", "", ""},

    // Name search.
    {"search wildcard", http::Method::post, "/api/search", search("")},
    {"search cached page", http::Method::post, "/api/search", search("")},
    {"search second page", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"re","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":false,"start":2,"end":4,"kind":0})"},
    {"search regex by path", http::Method::post, "/api/search",
     R"({"mode":"regex","search_content":"docs/.*re","case_sensitive":true,"search_by":"full_path","sort_by":"full_path","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search highlight match", http::Method::post, "/api/search", search(R"("highlight":"match")")},
    {"search highlight literal", http::Method::post, "/api/search",
     R"({"mode":"regex","search_content":"rep.","case_sensitive":false,"search_by":"name","sort_by":"size","sort_asc":true,"start":0,"end":9,"kind":0,"highlight":"literal"})"},
    {"search case sensitive", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"REP*","case_sensitive":true,"search_by":"name","sort_by":"ext","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search folders only", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":1})"},
    {"search files by ext", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"modified","sort_asc":true,"start":0,"end":9,"kind":2,"ext":["TXT","md"]})"},
    {"search size bounds", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"size","sort_asc":false,"start":0,"end":9,"kind":0,"size_left":5,"size_right":15})"},
    {"search modified bounds", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0,"modified_left":1600000000,"modified_right":1800000000})"},
    {"search below a path", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0,"path_mode":"wildcard","path":"*docs*"})"},
    {"search path regex", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*e*","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0,"path_mode":"regex","path":"Reports$"})"},
    {"search one letter", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"a","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search whole word", http::Method::post, "/api/search",
     search(
         R"("wildcard_param":{"match_prefix":true,"match_suffix":false,"match_whole_word":false,"match_diacritics":false,"ignore_punctuation":false,"ignore_whitespace":false})")},
    {"search expression", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"full_path","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0,"path":"<left>*Reports*<or>*area*<right><and><not>*REPORT-2*"})"},
    {"search drive scope", http::Method::post, "/api/search",
     search(R"("drive_scope":{"drive_indices":[0]})")},
    {"search unknown drive", http::Method::post, "/api/search",
     search(R"("drive_scope":{"drive_indices":[3]})")},
    {"search bad mode", http::Method::post, "/api/search",
     R"({"mode":"fuzzy","search_content":"re","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search bad regex", http::Method::post, "/api/search",
     R"({"mode":"regex","search_content":"(","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search too long", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":")" + std::string(1100, 'a') +
         R"(","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search too wild", http::Method::post, "/api/search",
     R"({"mode":"wildcard","search_content":"*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search repeats too much", http::Method::post, "/api/search",
     R"({"mode":"regex","search_content":"(?:.{99}){99}","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"search empty body", http::Method::post, "/api/search", ""},
    {"search plain text", http::Method::post, "/api/search", search(""), "text/plain"},
    {"search no token", http::Method::post, "/api/search", search(""), "application/json", ""},
    {"search_cache reset", http::Method::post, "/api/search_cache/reset", R"({"scope":"search"})"},
    {"search_cache reset content", http::Method::post, "/api/search_cache/reset", R"(["content_search"])"},
    {"search_cache reset unknown", http::Method::post, "/api/search_cache/reset", R"({"scope":"other"})"},
    {"search_scope_targets", http::Method::get, "/api/search_scope_targets", "", ""},

    // Space map.
    {"space map", http::Method::post, "/api/search_space_map",
     (R"({"source":"search","query":)" + search("") + R"(,"depth":2})")},
    {"space map everything", http::Method::post, "/api/search_space_map",
     R"({"source":"search","query":{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"size","sort_asc":true,"start":0,"end":0,"kind":0},"depth":3})"},
    {"space map depth 0", http::Method::post, "/api/search_space_map",
     (R"({"source":"search","query":)" + search("") + R"(,"depth":0})")},
    {"space map launcher", http::Method::post, "/api/search_space_map",
     (R"({"source":"quick_launcher","query":)" + search("") + R"(})")},
    {"space map not json", http::Method::post, "/api/search_space_map", "{", "application/json"},

    // Annotations.
    {"annotations state", http::Method::get, "/api/search_annotations/state", "", ""},
    {"pin", http::Method::post, "/api/search_annotations/pin",
     R"({"server_name":"box","full_path":"{root}/report.txt","pinned":true})"},
    {"pin elsewhere", http::Method::post, "/api/search_annotations/pin",
     R"({"server_name":"other","full_path":"/x","pinned":true})"},
    {"pin no path", http::Method::post, "/api/search_annotations/pin",
     R"({"server_name":"box","full_path":"","pinned":true})"},
    {"pin missing file", http::Method::post, "/api/search_annotations/pin",
     R"({"server_name":"box","full_path":"/no/such/file","pinned":true})"},
    {"unpin unknown", http::Method::post, "/api/search_annotations/pin",
     R"({"server_name":"box","full_path":"/no/such/file","pinned":false})"},
    {"pin bad body", http::Method::post, "/api/search_annotations/pin", R"({"pinned":true})"},
    {"pin plain text", http::Method::post, "/api/search_annotations/pin", R"({})", "text/plain"},
    {"group create", http::Method::post, "/api/search_annotations/group/create",
     R"({"name":" Work ","color":"#ff0000"})"},
    {"group create again", http::Method::post, "/api/search_annotations/group/create",
     R"({"name":"Work","color":"#00ff00"})"},
    {"group create blank", http::Method::post, "/api/search_annotations/group/create",
     R"({"name":"  ","color":"#00ff00"})"},
    {"group create name too long", http::Method::post, "/api/search_annotations/group/create",
     R"({"name":")" + std::string(257, 'n') + R"(","color":"#00ff00"})"},
    {"group create colour too long", http::Method::post, "/api/search_annotations/group/create",
     R"({"name":"Colour","color":")" + std::string(65, 'c') + R"("})"},
    {"group assign", http::Method::post, "/api/search_annotations/group/assign",
     R"({"server_name":"box","full_path":"{root}/docs/reply.txt","group_id":"{group}"})"},
    {"group assign unknown", http::Method::post, "/api/search_annotations/group/assign",
     R"({"server_name":"box","full_path":"{root}/docs/reply.txt","group_id":"g1"})"},
    {"group update", http::Method::post, "/api/search_annotations/group/update",
     R"({"id":"{group}","name":"Office","color":"#0000ff"})"},
    {"group update unknown", http::Method::post, "/api/search_annotations/group/update",
     R"({"id":"g1","name":"Office","color":"#0000ff"})"},
    {"annotations entries", http::Method::get, "/api/search_annotations/entries", "", ""},
    {"search pinned first", http::Method::post, "/api/search",
     search(R"("pin_priority":true,"use_groups":true)")},
    {"space map after pins", http::Method::post, "/api/search_space_map",
     (R"({"source":"search","query":)" + search("") + R"(,"depth":1})")},
    {"annotations off", http::Method::post, "/api/search_annotations/enabled", R"({"enabled":false})"},
    {"search annotations off", http::Method::post, "/api/search",
     search(R"("pin_priority":true,"use_groups":true)")},
    {"annotations on", http::Method::post, "/api/search_annotations/enabled", R"({"enabled":true})"},
    {"group delete", http::Method::post, "/api/search_annotations/group/delete", R"({"id":"{group}"})"},
    {"group delete unknown", http::Method::post, "/api/search_annotations/group/delete", R"({"id":"g1"})"},
    {"annotations state after", http::Method::get, "/api/search_annotations/state", "", ""},
    {"annotations no token", http::Method::get, "/api/search_annotations/state", "", "", ""},

    // Drive list and start at login.
    {"drive check", http::Method::post, "/api/drive_list/check",
     R"({"items":["  /usr// ","docs/a","/etc/hostname/x","/","","/no/such/folder","/etc/hostname"]})"},
    {"drive check not json", http::Method::post, "/api/drive_list/check", R"({"items":"x"})"},
    {"drive check no token", http::Method::post, "/api/drive_list/check", R"({"items":[]})",
     "application/json", ""},
    {"drive suggest", http::Method::post, "/api/drive_list/suggest", R"({"query":"/us"})"},
    {"drive suggest missing parent", http::Method::post, "/api/drive_list/suggest",
     R"({"query":"/no/such/x"})"},
    {"drive suggest relative", http::Method::post, "/api/drive_list/suggest", R"({"query":"usr"})"},
    {"boot apply wrong password", http::Method::post, "/api/boot_autostart/apply",
     R"({"current_password":"nope","enable":true})"},
    {"boot apply bad body", http::Method::post, "/api/boot_autostart/apply", R"({"enable":true})"},
    {"boot status no token", http::Method::get, "/api/boot_autostart/status", "", "", ""},
    // Settings bundle refusals (a successful export carries a fresh device id each time).
    {"bundle export no password", http::Method::post, "/api/settings_bundle/export",
     R"({"include_tokens":true})"},
    {"bundle export no token", http::Method::post, "/api/settings_bundle/export",
     R"({"current_password":"secret-pass"})", "application/json", ""},
    {"bundle import bad body", http::Method::post, "/api/settings_bundle/import", R"({"overwrite":true})"},
    {"bundle import wrong password", http::Method::post, "/api/settings_bundle/import",
     R"({"current_password":"nope","overwrite":true,"backend":{},"schema":"vandrelle.settings.bundle","version":1})"},
    {"bundle import old schema", http::Method::post, "/api/settings_bundle/import",
     R"({"current_password":"secret-pass","overwrite":true,"backend":{},"schema":"other","version":1})"},
    {"token in query refused", http::Method::get, "/api/search_annotations/state?Authorization={token}", "",
     "", ""},
    // WebDAV share settings (no share file: the default record).
    {"share_config read", http::Method::get, "/api/share_config", "", ""},
    {"share_config no token", http::Method::get, "/api/share_config", "", "", ""},
    {"share_config not json", http::Method::post, "/api/share_config", "{"},
    {"share_config blank password", http::Method::post, "/api/share_config",
     R"({"current_password":" ","enabled":true})"},
    {"share_config wrong password", http::Method::post, "/api/share_config",
     R"({"current_password":"nope","enabled":true})"},
    {"share_config bad share name", http::Method::post, "/api/share_config",
     R"({"current_password":"secret-pass","enabled":true,"users":[{"username":"u","password":"password-p",)"
     R"("shares":[{"name":"a/b","root":"/x"}]}]})"},
    {"update status without a signing key", http::Method::get, "/api/update/status", "", ""},
    {"update download without a signing key", http::Method::post, "/api/update/download", "", ""},
    {"update apply climbing version", http::Method::post, "/api/update/apply", R"({"version":"../x"})"},
    {"update package no token", http::Method::get, "/api/update/package", "", "", ""},
    {"update package token in query", http::Method::get, "/api/update/package?Authorization={token}", "", "",
     ""},
    // Language-model routes (no provider is reached: every exchange stops before the call).
    {"llm config", http::Method::get, "/api/llm_config", ""},
    {"llm config no token", http::Method::get, "/api/llm_config", "", "", ""},
    {"llm config bad body", http::Method::post, "/api/llm_config", R"({"profiles":[{"id":"a"}]})"},
    {"llm chat no messages", http::Method::post, "/api/llm_chat", R"({"messages":[]})"},
    {"llm chat no provider", http::Method::post, "/api/llm_chat",
     R"({"messages":[{"role":"user","content":"hi"}]})"},
    {"llm chat not json", http::Method::post, "/api/llm_chat", "{", "text/plain"},
    {"file extract no path", http::Method::post, "/api/file_extract_text", R"({"path":" "})"},
    {"file extract missing", http::Method::post, "/api/file_extract_text", R"({"path":"/no/such/file.txt"})"},
    {"file extract text", http::Method::post, "/api/file_extract_text", R"({"path":"{root}/readme"})"},
    // Content indexing: status, stop and rules.
    {"content status", http::Method::post, "/api/content_status", "", ""},
    {"content status no token", http::Method::post, "/api/content_status", "", "", ""},
    {"write_rules_progress", http::Method::get, "/api/write_rules_progress", "", ""},
    {"content stop idle", http::Method::post, "/api/content_index_stop", "", ""},
    {"get_rules never loaded", http::Method::get, "/api/get_rules", "", ""},
    {"write_rules empty object", http::Method::post, "/api/write_rules", "{}"},
    {"write_rules plain text", http::Method::post, "/api/write_rules", R"({"rules":[],"ext_handler_map":[]})",
     "text/plain"},
    {"write_rules", http::Method::post, "/api/write_rules",
     R"({"rules":[],"ext_handler_map":[{"ext":" .TXT","handler":"text_handler"}]})"},
    {"get_rules after write", http::Method::get, "/api/get_rules", "", ""},
    {"content status after write", http::Method::post, "/api/content_status", "", ""},
    {"duplicate progress idle", http::Method::get, "/api/duplicate_progress", "", ""},
    {"duplicate search plain text", http::Method::post, "/api/duplicate_search",
     R"({"filter":)" + search("") + R"(,"start":0,"end":9})", "text/plain"},
    {"duplicate search bad range", http::Method::post, "/api/duplicate_search",
     R"({"filter":)" + search("") + R"(,"start":9,"end":0})"},
    {"duplicate search bad scope", http::Method::post, "/api/duplicate_search",
     R"({"filter":)" + search(R"("drive_scope":{"drive_indices":[200]})") + R"(,"start":0,"end":9})"},
    {"duplicate page empty", http::Method::post, "/api/duplicate_page", R"({"start":0,"end":0})"},
    {"duplicate page bad range", http::Method::post, "/api/duplicate_page", R"({"start":2,"end":1})"},
    {"duplicate clear all", http::Method::post, "/api/duplicate_clear", R"({})"},
    {"duplicate clear bad ids", http::Method::post, "/api/duplicate_clear", R"({"group_ids":[1]})"},
    // Acting on results: download, folder preview, upload, open and locate. "{root-uri}" is the
    // indexed folder encoded twice, as the page encodes a path for a route segment or a query value.
    {"download text", http::Method::get, "/api/download/{root-uri}%252Fdocs%252Freply.txt", "", ""},
    {"download binary", http::Method::get, "/api/download/{root-uri}%252Fdocs%252Farea.bin", "", ""},
    {"download head", http::Method::head, "/api/download/{root-uri}%252Freadme", "", ""},
    {"download token in query", http::Method::get,
     "/api/download/{root-uri}%252Freport.txt?Authorization={token}&t=1", "", "", ""},
    {"download folder", http::Method::get, "/api/download/{root-uri}%252Fdocs", "", ""},
    {"download missing", http::Method::get, "/api/download/{root-uri}%252Fnope", "", ""},
    {"download no token", http::Method::get, "/api/download/{root-uri}%252Freport.txt", "", "", ""},
    {"folder preview", http::Method::post, "/api/folder_preview", R"({"path":"{root}/docs","limit":2})"},
    {"folder preview file", http::Method::post, "/api/folder_preview", R"({"path":"{root}/readme"})"},
    {"folder preview missing", http::Method::post, "/api/folder_preview", R"({"path":"{root}/nope"})"},
    {"folder preview blank", http::Method::post, "/api/folder_preview", R"({"path":"  "})"},
    {"folder preview bad body", http::Method::post, "/api/folder_preview", R"({"limit":1})"},
    {"openfile text body", http::Method::post, "/api/openfile",
     R"({"path":"/","work_folder":"","admin":false})", "text/plain"},
    {"openfile no admin", http::Method::post, "/api/openfile", R"({"path":"/","work_folder":""})"},
    {"openfile blank path", http::Method::post, "/api/openfile",
     R"({"path":" ","work_folder":"","admin":false})"},
    {"openfile missing", http::Method::post, "/api/openfile",
     R"({"path":"{root}/nope","work_folder":"","admin":false})"},
    {"locate no path", http::Method::get, "/api/locate/", "", ""},
    {"locate missing", http::Method::get, "/api/locate/?path={root-uri}%252Fnope", "", ""},
    {"upload not a folder", http::Method::post, "/api/upload/{root-uri}%252Freadme", "dirs=a",
     "application/x-www-form-urlencoded"},
    {"upload not a form", http::Method::post, "/api/upload/{root-uri}", "{}"},
    {"upload empty form", http::Method::post, "/api/upload/{root-uri}", "x=1",
     "application/x-www-form-urlencoded"},
    {"upload folders", http::Method::post, "/api/upload/{root-uri}", "dirs=made%2Fdeep&dirs=docs&dirs=..",
     "application/x-www-form-urlencoded"},
    // Content search and the match preview.
    {"content search none", http::Method::post, "/api/content_search",
     R"({"mode":"regular","search_content":"zzz","sort_by":"score","sort_asc":false,"snippet":true,"start":0,"end":9})"},
    {"content search bad range", http::Method::post, "/api/content_search",
     R"({"mode":"regular","search_content":"x","sort_by":"none","sort_asc":false,"snippet":true,"start":5,"end":4})"},
    {"content search plain text", http::Method::post, "/api/content_search",
     R"({"mode":"regular","search_content":"x","sort_by":"none","sort_asc":false,"snippet":true,"start":0,"end":9})",
     "text/plain"},
    {"content search no top k", http::Method::post, "/api/content_search",
     R"({"mode":"regular","search_content":"x","sort_by":"score","score_top_k":0,"sort_asc":false,"snippet":true,"start":0,"end":9})"},
    {"content preview not json", http::Method::post, "/api/content_match_preview", "{"},
    {"content preview empty path", http::Method::post, "/api/content_match_preview",
     R"({"path":"","modified":"1","search_content":"x","mode":"regular"})"},
    {"content preview not found", http::Method::post, "/api/content_match_preview",
     R"({"path":"/no/such/file.txt","modified":1,"search_content":"x","mode":"regular"})"},
    // The quick launcher and the icon routes (no icons asked for: no display is needed).
    {"quick launcher", http::Method::post, "/api/quick_launcher",
     R"({"mode":"wildcard","search_content":"re","case_sensitive":false,"search_by":"full_path","sort_by":"modified","sort_asc":false,"start":0,"end":20,"kind":0,"highlight":"match"})"},
    {"quick launcher bad range", http::Method::post, "/api/quick_launcher", R"({"mode":"wildcard","search_content":"re","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":3,"end":1,"kind":0})"},
    {"quick launcher bad sort", http::Method::post, "/api/quick_launcher",
     R"({"mode":"wildcard","search_content":"re","case_sensitive":false,"search_by":"name","sort_by":"path","sort_asc":true,"start":0,"end":9,"kind":0})"},
    {"icons_vec no paths", http::Method::post, "/api/icons_vec", R"({"paths":[]})"},
    {"icons_vec bad kind", http::Method::post, "/api/icons_vec",
     R"({"paths":["/a"],"item_kinds":["folder"]})"},
    // Browser bookmarks: the refusals that come before any profile is read.
    {"bookmarks search array", http::Method::post, "/api/bookmarks/search", "[]"},
    {"bookmarks search bad range", http::Method::post, "/api/bookmarks/search", R"({"start":10,"end":5})"},
    {"bookmarks search bad regex", http::Method::post, "/api/bookmarks/search",
     R"({"query":"(x","mode":"regex"})"},
    {"bookmarks search_internal no limit", http::Method::post, "/api/bookmarks/search_internal",
     R"({"now_ms":1})"},
    {"bookmarks open mailto", http::Method::post, "/api/bookmarks/open",
     R"({"url":"mailto:a@b","mode":"default"})"},
    {"bookmarks open no mode", http::Method::post, "/api/bookmarks/open", R"({"url":"https://a.example/"})"},
    {"bookmarks favicon no url", http::Method::get, "/api/bookmarks/favicon", ""},
    // The route peers call (its answer is a binary message; only the refusals are recorded here).
    {"content internal not json", http::Method::post, "/api/content_search_data_internal", "{"},
    {"content internal bad scope", http::Method::post, "/api/content_search_data_internal",
     R"({"mode":"regular","search_content":"x","sort_by":"none","sort_asc":false,"snippet":true,"start":0,"end":9,"drive_scope":{"drive_indices":[9]}})"},
    {"content internal no token", http::Method::post, "/api/content_search_data_internal",
     R"({"mode":"regular","search_content":"x","sort_by":"none","sort_asc":false,"snippet":true,"start":0,"end":9})",
     "application/json", ""},
    // Remote servers: none registered, and forwarding to a server that is not logged in.
    {"login_remote list empty", http::Method::get, "/api/login_remote", "", ""},
    {"login_remote post none", http::Method::post, "/api/login_remote", R"({"remote_servers":[]})"},
    {"login_remote post not json", http::Method::post, "/api/login_remote", "{"},
    {"login_remote post plain text", http::Method::post, "/api/login_remote", R"({"remote_servers":[]})",
     "text/plain"},
    {"login_remote delete none", http::Method::del, "/api/login_remote", R"([[]])"},
    {"login_remote no token", http::Method::get, "/api/login_remote", "", "", ""},
    {"folder_preview unregistered proxy", http::Method::post, "/api/folder_preview?x-proxy=nobody",
     R"({"path":"<root>"})"},
    {"locate unregistered proxy", http::Method::get, "/api/locate?path=x&x-proxy=nobody", "", ""},
    {"folder_preview own name as proxy", http::Method::post, "/api/folder_preview?x-proxy=box",
     R"({"path":"/no/such"})"},
    {"relaunch unregistered proxy", http::Method::get, "/api/relaunch?x-proxy=nobody", "", ""},
    {"content preview unregistered proxy", http::Method::post, "/api/content_match_preview?x-proxy=nobody",
     R"({"path":"/no/such/file.txt","modified":1,"search_content":"x","mode":"regular"})"},
    // The audio index: rules, stop and the query upload cache's refusals.
    {"audio rules defaults", http::Method::get, "/api/audio_rules", "", ""},
    {"audio rules no token", http::Method::get, "/api/audio_rules", "", "", ""},
    {"audio rules empty body", http::Method::post, "/api/audio_rules", ""},
    {"audio rules plain text", http::Method::post, "/api/audio_rules", R"({"rules":[]})", "text/plain"},
    {"audio stop idle", http::Method::post, "/api/audio_index_stop", "", ""},
    {"audio upload not a form", http::Method::post, "/api/audio_query_upload_internal", "{}"},
    {"audio upload no file part", http::Method::post, "/api/audio_query_upload_internal",
     "--b\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nx\r\n--b--\r\n",
     "multipart/form-data; boundary=b"},
    {"audio upload delete bad id", http::Method::del, "/api/audio_query_upload_internal/a%20b", "", ""},
    {"audio upload delete unknown", http::Method::del, "/api/audio_query_upload_internal/aq_1_x.wav", "", ""},
    // The peer hash route: a body that is not a hash request, and no token.
    {"duplicate hash not a message", http::Method::post, "/api/duplicate_hash_internal", "garbage!",
     "application/octet-stream"},
    {"duplicate hash no token", http::Method::post, "/api/duplicate_hash_internal", "garbage!",
     "application/octet-stream", ""},
    {"visual status idle", http::Method::get, "/api/visual_status", "", ""},
    {"visual stop idle", http::Method::post, "/api/visual_index_stop", ""},
    {"visual rules defaults", http::Method::get, "/api/visual_rules", "", ""},
    {"visual rules text body", http::Method::post, "/api/visual_rules", R"({"rules":[]})", "text/plain"},
    {"visual rules bad json", http::Method::post, "/api/visual_rules", R"({"rules":)"},
    {"visual status no token", http::Method::get, "/api/visual_status", "", "", ""},
};

// A path percent-encoded as one component, twice.
std::string twice_encoded(std::string_view text) {
  // One round of encoding, kept as a lambda so that it can be applied to its own output.
  const auto once = [](std::string_view in) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : in) {
      // Bytes above 127 would be negative in a signed char. The unsigned value keeps isalnum
      // defined and keeps both shifted and masked halves within 0 to 15, the range of kHex.
      const auto b = static_cast<unsigned char>(c);
      // Letters, digits and these four marks are the characters that need no encoding in a URI.
      // The slash is not among them, so a whole path becomes a single route segment.
      if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(c);
      } else {
        // Writes the high half of the byte, then the low half. A slash is 0x2F, so b >> 4 is 2 and
        // b & 15 is 15, which gives %2F.
        out += {'%', kHex[b >> 4], kHex[b & 15]};
      }
    }
    return out;
  };
  // The first round leaves only unreserved characters and percent signs, so the second changes
  // nothing but the percent signs: /tmp/a becomes %2Ftmp%2Fa and then %252Ftmp%252Fa. The rows
  // write %252F after "{root-uri}" to carry on in the same form.
  return once(once(text));
}

// Lies in the source tree and not in the working folder, which SetUp has moved by the time this is
// used. Recording therefore overwrites the file that the comparison reads.
fs::path golden_path() { return fs::path(VANDRELLE_SOURCE_DIR) / "core/daemon/tests/reply_bytes.golden"; }

// Builds the complete table first and only then decides whether to record or to compare, so both
// ways use exactly the same text. Everything is one test because the rows depend on each other's
// effects; run singly, they would give other replies.
TEST_F(ReplyBytesTest, RepliesMatchTheRecordedTable) {
  // The quick launcher also lists the installed programs by their menu names: none here, so the
  // table does not depend on what the machine has installed.
  const fs::path no_menus = base_->path() / "no-menus";
  ::setenv("XDG_DATA_HOME", no_menus.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", no_menus.c_str(), 1);
  ::unsetenv("VANDRELLE_REAL_ENV_XDG_DATA_HOME");
  ::unsetenv("VANDRELLE_REAL_ENV_XDG_DATA_DIRS");
  std::string table;
  for (const Exchange& e : kExchanges) {
    // The rows are constant, so the folder's path is put into a copy.
    Exchange filled = e;
    // The 6 is the length of "{root}". The closing brace keeps this from matching "{root-uri}",
    // and a body that spells <root> is sent as it stands.
    for (std::size_t at; (at = filled.body.find("{root}")) != std::string::npos;)
      filled.body.replace(at, 6, data_.string());
    // The 10 is the length of "{root-uri}". The path goes in already encoded twice, since it
    // becomes part of a route segment or a query value.
    for (std::size_t at; (at = filled.target.find("{root-uri}")) != std::string::npos;)
      filled.target.replace(at, 10, twice_encoded(data_.string()));
    // Every case starts with "=== " at the beginning of a line and ends with a line break, which
    // is what split() below relies on to find the borders.
    table += "=== " + std::string(e.name) + "\n" + replay(filled) + "\n";
  }
  // Only the presence of the variable counts, so setting it to 0 also records.
  if (std::getenv("VANDRELLE_UPDATE_GOLDEN")) {
    // Binary mode keeps line breaks inside replies as they are. The stream is a temporary, so the
    // file is complete at the end of this statement.
    std::ofstream(golden_path(), std::ios::binary) << table;
    // Ends the test here, marked as skipped, so that a run which only recorded is not taken for
    // one that compared.
    GTEST_SKIP() << "recorded " << golden_path();
  }
  std::ifstream in(golden_path(), std::ios::binary);
  // A golden file that cannot be opened fails with its path, instead of showing up as a difference
  // in the number of cases.
  ASSERT_TRUE(in) << golden_path();
  std::stringstream recorded;
  // Copies the file's bytes as they are; reading word by word or line by line would lose the exact
  // spacing.
  recorded << in.rdbuf();
  // Compared case by case, so a failure names the request.
  const auto split = [](const std::string& text) {
    std::vector<std::string> cases;
    // Each pass takes one case and moves at to the start of the next. An empty text gives no
    // cases.
    for (std::size_t at = 0; at < text.size();) {
      // The search starts one past the current header and looks for the next one. In "===
      // a\nx\n=== b\ny\n" the match is at 7, the line break after x.
      std::size_t next = text.find("\n=== ", at + 1);
      // One is added so that the line break stays with the case before it: in that example the
      // first case is the 8 characters up to and including it. The last case has no header after
      // it and runs to the end of the text, which also ends the loop.
      next = next == std::string::npos ? text.size() : next + 1;
      // The pieces put together give the whole text again, so no byte escapes the comparison.
      cases.push_back(text.substr(at, next - at));
      at = next;
    }
    return cases;
  };
  // Both texts go through the same split, so a reply that itself held a line starting with "=== "
  // would be cut alike on both sides.
  const auto now = split(table);
  const auto before = split(recorded.str());
  // Fatal, because the loop below uses one index for both lists. A row added or removed without
  // recording the table again fails here.
  ASSERT_EQ(now.size(), before.size());
  // Not fatal, so one run reports every reply that differs, and each text begins with the name of
  // its row. Because the rows share state, one changed reply can bring differences in later ones.
  for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], before[i]);
}

}  // namespace
}  // namespace vandrelle::daemon
