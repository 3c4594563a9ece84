// Runs the built `sift` tool on a generated PNG: the AVX2 and AVX-512 builds print the same
// digest, the reference route prints another, and bad invocations fail with a usage or decode
// error. The tool's path comes from the SIFT_TOOL environment variable set by CTest.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/wait.h>

#include "sift_simd/tests/kernel_levels.hpp"
#include "sift_simd/tests/test_images.hpp"

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun run(const std::string& env, const std::string& args, bool with_stderr = false) {
  const char* tool = std::getenv("SIFT_TOOL");
  ToolRun r;
  if (tool == nullptr) return r;
  const std::string cmd =
      fmt::format("env {} '{}' {} {}", env, tool, args, with_stderr ? "2>&1" : "2>/dev/null");
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  const int raw = p != nullptr ? ::pclose(p) : -1;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

class SiftToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("SIFT_TOOL") == nullptr) GTEST_SKIP() << "SIFT_TOOL is not set (run through ctest)";
    dir_ = std::filesystem::temp_directory_path() / fmt::format("sift_tool_test_{}", ::getpid());
    std::filesystem::create_directories(dir_);
    image_ = (dir_ / "natural.png").string();
    ASSERT_TRUE(cv::imwrite(image_, sift_simd::testing::natural_image(240, 180, 21)));
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string image_;
};

TEST_F(SiftToolTest, LevelsAgreeAndTheReferenceDiffers) {
  const ToolRun avx2 = run("VANDRELLE_SIFT_SIMD_LEVEL=avx2", "'" + image_ + "'");
  ASSERT_EQ(avx2.status, 0);
  ASSERT_TRUE(avx2.out.starts_with("keypoints ")) << avx2.out;
  ASSERT_NE(avx2.out.find("\ndigest "), std::string::npos) << avx2.out;
  EXPECT_NE(avx2.out, "keypoints 0\n") << "the image must give keypoints";
  if (sift_simd::testing::cpu_has_avx512()) {
    EXPECT_EQ(run("VANDRELLE_SIFT_SIMD_LEVEL=avx512", "'" + image_ + "'").out, avx2.out);
    EXPECT_EQ(run("VANDRELLE_SIFT_BACKEND=avx512", "--cpu-only '" + image_ + "'").out, avx2.out);
  }
  const ToolRun reference = run("VANDRELLE_SIFT_BACKEND=original", "'" + image_ + "'");
  EXPECT_EQ(reference.status, 0);
  EXPECT_NE(reference.out, avx2.out);
  EXPECT_EQ(run("VANDRELLE_SIFT_SIMD=off", "--cpu-only '" + image_ + "'").out, reference.out);
}

TEST_F(SiftToolTest, GpuRouteFindsTheSameKeypoints) {
  // On Mesa's CPU device where no GPU exists; without any Vulkan device the route falls back to
  // the CPU and prints the CPU's result.
  const ToolRun gpu =
      run("VANDRELLE_SIFT_WGPU_ALLOW_CPU=1 VANDRELLE_SIFT_BACKEND=gpu", "'" + image_ + "'", true);
  const ToolRun cpu = run("", "--cpu-only '" + image_ + "'");
  ASSERT_EQ(gpu.status, 0) << gpu.out;
  const auto count = [](const std::string& out) {
    const auto at = out.find("keypoints ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(count(gpu.out), count(cpu.out));
  if (gpu.out.find("backend Gpu") == std::string::npos) GTEST_SKIP() << "no Vulkan device:\n" << gpu.out;
  EXPECT_NE(gpu.out.find("SIFT backend ready on"), std::string::npos) << gpu.out;
}

TEST_F(SiftToolTest, BadInvocations) {
  EXPECT_EQ(run("", "").status, 2);
  EXPECT_EQ(run("", "--bogus '" + image_ + "'").status, 2);
  EXPECT_EQ(run("", "'" + (dir_ / "missing.png").string() + "'").status, 1);
}

}  // namespace
