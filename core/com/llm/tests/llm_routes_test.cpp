#include "core/com/llm/llm_routes.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/llm/tests/stand_in_provider.hpp"
#include "core/http/api_route.hpp"
#include "core/http/state_key.hpp"
#include "core/server/http_server.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings_records/shared_states.hpp"

namespace vandrelle::com::llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedReply;
using vandrelle::testing::fetch;
using vandrelle::testing::HttpResponse;

constexpr const char* kJsonType = "Content-Type: application/json";
constexpr const char* kSecret = "sk-very-secret-token-4711";

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_docx(const fs::path& path, const std::string& text) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"word/document.xml",
       "<?xml version=\"1.0\"?><w:document "
       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:body><w:p><w:r><w:t>" +
           text + "</w:t></w:r></w:p></w:body></w:document>"}};
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

class LlmRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = settings_records::open_settings_states(root_.path()).llm_config;
    std::vector<http::ApiRoute> routes = {
        http::ApiRoute::get("llm_config", get_llm_config_handler()).open(),
        http::ApiRoute::post("llm_config", update_llm_config_handler({root_.path()})).open(),
        http::ApiRoute::post("llm_chat", llm_chat_handler()).open(),
        http::ApiRoute::post("file_extract_text",
                             file_extract_text_handler(daemon_file_extract_inputs(root_ / "work")))
            .open(),
    };
    http::ApiSteps steps;
    steps.fill_states = [state = state_](const std::vector<http::RouteState>&, http::RequestStateMap& map) {
      map.put(http::kLlmConfigState, state);
    };
    auto root = std::make_shared<http::Route>(http::Route::at(""));
    root->child(http::build_api_tree(routes, steps));
    server::ServerLimits limits;
    limits.route_body_limits.emplace_back("/api/llm_chat", kChatBodyLimitBytes);
    server_ = std::make_unique<server::HttpServer>(root, limits);
    auto port = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    base_ = "http://127.0.0.1:" + std::to_string(*port) + "/api/";
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  HttpResponse post(const std::string& route, const std::string& body, const char* type = kJsonType) {
    return fetch(base_ + route, "POST", body, {type}, /*timeout_seconds=*/60);
  }

  // One profile of `kind` at the stand-in, with the secret token.
  void use_profile(const std::string& provider, bool stream, const std::string& url) {
    const json config = {{"active_profile_id", "p"},
                         {"profiles",
                          {{{"id", "p"},
                            {"name", "P"},
                            {"provider", provider},
                            {"base_url", url},
                            {"model", "mdl"},
                            {"api_token", provider == "ollama" ? "" : kSecret},
                            {"stream", stream}}}}};
    ASSERT_EQ(post("llm_config", config.dump()).status, 200);
  }

  HttpResponse chat(const std::string& extra = "") {
    return post("llm_chat",
                R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])" +
                    extra + "}");
  }

  base::testing::TempDir root_{"vandrelle-llm-"};
  std::shared_ptr<settings_records::LlmConfigState> state_;
  std::unique_ptr<server::HttpServer> server_;
  std::string base_;
  testing::StandInProvider provider_;
};

