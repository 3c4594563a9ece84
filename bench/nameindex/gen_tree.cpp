// Generates a folder tree for the name-index benchmark: gen_tree ROOT ENTRIES [SEED].
//
// About one entry in twelve is a folder (a few hundred folders nest deeply, most are shallow),
// names come from a vocabulary of realistic words, numbers and extensions (5 to 40 bytes, with
// repeats such as README.md or index.html, a few with non-ASCII letters), file sizes are
// sparse (ftruncate), and about 1% of the files are hard links to others. Folders are created
// first, then the files in parallel. Prints the number of entries made.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kWords[] = {
    "report", "photo", "IMG",  "invoice", "notes",  "draft",      "final",   "backup",  "config", "main",
    "index",  "test",  "data", "summary", "budget", "Screenshot", "meeting", "project", "v2",     "copy",
    "résumé", "über",  "中文", "module",  "helper", "build",      "release", "archive", "lib",    "assets"};
const char* const kExts[] = {".txt", ".pdf",  ".jpg",  ".JPG",  ".png",  ".md",     ".cpp",
                             ".h",   ".py",   ".json", ".html", ".docx", ".tar.gz", ".log",
                             ".mp3", ".xlsx", "",      ".so",   ".o",    ".cfg"};
const char* const kCommon[] = {"README.md",    "index.html",  "Makefile",       "LICENSE", ".gitignore",
                               "package.json", "__init__.py", "CMakeLists.txt", "main.c",  "style.css"};

std::string make_name(std::mt19937_64& rng, std::uint64_t serial, bool folder) {
  if (!folder && rng() % 8 == 0) return kCommon[rng() % std::size(kCommon)];
  std::string name = kWords[rng() % std::size(kWords)];
  if (rng() % 2) {
    name += rng() % 2 ? "_" : " ";
    name += kWords[rng() % std::size(kWords)];
  }
  // Numbers repeat across folders (as camera and export names do), so names repeat too.
  name.append(1, '-').append(std::to_string(serial % (folder ? 500 : 20000)));
  if (!folder) name += kExts[rng() % std::size(kExts)];
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_tree ROOT ENTRIES [SEED]\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::uint64_t entries = std::strtoull(argv[2], nullptr, 10);
  std::mt19937_64 rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 42);
  if (::mkdir(root.c_str(), 0755) != 0) {
    std::perror(root.c_str());
    return 1;
  }
  const std::uint64_t folders = entries / 12;
  std::vector<std::string> dirs = {root};
  std::vector<std::uint32_t> depth = {0};
  dirs.reserve(folders + 1);
  for (std::uint64_t i = 0; i < folders; ++i) {
    // Prefer recent folders a little, so some chains grow deep; cap the depth at 24.
    std::size_t parent = rng() % 4 == 0 ? dirs.size() - 1 - rng() % std::min<std::size_t>(dirs.size(), 8)
                                        : rng() % dirs.size();
    if (depth[parent] >= 24) parent = rng() % std::min<std::size_t>(dirs.size(), 64);
    std::string d = dirs[parent] + "/" + make_name(rng, i, true);
    if (::mkdir(d.c_str(), 0755) != 0 &&
        ::mkdir((d.append(1, '~').append(std::to_string(i))).c_str(), 0755) != 0)
      continue;
    dirs.push_back(std::move(d));
    depth.push_back(depth[parent] + 1);
  }
  const std::uint64_t files = entries - dirs.size();
  struct File {
    std::string path;
    std::uint32_t size;
    bool exec;
    std::int64_t link_to;  // index of an earlier file, or -1
  };
  std::vector<File> plan(files);
  for (std::uint64_t i = 0; i < files; ++i) {
    plan[i].path = dirs[rng() % dirs.size()] + "/" + make_name(rng, i, false);
    // A name taken in its folder gets the serial number again, so the count stays exact.
    plan[i].size = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % (1u << 24) : rng() % 8192);
    plan[i].exec = rng() % 20 == 0;
    plan[i].link_to = (i > 1000 && rng() % 100 == 0) ? static_cast<std::int64_t>(rng() % 1000) : -1;
  }
  std::atomic<std::uint64_t> made{dirs.size() - 1};
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> threads;
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  // Link targets are the first 1000 files: make those before the others start linking.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(files, 1001); ++i) plan[i].link_to = -1;
  auto make = [&](const File& f) {
    if (f.link_to >= 0) {
      if (::link(plan[f.link_to].path.c_str(), f.path.c_str()) == 0) made.fetch_add(1);
      return;
    }
    int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.exec ? 0755 : 0644);
    if (fd < 0)
      fd = ::open((f.path + "~" + std::to_string(&f - plan.data())).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (f.size != 0 && ::ftruncate(fd, f.size) != 0) std::perror("ftruncate");
    ::close(fd);
    made.fetch_add(1);
  };
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(files, 1001); ++i) make(plan[i]);
  next = std::min<std::uint64_t>(files, 1001);
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t i; (i = next.fetch_add(1)) < files;) make(plan[i]);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%llu\n", static_cast<unsigned long long>(made.load()));
  return 0;
}
