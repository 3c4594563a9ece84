// The clipboard routes against a virtual X server: the daemon's toolkit thread owns the offer and a
// probe of ours reads it back; the probe serves an image that the image route reads, or owns the
// clipboard without ever answering.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/clipboard/clipboard_routes.hpp"
#include "core/com/icon/toolkit_worker.hpp"

namespace vandrelle::com::clipboard {
namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

struct Sent {
  std::uint16_t status;
  std::string body;
};

Sent call(const http::Handler& handler, std::string body) {
  http::HttpRequest request;
  request.body = std::move(body);
  request.headers.set("content-type", "application/json");
  request.remote_address = "127.0.0.1";
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  handler(context);
  return {reply.status, reply.body()};
}

std::string field(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = body.find(key);
  if (at == std::string::npos) return "";
  const auto end = body.find('"', at + key.size());
  return body.substr(at + key.size(), end - at - key.size());
}

// A 3 × 2 RGB image with known pixels: byte i of row y is y * 100 + i * 10.
void write_png(const std::filesystem::path& png) {
  std::FILE* f = std::fopen(png.c_str(), "wb");
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_init_io(p, f);
  png_set_IHDR(p, info, 3, 2, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < 2; ++y) {
    png_byte row[9];
    for (int i = 0; i < 9; ++i) row[i] = static_cast<png_byte>(y * 100 + i * 10);
    png_write_row(p, row);
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  std::fclose(f);
}

// Starts the probe as a clipboard owner ("serve TARGET FILE" or "silent"); answers its pid once it
// owns the selection. Its own output goes elsewhere, so the first line read is the pid.
pid_t start_owner(const std::string& args) {
  FILE* pipe = ::popen((std::string(CLIPBOARD_PROBE) + " " + args + " >/dev/null & echo $!").c_str(), "r");
  char line[64] = {};
  std::fgets(line, sizeof line, pipe);
  ::pclose(pipe);
  const pid_t pid = static_cast<pid_t>(std::atoi(line));
  // Its pid is signalled later: 0 or less would signal the whole group, this test included.
  if (pid <= 0) {
    std::fprintf(stderr, "the probe did not start: %s\n", args.c_str());
    std::abort();
  }
  ::usleep(300'000);  // the probe takes the selection
  return pid;
}

class ClipboardX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    icon::start_gtk_background_dispatcher();
    for (int i = 0; i < 100 && !icon::main_thread_dispatcher_installed(); ++i) ::usleep(50'000);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    ASSERT_TRUE(icon::main_thread_dispatcher_installed());
  }
};

TEST_F(ClipboardX11Test, CutFilesAreOfferedInThreeFormats) {
  const Sent sent = call(clipboard_handler(), R"({"files":["/tmp/a.txt","/tmp/b c.txt"],"operation":2})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"success":true,"message":"Files successfully added to clipboard"})");
  const std::string probe = CLIPBOARD_PROBE;
  EXPECT_EQ(run(probe + " get x-special/gnome-copied-files"),
            "cut\nfile:///tmp/a.txt\nfile:///tmp/b%20c.txt\n");
  EXPECT_EQ(run(probe + " get text/uri-list"), "file:///tmp/a.txt\r\nfile:///tmp/b%20c.txt\r\n");
  EXPECT_EQ(run(probe + " get application/x-kde-cutselection"), "1");

  // A relative path is refused by the toolkit path, and the earlier offer stays.
  const Sent relative = call(clipboard_handler(), R"({"files":["a/b.txt"],"operation":1})");
  EXPECT_EQ(relative.status, 500);
  EXPECT_NE(relative.body.find("Failed to add files to clipboard: Failed to convert path to URI: "),
            std::string::npos);
  EXPECT_EQ(run(probe + " get application/x-kde-cutselection"), "1");
}

TEST_F(ClipboardX11Test, ImageComesBackAsPngAndTextIsNotAnImage) {
  const base::testing::TempDir temp("vandrelle-clip-");
  const std::filesystem::path dir = temp.path();
  // A 3 × 2 RGB image with known pixels.
  const std::filesystem::path png = dir / "in.png";
  write_png(png);
  std::ofstream(dir / "note.txt") << "just text";

  const auto serve = [&](const std::string& target, const std::filesystem::path& file) {
    return start_owner("serve " + target + " " + file.string());
  };

  pid_t owner = serve("image/png", png);
  const Sent image = call(clipboard_image_handler(), "");
  ::kill(owner, SIGTERM);
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(field(image.body, "file_name"), "clipboard-image.png");
  EXPECT_EQ(field(image.body, "mime"), "image/png");
  const auto bytes = base::base64_decode_canonical(field(image.body, "data_base64"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Decoded, the returned PNG holds the same pixels.
  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, bytes->data(), bytes->size()));
  decoded.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(decoded));
  ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr));
  ASSERT_EQ(decoded.width, 3u);
  EXPECT_EQ(pixels[0], 0);
  EXPECT_EQ(pixels[9 + 4], 140);

  owner = serve("text/plain", dir / "note.txt");
  const Sent text = call(clipboard_image_handler(), "");
  ::kill(owner, SIGTERM);
  EXPECT_EQ(text.status, 404) << text.body;
  EXPECT_EQ(field(text.body, "message"), "Clipboard does not contain an image");
}

}  // namespace
}  // namespace vandrelle::com::clipboard

namespace vandrelle::com::clipboard {
namespace {

// An owner that takes the selection and then never answers: the image route gives up at its own
// limit and says so, the toolkit thread serves other work meanwhile, and once a working owner
// holds the clipboard the route reads its image again.
TEST_F(ClipboardX11Test, AnOwnerThatNeverAnswersTimesOutWithoutHoldingTheToolkitThread) {
  using namespace std::chrono_literals;
  const pid_t silent = start_owner("silent");
  const auto asked = std::chrono::steady_clock::now();
  auto image = std::async(std::launch::async, [] { return call(clipboard_image_handler(), ""); });
  std::this_thread::sleep_for(300ms);

  // Work of the icons, posted while the image request waits for the owner, runs at once.
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_future = ran->get_future();
  ASSERT_TRUE(icon::post_to_main_thread([ran] { ran->set_value(); }));
  EXPECT_EQ(ran_future.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(image.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(image.wait_for(30s), std::future_status::ready) << "the route waited without a bound";
  const Sent timed_out = image.get();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4s);
  EXPECT_EQ(timed_out.status, 500) << timed_out.body;
  EXPECT_EQ(field(timed_out.body, "message"), "The clipboard owner did not answer in time");
  EXPECT_EQ(field(timed_out.body, "data_base64"), "");

  // The owner goes; a working one serves an image, and the route reads it.
  ::kill(silent, SIGTERM);
  const base::testing::TempDir temp("vandrelle-clip-");
  const std::filesystem::path dir = temp.path();
  write_png(dir / "in.png");
  const pid_t owner = start_owner("serve image/png " + (dir / "in.png").string());
  const Sent after = call(clipboard_image_handler(), "");
  ::kill(owner, SIGTERM);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(field(after.body, "mime"), "image/png");
}

}  // namespace
}  // namespace vandrelle::com::clipboard