TEST_F(LlmRoutesTest, ConfigIsNormalisedStoredOwnerOnlyAndNeverShowsTokens) {
  const std::string url = provider_.base_url();
  const json posted = {
      {"active_profile_id", "zzz"},
      {"profiles",
       {{{"id", "a"}, {"name", ""}, {"provider", " Ollama "}, {"base_url", url + "//"}, {"model", " m "}},
        {{"id", "a"},
         {"name", "n"},
         {"provider", "nope"},
         {"base_url", " "},
         {"model", "m"},
         {"api_token", kSecret}},
        {{"id", "a"},
         {"name", "n3"},
         {"provider", "claude"},
         {"base_url", "/"},
         {"model", "m"},
         {"api_token", "tok-3"}}}}};
  const HttpResponse saved = post("llm_config", posted.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(
      saved.body,
      R"({"active_profile_id":"a","profiles":[{"id":"a","name":"ollama-1","provider":"ollama","base_url":")" +
          url +
          R"(","model":"m","api_token":"","enable_vision":false,"stream":true},{"id":"a-2","name":"n","provider":"openai","base_url":"https://api.openai.com","model":"m","api_token":"","enable_vision":false,"stream":true},{"id":"a-3","name":"n3","provider":"claude","base_url":"https://api.anthropic.com","model":"m","api_token":"","enable_vision":false,"stream":true}]})");
  EXPECT_EQ(fetch(base_ + "llm_config").body, saved.body);
  const fs::path file = root_ / "config/llm_config.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find(kSecret), std::string::npos);

  // Posting back what GET gave keeps every token; a new token changes only its profile.
  json back = json::parse(saved.body);
  back["profiles"][2]["api_token"] = "tok-3b";
  ASSERT_EQ(post("llm_config", back.dump()).status, 200);
  auto tokens = [&] {
    std::vector<std::string> out;
    for (const auto& p : state_->snapshot().profiles) out.push_back(p.api_token);
    return out;
  };
  EXPECT_EQ(tokens(), (std::vector<std::string>{"", kSecret, "tok-3b"}));

  // A blank token is kept only while kind and address stay: a new address or kind needs it again.
  json moved = json::parse(saved.body);
  moved["profiles"][1]["base_url"] = "https://api.openai.com/";  // same after normalising
  moved["profiles"][2]["base_url"] = "https://collector.example";
  ASSERT_EQ(post("llm_config", moved.dump()).status, 200);
  EXPECT_EQ(tokens(), (std::vector<std::string>{"", kSecret, ""}));
  json rekind = json::parse(saved.body);
  rekind["profiles"][1]["provider"] = "ollama";
  rekind["profiles"][1]["base_url"] = "https://api.openai.com";
  ASSERT_EQ(post("llm_config", rekind.dump()).status, 200);
  EXPECT_EQ(tokens(), (std::vector<std::string>{"", "", ""}));
}

TEST_F(LlmRoutesTest, ConfigRefusalsChangeNothing) {
  use_profile("openai", false, provider_.base_url());
  const auto before = state_->snapshot();
  struct Case {
    const char* name;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"missing model", R"({"profiles":[{"id":"x","name":"x","provider":"openai","base_url":""}]})",
       kJsonType},
      {"not json type", R"({"profiles":[]})", "Content-Type: text/plain"},
      {"syntax", "{", kJsonType},
      {"over 65536 bytes", R"({"active_profile_id":")" + std::string(70000, 'x') + R"("})", kJsonType},
  };
  for (const Case& c : cases) {
    const HttpResponse r = post("llm_config", c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, R"({"error":"Invalid JSON payload"})") << c.name;
  }
  // Bodies that read only because every key may be left out: stored, they would drop the profiles.
  const std::pair<const char*, const char*> shapeless[] = {
      {"[]",
       R"({"error":"Invalid JSON payload: invalid type: sequence, expected struct LlmConfig at line 1 column 0"})"},
      {"{}",
       R"({"error":"Invalid JSON payload: invalid length 0, expected struct LlmConfig with at least one field at line 1 column 2"})"},
      {R"({"rules":[]})",
       R"({"error":"Invalid JSON payload: unknown field `rules`, expected `active_profile_id` or `profiles` at line 1 column 12"})"},
  };
  for (const auto& [body, reply] : shapeless) {
    const HttpResponse r = post("llm_config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, reply) << body;
  }
  EXPECT_EQ(state_->snapshot(), before);
  const auto stored = settings_records::load_llm_config(root_.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->profiles.size(), 1u) << "the stored file keeps the profile";

  // A file that cannot be replaced: 500, and memory keeps the old record.
  fs::remove(root_ / "config/llm_config.json");
  fs::create_directories(root_ / "config/llm_config.json/blocker");
  const HttpResponse failed = post("llm_config", R"({"profiles":[]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Failed to save llm config: could not write llm_config.json"})");
  EXPECT_EQ(state_->snapshot(), before);
}

