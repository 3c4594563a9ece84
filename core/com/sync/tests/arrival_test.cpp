#include "core/com/sync/arrival.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/blake3.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/unique_fd.hpp"

namespace vandrelle::com::sync {
namespace {

struct Piece {
  std::uint64_t offset, length;
};

// A content arriving in `pieces` (each written, then reported), as the chunk pushes write it.
struct Case {
  const char* name;
  std::vector<Piece> pieces;
  bool checked;
  // Reported with other bytes than the ones written at this piece's index (-1: none).
  int lying_piece = -1;
};

TEST(SyncArrivalHashes, AFileCountsAsCheckedOnlyWhenEveryByteCameThroughOnce) {
  // 3 MiB of varied bytes: several BLAKE3 subtrees, and pieces that are not multiples of a chunk.
  std::string content(3u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string hash = base::blake3_hex(content);
  const std::uint64_t size = content.size();
  const std::uint64_t third = size / 3, rest = size - 2 * third;
  const Case cases[] = {
      {"whole at once", {{0, size}}, true},
      {"in order", {{0, third}, {third, third}, {2 * third, rest}}, true},
      {"last first", {{2 * third, rest}, {third, third}, {0, third}}, true},
      {"middle first", {{third, third}, {0, third}, {2 * third, rest}}, true},
      {"a gap", {{0, third}, {2 * third, rest}}, false},
      {"hashed bytes written again", {{0, third}, {third, third}, {0, 100}, {2 * third, rest}}, false},
      {"waiting bytes written again",
       {{third, third}, {third + 5, 10}, {0, third}, {2 * third, rest}},
       false},
      {"past the end", {{0, size}, {size - 10, 20}}, false},
      {"other bytes than the content's", {{0, third}, {third, third}, {2 * third, rest}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir("vandrelle-sync-arrival-");
    const std::string path = (dir / "cache").string();
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    ArrivalHashes hashes;
    hashes.opening(fd.get(), true);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece p = c.pieces[i];
      std::string bytes = content.substr(p.offset, p.length);
      if (p.offset + p.length > size) bytes.resize(p.length, 'z');
      if (static_cast<int>(i) == c.lying_piece) bytes[bytes.size() / 2] ^= 1;
      ASSERT_EQ(::pwrite(fd.get(), bytes.data(), std::min<std::uint64_t>(bytes.size(), size - p.offset),
                         static_cast<off_t>(p.offset)),
                static_cast<ssize_t>(std::min<std::uint64_t>(bytes.size(), size - p.offset)));
      hashes.wrote(fd.get(), hash, size, p.offset, bytes.data(), bytes.size());
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(hashes.take_checked(st, hash), c.checked);
    EXPECT_FALSE(hashes.take_checked(st, hash)) << "a check is taken once";
  }
}

// Several pushes write parts of one large file at once, in whatever order they get there, as the
// transfers in flight do: every byte still goes through the hash once.
TEST(SyncArrivalHashes, PartsWrittenAtOnceByManyThreadsAddUpToOneCheck) {
  std::string content(8u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 40503u) >> 9);
  const std::string hash = base::blake3_hex(content);
  constexpr std::size_t kParts = 32, kThreads = 8;
  const std::size_t part = content.size() / kParts;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<std::size_t> order(kParts);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    base::testing::TempDir dir("vandrelle-sync-arrival-");
    const std::string path = (dir / "cache").string();
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(content.size())), 0);
    ArrivalHashes hashes;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (std::size_t k; (k = next.fetch_add(1)) < kParts;) {
          const std::size_t at = order[k] * part;
          if (::pwrite(fd.get(), content.data() + at, part, static_cast<off_t>(at)) !=
              static_cast<ssize_t>(part))
            return;
          hashes.wrote(fd.get(), hash, content.size(), at, content.data() + at, part);
        }
      });
    for (auto& thread : threads) thread.join();
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_TRUE(hashes.take_checked(st, hash));
    EXPECT_EQ(hashes.held(), 0u);
  }
}

TEST(SyncArrivalHashes, ACheckedFileThatChangedOrWasMadeAnewIsReadThrough) {
  const std::string content(100'000, 'q');
  const std::string hash = base::blake3_hex(content);
  base::testing::TempDir dir("vandrelle-sync-arrival-");
  const std::string path = (dir / "cache").string();
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(fd);
  ArrivalHashes hashes;
  const auto arrive = [&](std::uint64_t from, std::uint64_t to) {
    ASSERT_EQ(::pwrite(fd.get(), content.data() + from, to - from, static_cast<off_t>(from)),
              static_cast<ssize_t>(to - from));
    hashes.wrote(fd.get(), hash, content.size(), from, content.data() + from, to - from);
  };
  const auto checked = [&](std::string_view of) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    return hashes.take_checked(st, of);
  };

  // Checked for its own content only.
  arrive(0, content.size());
  EXPECT_FALSE(checked(base::blake3_hex("other")));

  // Changed behind the record's back after the check (times moved on): read through.
  arrive(0, content.size());
  timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  ASSERT_EQ(::futimens(fd.get(), later), 0);
  EXPECT_FALSE(checked(hash));
  EXPECT_EQ(hashes.held(), 0u);

  // Opened again to be written: the check no longer holds, even before a byte is written.
  ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
  arrive(0, content.size());
  hashes.opening(fd.get(), false);
  EXPECT_FALSE(checked(hash));

  // A file made anew (say on the inode of one that went) counts only the bytes written since.
  ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
  arrive(0, 50'000);
  hashes.opening(fd.get(), true);
  arrive(50'000, content.size());
  EXPECT_FALSE(checked(hash));
}

}  // namespace
}  // namespace vandrelle::com::sync
