// content_edits_bench DIR [--files N] [--edits E] [--batch B] [--deleted-share R] [--min-segments M]
//
// The content index after many edits: N files (default 1,000; the texts of real documents under
// /usr/share/doc) are indexed as an indexing run does, then edited E times (default 10,000; a
// file drawn with a fixed seed, its text changed) in commits of B operations (default 100, what a
// live-update batch commits at most), through the content index's own schema, analyzer and intake
// (each edit replaces the file's document). After the merges settle, the index's size is compared
// with a fresh index of the same N final texts, and so is its size after every commit of the edits.
// With --deleted-share R the writer's merge policy also merges a level once one of its segments
// has more than R of its documents deleted; --min-segments M merges a level of M segments (8).
//
// Lines "<figure> <value>". Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/com/content/content_index.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/merge_policy.hpp"
#include "textrix/src/search/content_intake.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void figure(const char* name, double value) {
  std::printf("%s %.6g\n", name, value);
  std::fflush(stdout);
}

// Texts of real documents: the copyright and README files of the installed packages, in path
// order, cut to 64 KiB.
std::vector<std::string> real_texts(std::size_t n) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec),
       end;
       it != end && !ec; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename();
    if (name == "copyright" || name.starts_with("README")) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const fs::path& p : paths) {
    if (out.size() == n) break;
    std::ifstream in(p, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.size() < 200 || text.find('\0') != std::string::npos) continue;
    text.resize(std::min<std::size_t>(text.size(), 64 * 1024));
    out.push_back(std::move(text));
  }
  return out;
}

struct Sizes {
  double all = 0;   // every file of the folder
  double live = 0;  // the files of the committed segments
  double segments = 0;
  double deleted_docs = 0;
};

// Files may go while they are counted (the writer collects dead files on its own thread).
double size_or_zero(const fs::directory_entry& e) {
  std::error_code ec;
  const auto n = e.file_size(ec);
  return ec ? 0.0 : static_cast<double>(n);
}

Sizes measure(const vandrelle::com::content::ContentIndex& index, const fs::path& dir) {
  Sizes s;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; it != end && !ec; it.increment(ec)) entries.push_back(*it);
  for (const auto& e : entries) s.all += size_or_zero(e);
  auto metas = index.index.searchable_segment_metas();
  if (!metas) std::exit(3);
  for (const textrix::SegmentMeta& m : *metas) {
    s.segments += 1;
    s.deleted_docs += m.num_deleted_docs();
    for (const auto& e : entries) {
      if (std::string(e.path().filename()).starts_with(m.id().plain())) s.live += size_or_zero(e);
    }
  }
  return s;
}

struct Run {
  vandrelle::com::content::ContentIndex index;
  std::unique_ptr<textrix::LockedIndexWriter> writer;
};

std::uint64_t g_min_segments = 8;

Run open_run(const fs::path& dir, double deleted_share) {
  fs::remove_all(dir);
  auto index = vandrelle::com::content::open_content_index(dir);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message.c_str());
    std::exit(2);
  }
  auto writer = textrix::IndexWriter::open(index->index, 100'000'000);  // the content writer's budget
  if (!writer) std::exit(2);
  if (deleted_share < 1.0 || g_min_segments != 8) {
    auto policy = std::make_shared<textrix::LogMergePolicy>();
    policy->del_docs_ratio_before_merge = static_cast<float>(deleted_share);
    policy->min_num_segments = g_min_segments;
    (*writer)->set_merge_policy(std::move(policy));
  }
  Run run{std::move(*index), std::make_unique<textrix::LockedIndexWriter>()};
  run.writer->writer = std::move(*writer);
  return run;
}

textrix::ContentFields fields_of(const vandrelle::com::content::ContentIndex& index) {
  return {index.drive_idx, index.inode, index.modified_time, index.body};
}

void commit(Run& run, const std::vector<textrix::ExtractionEntry>& batch) {
  if (!textrix::add_indexed_documents(batch, *run.writer, fields_of(run.index))) std::exit(4);
  if (!run.writer->writer->commit()) std::exit(4);
}

void settle(Run& run) {
  if (!run.writer->writer->wait_merges()) std::exit(5);
  run.writer.reset();  // the writer's last garbage collection
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: content_edits_bench DIR [--files N] [--edits E] [--batch B] [--deleted-share R]\n");
    return 1;
  }
  const fs::path dir = argv[1];
  std::size_t files = 1000, edits = 10000, batch = 100;
  double deleted_share = 1.0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--files") files = std::stoull(argv[i + 1]);
    if (arg == "--edits") edits = std::stoull(argv[i + 1]);
    if (arg == "--batch") batch = std::stoull(argv[i + 1]);
    if (arg == "--deleted-share") deleted_share = std::stod(argv[i + 1]);
    if (arg == "--min-segments") g_min_segments = std::stoull(argv[i + 1]);
  }
  std::vector<std::string> texts = real_texts(files);
  files = texts.size();
  std::printf("# %zu files, %zu edits, commits of %zu\n", files, edits, batch);
  std::vector<std::uint64_t> modified(files, 1);

  Run edited = open_run(dir / "edited", deleted_share);
  const auto started = Clock::now();
  std::vector<textrix::ExtractionEntry> pending;
  auto entry = [&](std::size_t f) {
    return textrix::ExtractionEntry{texts[f], 1000 + f, modified[f], textrix::kIntakeIndex, 0};
  };
  for (std::size_t f = 0; f < files; ++f) {
    pending.push_back(entry(f));
    if (pending.size() == batch) {
      commit(edited, pending);
      pending.clear();
    }
  }
  if (!pending.empty()) commit(edited, pending);
  pending.clear();
  std::mt19937_64 rng(0xED17);
  // The committed index's size after every commit of the edits: what the folder holds meanwhile.
  std::vector<double> live_sizes;
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t f = rng() % files;
    // An edit changes some words: the version number written into the text moves on.
    texts[f] += " edit" + std::to_string(e);
    ++modified[f];
    pending.push_back(entry(f));
    if (pending.size() == batch) {
      commit(edited, pending);
      pending.clear();
      live_sizes.push_back(measure(edited.index, dir / "edited").live);
    }
  }
  if (!pending.empty()) commit(edited, pending);
  settle(edited);
  figure("edit_seconds", std::chrono::duration<double>(Clock::now() - started).count());
  const Sizes after = measure(edited.index, dir / "edited");

  Run fresh = open_run(dir / "fresh", 1.0);
  pending.clear();
  for (std::size_t f = 0; f < files; ++f) pending.push_back(entry(f));
  commit(fresh, pending);
  settle(fresh);
  const Sizes clean = measure(fresh.index, dir / "fresh");

  figure("edited_folder_bytes", after.all);
  figure("edited_live_bytes", after.live);
  figure("edited_segments", after.segments);
  figure("edited_deleted_docs", after.deleted_docs);
  figure("fresh_folder_bytes", clean.all);
  figure("fresh_live_bytes", clean.live);
  figure("ratio_edited_over_fresh_live", after.live / clean.live);
  if (!live_sizes.empty()) {
    std::sort(live_sizes.begin(), live_sizes.end());
    figure("ratio_during_edits_median", live_sizes[live_sizes.size() / 2] / clean.live);
    figure("ratio_during_edits_max", live_sizes.back() / clean.live);
  }
  figure("ratio_edited_over_fresh_folder", after.all / clean.all);
  if (std::getenv("KEEP") == nullptr) fs::remove_all(dir);
  return 0;
}