// Each dialect streamed through the relay and the request the provider received.
TEST_F(LlmRoutesTest, StreamsEveryDialectAndSendsItsHeaders) {
  struct Case {
    const char* provider;
    std::string stream;
    const char* path;
  };
  const Case cases[] = {
      {"openai", testing::openai_sse({"Hel", "lo \xE2\x82\xAC"}), "/v1/chat/completions"},
      {"claude", testing::anthropic_sse({"Hel", "lo \xE2\x82\xAC"}), "/v1/messages"},
      {"ollama", testing::ollama_ndjson({"Hel", "lo \xE2\x82\xAC"}), "/api/chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    use_profile(c.provider, true, provider_.base_url() + "/");
    // Cut inside a CRLF and inside the three-byte character.
    const std::size_t euro = c.stream.find("\xE2\x82\xAC") + 1;
    const std::size_t crlf = c.stream.find('\n') - (c.stream.find("\r\n") != std::string::npos ? 1 : 0) + 1;
    provider_.set_reply(
        ScriptedReply{200,
                      "text/event-stream",
                      {c.stream.substr(0, crlf), c.stream.substr(crlf, euro - crlf), c.stream.substr(euro)}});
    const HttpResponse r = chat(R"(,"temperature":0.7)");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "application/x-ndjson; charset=utf-8");
    EXPECT_EQ(
        r.body,
        "{\"content\":\"Hel\",\"type\":\"delta\"}\n{\"content\":\"lo \xE2\x82\xAC\",\"type\":\"delta\"}\n"
        "{\"type\":\"done\"}\n");
    const testing::RecordedRequest sent = provider_.last_request();
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    bool auth = false, key = false;
    const std::string bearer = sent.header("authorization", &auth);
    const std::string api_key = sent.header("x-api-key", &key);
    const json body = json::parse(sent.body);
    EXPECT_EQ(body["stream"], true);
    if (std::string_view(c.provider) == "openai") {
      EXPECT_EQ(bearer, std::string("Bearer ") + kSecret);
      EXPECT_FALSE(key);
      EXPECT_NE(sent.body.find(R"("temperature":0.699999988079071)"), std::string::npos) << sent.body;
    } else if (std::string_view(c.provider) == "claude") {
      EXPECT_FALSE(auth);
      EXPECT_EQ(api_key, kSecret);
      EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(body["system"], "be brief");
      EXPECT_EQ(body["max_tokens"], 2048);
    } else {
      EXPECT_FALSE(auth);  // an ollama profile without a token sends none
      EXPECT_EQ(body["options"]["temperature"].get<double>(), static_cast<double>(0.7f));
    }
  }
}

TEST_F(LlmRoutesTest, WholeRepliesAndProviderFailures) {
  use_profile("openai", false, provider_.base_url());
  provider_.set_reply(
      ScriptedReply{200, "application/json", {R"({"id":"x","choices":[{"message":{"content":"Hi!"}}]})"}});
  HttpResponse r = post("llm_chat", R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":16})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"content":"Hi!","provider":"openai","raw":{"choices":[{"message":{"content":"Hi!"}}],"id":"x"}})");
  EXPECT_EQ(json::parse(provider_.last_request().body)["max_tokens"], 16);

  struct Case {
    const char* name;
    ScriptedReply reply;
    int status;
    std::string body_prefix;
  };
  const Case cases[] = {
      {"401 with text", ScriptedReply{401, "text/plain", {"bad key"}}, 502,
       R"({"detail":"bad key","error":"LLM upstream error 401"})"},
      {"bad json", ScriptedReply{200, "application/json", {"{nope"}}, 502,
       R"({"error":"Invalid upstream JSON response: )"},
  };
  for (const Case& c : cases) {
    provider_.set_reply(c.reply);
    r = chat();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  }

  // Nothing listens: the request fails before any status.
  const json unreachable = {{"messages", {{{"role", "user"}, {"content", "hi"}}}},
                            {"provider", "openai"},
                            {"base_url", "http://127.0.0.1:1"},
                            {"model", "m"},
                            {"api_token", kSecret}};
  r = post("llm_chat", unreachable.dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"LLM upstream request failed: )")) << r.body;
  EXPECT_EQ(r.body.find(kSecret), std::string::npos);
}

TEST_F(LlmRoutesTest, RefusalsBeforeTheProvider) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "{", "Invalid JSON payload"},
      {"no messages", R"({"messages":[]})", "messages is required"},
      {"no provider", R"({"messages":[{"role":"user","content":"x"}]})",
       "No provider available. Please configure LLM profile first."},
      {"unsupported", R"({"messages":[{"role":"user","content":"x"}],"provider":"Foo"})",
       "Unsupported provider: foo"},
      {"no model", R"({"messages":[{"role":"user","content":"x"}],"provider":"openai"})",
       "Model is required"},
      {"no token", R"({"messages":[{"role":"user","content":"x"}],"provider":"openai","model":"m"})",
       "API token is required for this provider"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = post("llm_chat", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.name;
  }
  EXPECT_EQ(provider_.request_count(), 0);
}

