// The executable at a terminal: "--version", "--help" and a mistyped option answer on the standard
// streams and end, with no window, no desktop entry under HOME and no settings in the working folder.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/platform/shell_quote.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandrelle::base::testing::eventually;
using vandrelle::platform::shell_single_quote;
using vandrelle::testing::read_text;
using vandrelle::testing::shell_output;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program (the build's, or a copy at `program`) with `args` (already quoted) from an empty
// folder, HOME and the launch folder empty too and no display; a program that started the desktop
// instead is ended after 20 s.
Outcome run_program(const fs::path& dir, const std::string& args,
                    const fs::path& program = VANDRELLE_BINARY) {
  const std::string line =
      "cd " + shell_single_quote((dir / "cwd").string()) +
      " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shell_single_quote((dir / "home").string()) +
      " VANDRELLE_LAUNCH_CWD=" + shell_single_quote((dir / "work").string()) + " timeout -s KILL 20 " +
      shell_single_quote(program.string()) + " " + args + " >" + shell_single_quote((dir / "out").string()) +
      " 2>" + shell_single_quote((dir / "err").string()) + "; echo $?";
  Outcome run;
  run.status = std::stoi(shell_output(line));
  run.out = read_text(dir / "out");
  run.err = read_text(dir / "err");
  return run;
}

bool empty_folder(const fs::path& path) { return fs::is_empty(path); }

TEST(CommandLineTest, VersionHelpAndUnknownOptionsAnswerWithoutStartingAnything) {
  const vandrelle::base::testing::TempDir tmp("vandrelle-cli-");
  const fs::path& dir = tmp.path();
  for (const char* sub : {"cwd", "home", "work"}) fs::create_directories(dir / sub);

  struct Case {
    std::string args;
    int status;
    std::string out_start;  // what standard output starts with
    std::string err;        // standard error, whole
  };
  const Case cases[] = {
      {"--version", 0, "vandrelle 2.", ""},
      {"--help", 0, "Usage: vandrelle", ""},
      {"-h", 0, "Usage: vandrelle", ""},
      {"--frobnicate", 2, "", "vandrelle: unknown option '--frobnicate' (see 'vandrelle --help')\n"},
      {"--config", 2, "", "vandrelle: option '--config' needs the path of a settings file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome run = run_program(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    if (c.out_start.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
    for (const char* sub : {"cwd", "home", "work"})
      EXPECT_TRUE(empty_folder(dir / sub)) << sub << " was written";
  }
  // The usage names each mode.
  const Outcome help = run_program(dir, "--help");
  for (const char* word : {"--mode daemon", "--vandrelle-desktop-backend", "--vandrelle-clipboard-helper"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// Desktop mode loads the desktop program's module from beside the executable, else from the install
// tree's library folder, and says plainly when the module is missing or is not one.
TEST(CommandLineTest, DesktopModeFindsItsModuleBesideTheProgramOrInTheInstallTree) {
  const vandrelle::base::testing::TempDir tmp("vandrelle-cli-module-");
  const fs::path& dir = tmp.path();
  for (const char* sub : {"cwd", "home", "work"}) fs::create_directories(dir / sub);
  struct Case {
    std::string name;
    std::string beside;   // what lies beside the executable: "", "stand-in" or "junk"
    std::string library;  // what lies in ../lib/vandrelle
    int status;
    std::string out;  // the start of standard output
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {"beside", "stand-in", "", 7, "stand-in desktop from BIN/vandrelle-desktop.so: --config c.json", ""},
      {"installed", "", "stand-in", 7, "stand-in desktop from LIB/vandrelle-desktop.so: --config c.json", ""},
      {"beside first", "stand-in", "junk", 7, "stand-in desktop from BIN/", ""},
      {"missing", "", "", 1, "",
       "the desktop program is not installed: no vandrelle-desktop.so in BIN or LIB"},
      {"not a module", "junk", "", 1, "", "cannot load the desktop program (BIN/vandrelle-desktop.so)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / "tree";
    fs::remove_all(root);
    const fs::path bin = root / "bin", lib = root / "lib" / "vandrelle";
    fs::create_directories(bin);
    fs::create_directories(lib);
    // A hard link: /proc/self/exe names the link's folder, where a symbolic link would name the build's.
    fs::create_hard_link(VANDRELLE_BINARY, bin / "vandrelle");
    const auto place = [](const std::string& what, const fs::path& folder) {
      if (what == "stand-in") fs::copy_file(STAND_IN_DESKTOP_MODULE, folder / "vandrelle-desktop.so");
      if (what == "junk") std::ofstream(folder / "vandrelle-desktop.so") << "not a shared object\n";
    };
    place(c.beside, bin);
    place(c.library, lib);
    const Outcome run = run_program(dir, "--config c.json", bin / "vandrelle");
    const auto named = [&](std::string text) {
      for (const auto& [word, folder] : {std::pair{"BIN", bin.string()}, std::pair{"LIB", lib.string()}})
        for (std::size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, 3, folder);
      return text;
    };
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with(named(c.out))) << run.out;
    EXPECT_NE(run.err.find(named(c.err)), std::string::npos) << run.err;
    for (const char* sub : {"cwd", "home", "work"})
      EXPECT_TRUE(empty_folder(dir / sub)) << sub << " was written";
  }
}

std::string mapped_files(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str();
}

// A running daemon maps neither the desktop program's module nor the web engine and what comes with
// it (media, speech voices, the script engine, its HTTP library): they are the desktop's alone. Nor
// does it map the toolkit or text recognition with what they bring (the toolkit's drawing and text
// libraries; the recognition library's picture and archive libraries), the SIFT reference extractor
// (OpenCV) or the optimised BLAS and LAPACK before an icon, a picture, the extractor or a vector
// index needs them: a daemon that only searches or syncs never does.
TEST(CommandLineTest, TheDaemonMapsNoneOfTheDesktopProgramsLibraries) {
  vandrelle::testing::PeerDaemon peer;
  peer.create("cli", "solo");
  peer.start("maps");
  const std::string text = mapped_files(peer.daemon.pid);
  ASSERT_NE(text.find(fs::canonical(VANDRELLE_BINARY).string()), std::string::npos)
      << "not the daemon's map:\n"
      << text;
  for (const char* name : {"vandrelle-desktop.so", "libwebkit2gtk", "libjavascriptcoregtk", "libgstreamer",
                           "libflite", "libsoup", "vandrelle-toolkit.so", "libgtk-3", "libgdk-3", "libcairo",
                           "libpango", "vandrelle-ocr.so", "libtesseract", "liblept", "libarchive",
                           "vandrelle-sift-reference.so", "libopencv", "libopenblas", "liblapack"})
    EXPECT_EQ(text.find(name), std::string::npos) << name << " is mapped by the daemon";
}

// The first icon the toolkit is asked for loads its module from beside the executable; without a
// display the toolkit does not start and the icon still comes, from the icon theme's files.
TEST(CommandLineTest, TheFirstIconLoadsTheToolkitModule) {
  vandrelle::testing::PeerDaemon peer;
  peer.create("cli", "icon");
  peer.start("icon");
  ASSERT_EQ(mapped_files(peer.daemon.pid).find("vandrelle-toolkit.so"), std::string::npos);
  const auto reply = peer.call("POST", "/api/icons_vec",
                               R"({"paths":[")" + (peer.dir / "drive").string() + R"("],"raw_errors":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("success":1)"), std::string::npos) << reply.body;
  // The toolkit thread loads the module as it starts; a late start answers from the theme's files
  // first and loads it all the same.
  const std::string module =
      (fs::canonical(VANDRELLE_BINARY).parent_path() / "vandrelle-toolkit.so").string();
  EXPECT_TRUE(eventually(
      "the daemon maps the toolkit module",
      [&] { return mapped_files(peer.daemon.pid).find(module) != std::string::npos; }, 60s))
      << mapped_files(peer.daemon.pid);
  EXPECT_NE(mapped_files(peer.daemon.pid).find("libgtk-3"), std::string::npos);
}

// The first picture that content indexing reads loads text recognition's module from beside the
// executable, and the picture's words are found by a content search.
TEST(CommandLineTest, TheFirstPictureLoadsTheTextRecognitionModule) {
  vandrelle::testing::PeerDaemon peer;
  peer.create("cli", "ocr");
  fs::copy_file(OCR_TEST_PICTURE, peer.dir / "drive" / "dialog.png");
  std::ofstream(peer.work / "config" / "rules.json")
      << R"({"rules":[{"mode":"wildcard","search_content":"*.png","case_sensitive":false,"search_by":"name",)"
         R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],)"
         R"("ext_handler_map":[{"ext":"png","handler":"image_ocr_handler"}]})";
  peer.start("ocr");
  EXPECT_TRUE(eventually(
      "the picture is indexed",
      [&] {
        const std::string body = peer.call("POST", "/api/content_status").body;
        return body.find(R"("indexing":false)") != std::string::npos &&
               body.find(R"("searchable_files":1)") != std::string::npos;
      },
      120s))
      << peer.call("POST", "/api/content_status").body;
  const std::string module = (fs::canonical(VANDRELLE_BINARY).parent_path() / "vandrelle-ocr.so").string();
  EXPECT_NE(mapped_files(peer.daemon.pid).find(module), std::string::npos);
  const auto found = peer.call("POST", "/api/content_search",
                               R"({"mode":"regular","search_content":"Locations","sort_by":"none",)"
                               R"("sort_asc":false,"snippet":false,"start":0,"end":9,"linear":false})");
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find(R"("total":1)"), std::string::npos) << found.body;
}

}  // namespace
