/*
 * Checks DirectoryWriter's buffering against a sink that records what reaches it: the bytes arrive
 * complete and in order, in fewer writes than were made, and only an explicit terminate completes
 * the file.
 */
#include "textrix/src/directory/directory_writer.hpp"

#include <random>

#include <gtest/gtest.h>

namespace textrix {
namespace {

// Lives outside the writer, which holds only a raw pointer to it, so the tests can inspect it
// after the writer is destroyed.
struct Sink {
  std::vector<std::uint8_t> bytes;
  int writes = 0;
  int terminates = 0;
};

class SinkWriter final : public TerminableWriter {
 public:
  explicit SinkWriter(Sink* sink) : sink_(sink) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) override {
    ++sink_->writes;
    sink_->bytes.insert(sink_->bytes.end(), data.begin(), data.end());
    return data.size();
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<void, IoError> terminate() override {
    ++sink_->terminates;
    return {};
  }

 private:
  Sink* sink_;
};

TEST(DirectoryWriterTest, BuffersAndPreservesEveryByte) {
  const unsigned seed = 7;
  std::mt19937 rng(seed);
  Sink sink;
  std::vector<std::uint8_t> expect;
  {
    DirectoryWriter w(std::make_unique<SinkWriter>(&sink));
    for (int i = 0; i < 200; ++i) {
      // Every tenth chunk may reach 19999 bytes and the others 299, which mixes large and small
      // writes; a size of 0 is possible too.
      std::vector<std::uint8_t> chunk(rng() % (i % 10 == 0 ? 20000 : 300));
      for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
      expect.insert(expect.end(), chunk.begin(), chunk.end());
      ASSERT_TRUE(w.write(chunk).has_value());
    }
    EXPECT_EQ(w.bytes_written(), expect.size());
    ASSERT_TRUE(w.terminate().has_value());
  }
  EXPECT_EQ(sink.bytes, expect) << "seed " << seed;
  EXPECT_EQ(sink.terminates, 1);
  EXPECT_LT(sink.writes, 200) << "small writes must be coalesced";
}

TEST(DirectoryWriterTest, DroppedWriterKeepsBytesButNeverTerminates) {
  Sink sink;
  {
    DirectoryWriter w(std::make_unique<SinkWriter>(&sink));
    ASSERT_TRUE(w.write(std::string_view("partial")).has_value());
    EXPECT_TRUE(sink.bytes.empty());  // still buffered
  }
  // The destructor flushed the buffered bytes but did not complete the file.
  EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), "partial");
  EXPECT_EQ(sink.terminates, 0);
}

}  // namespace
}  // namespace textrix