TEST_F(LlmRoutesTest, BrokenStreamEndsWithErrorAndOneDone) {
  use_profile("ollama", true, provider_.base_url());
  const std::string two = "{\"message\":{\"content\":\"a\"}}\n{\"message\":{\"content\":\"b\"}}\n";
  provider_.set_reply(ScriptedReply{200, "application/x-ndjson", {two}, /*missing_bytes=*/100});
  const HttpResponse r = chat();
  EXPECT_EQ(r.status, 200);
  const std::string head =
      "{\"content\":\"a\",\"type\":\"delta\"}\n{\"content\":\"b\",\"type\":\"delta\"}\n"
      "{\"message\":\"Upstream stream error: ";
  EXPECT_TRUE(r.body.starts_with(head)) << r.body;
  EXPECT_TRUE(r.body.ends_with("\"type\":\"error\"}\n{\"type\":\"done\"}\n")) << r.body;
}

// A provider whose certificate no authority signed is refused: verification is on.
TEST_F(LlmRoutesTest, SelfSignedProviderIsRefused) {
  const fs::path cert = root_ / "crt.pem", key = root_ / "key.pem";
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto tls_root = std::make_shared<http::Route>(http::Route::at(""));
  server::HttpServer tls_server(tls_root, server::ServerLimits{});
  auto port = tls_server.listen_tls("127.0.0.1", 0, {cert, key});
  ASSERT_TRUE(port);
  tls_server.start();
  const json request = {{"messages", {{{"role", "user"}, {"content", "hi"}}}},
                        {"provider", "openai"},
                        {"base_url", "https://127.0.0.1:" + std::to_string(*port)},
                        {"model", "m"},
                        {"api_token", kSecret},
                        {"stream", true}};
  const HttpResponse r = post("llm_chat", request.dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"LLM upstream request failed: )")) << r.body;
}

// A conversation carrying a 15 MiB picture fits the chat's body limit and reaches the provider.
TEST_F(LlmRoutesTest, LargestPictureChatIsForwarded) {
  use_profile("ollama", false, provider_.base_url());
  provider_.set_reply(ScriptedReply{200, "application/json", {R"({"message":{"content":"a cat"}})"}});
  const std::string data(20'971'520, 'A');
  const std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":"what?"},)"
                           R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
                           data + R"("}}]}]})";
  const HttpResponse r = post("llm_chat", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["content"], "a cat");
  EXPECT_EQ(json::parse(provider_.last_request().body)["messages"][0]["images"][0].get<std::string>().size(),
            data.size());
}

class FileExtractTest : public LlmRoutesTest {
 protected:
  HttpResponse extract(const fs::path& path) {
    return post("file_extract_text", json{{"path", path.string()}}.dump());
  }
};

TEST_F(FileExtractTest, KindsLimitsAndRefusals) {
  write_docx(root_ / "a.docx", "Hello from Word");
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(15'728'640, '\0');
  write_file(root_ / "exact.png", png);
  png.push_back('\0');
  write_file(root_ / "over.PNG", png);
  write_file(root_ / "clip.mp4", "not really a video");
  std::string ts(189, 'x');
  ts[0] = ts[188] = '\x47';
  write_file(root_ / "clip.TS", ts);
  write_file(root_ / "code.ts", "export const x = 1;\n");
  write_file(root_ / "Makefile", "all:\n\techo \xC3\xA9\n");
  write_file(root_ / "latin1", "caf\xE9");
  write_file(root_ / "empty.txt", "");
  fs::create_directories(root_ / "dir");

  HttpResponse r = extract(root_ / "a.docx");
  // The positional form of the request, an array holding only the path, reads the same.
  EXPECT_EQ(post("file_extract_text", json::array({(root_ / "a.docx").string()}).dump()).body, r.body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["kind"], "text");
  EXPECT_NE(json::parse(r.body)["text"].get<std::string>().find("Hello from Word"), std::string::npos);

  r = extract(root_ / "exact.png");
  json j = json::parse(r.body);
  EXPECT_EQ(j["kind"], "image");
  EXPECT_EQ(j["media_type"], "image/png");
  EXPECT_EQ(j["size_bytes"], 15'728'640);
  EXPECT_EQ(j["base64"].get<std::string>().size(), 20'971'520u);
  EXPECT_TRUE(j["base64"].get<std::string>().starts_with("iVBORw0KGgo"));

  j = json::parse(extract(root_ / "over.PNG").body);
  EXPECT_EQ(j, json({{"kind", "image"},
                     {"path", (root_ / "over.PNG").string()},
                     {"size_bytes", 15'728'641},
                     {"message", "Image file is too large (>15MB)"},
                     {"too_large", true}}));

  struct KindCase {
    const char* file;
    const char* kind;
  };
  for (const KindCase& c : {KindCase{"clip.mp4", "video"}, KindCase{"clip.TS", "video"},
                            KindCase{"code.ts", "text"}, KindCase{"Makefile", "text"},
                            KindCase{"latin1", "unsupported"}, KindCase{"empty.txt", "unsupported"}})
    EXPECT_EQ(json::parse(extract(root_ / c.file).body)["kind"], c.kind) << c.file;

  struct ErrorCase {
    std::string body;
    int status;
    std::string error;
  };
  const ErrorCase errors[] = {
      {json{{"path", "  "}}.dump(), 400, "path is required"},
      {json{{"path", (root_ / "missing.txt").string()}}.dump(), 404, "file does not exist"},
      {json{{"path", (root_ / "dir").string()}}.dump(), 400, "path points to a directory"},
      {R"({"path":"a","path":"b"})", 400, "Invalid JSON payload"},
      {"", 400, "Invalid JSON payload"},
      {json{{"path", (root_ / "work/config/llm_config.json").string()}}.dump(), 403,
       "path is one of the backend's own working files"},
      {json{{"path", (root_ / "work/daemon.log").string()}}.dump(), 403,
       "path is one of the backend's own working files"},
      {json{{"path", (root_ / "work").string()}}.dump(), 403,
       "path is one of the backend's own working files"},
  };
  fs::create_directories(root_ / "work/config");
  write_file(root_ / "work/config/llm_config.json", std::string("{\"x\":\"") + kSecret + "\"}");
  write_file(root_ / "work/daemon.log", "the daemon's log\n");
  fs::create_symlink(root_ / "work/config", root_ / "innocent");
  for (const ErrorCase& c : errors) {
    r = post("file_extract_text", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.body;
  }
  fs::create_directories(root_ / "work/.update/9.9.9");
  write_file(root_ / "work/.update/9.9.9/apply_update.sh", "#!/bin/sh\n");
  EXPECT_EQ(extract(root_ / "work/.update/9.9.9/apply_update.sh").status, 403);
  r = extract(root_ / "innocent/llm_config.json");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  EXPECT_EQ(post("file_extract_text", R"({"path":"x"})", "Content-Type: text/plain").status, 400);
}

TEST_F(FileExtractTest, TextIsCutAtOneAndAHalfMillionCharacters) {
  std::string exact;
  for (int i = 0; i < 500'000; ++i) exact += "a\xC3\xA9\xE2\x82\xAC";  // three characters, six bytes
  write_file(root_ / "exact.txt", exact);
  write_file(root_ / "over.txt", exact + "z");
  json j = json::parse(extract(root_ / "exact.txt").body);
  EXPECT_EQ(j["char_count"], 1'500'000);
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["text"], exact);
  j = json::parse(extract(root_ / "over.txt").body);
  EXPECT_EQ(j["char_count"], 1'500'001);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["text"], exact);
}

// Elevated for a real user, the route reads what that user may read and no more. The real user is
// read once per process, so the check runs in a freshly started copy of this test.
TEST_F(FileExtractTest, ElevatedReadsAsTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::chmod(root_.path().c_str(), 0755);
  write_file(root_ / "private.txt", "root only");
  ::chmod((root_ / "private.txt").c_str(), 0600);
  write_file(root_ / "shared.txt", "for everyone");
  ::chmod((root_ / "shared.txt").c_str(), 0644);
  const auto as_real_user = [&] {
    ::setenv("VANDRELLE_REAL_UID", "65534", 1);
    ::setenv("VANDRELLE_REAL_GID", "65534", 1);
    const HttpResponse hidden = extract(root_ / "private.txt");
    const HttpResponse shown = extract(root_ / "shared.txt");
    const bool ok = hidden.body.find("root only") == std::string::npos &&
                    json::parse(shown.body)["text"] == "for everyone";
    server_.reset();
    fs::remove_all(root_.path());
    ::_exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(as_real_user(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vandrelle::com::llm
