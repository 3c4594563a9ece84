#include "core/settings_records/shared_states.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/work_paths.hpp"
#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

// The loader runs once however many threads ask first, and a replacement made before any read is
// never overwritten by a late load (an import into a state nobody had read yet).
TEST(SharedStatesTest, LoadsOnceAndReplaceWins) {
  std::atomic<int> loads{0};
  LockedState<int> state([&] {
    ++loads;
    return 7;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      if (state.snapshot() != 7) ++wrong;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(wrong, 0);

  LockedState<int> replaced([&] {
    ++loads;
    return 7;
  });
  replaced.replace(9);
  EXPECT_EQ(replaced.snapshot(), 9);
  EXPECT_EQ(loads, 1);
}

// The tables keep the later of two records with one name and leave blank names out; the states
// over a working folder read their files on first use only.
TEST(SharedStatesTest, TablesAndFiles) {
  const auto servers =
      remote_server_table({{"a", "1", 1, "", ""}, {" ", "2", 1, "", ""}, {"a", "3", 1, "", ""}});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers.at("a").base_url, "3");
  const auto mounts = remote_mount_table({{"\t", true, false, "", 3}, {"m", false, false, "", 3}});
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_FALSE(mounts.at("m").enabled);

  testing::TempRoot root;
  root.write(settings::work_paths::kRemoteMountsPath,
             serialize_remote_mounts_file({{"peer", true, true, "u", 1}}));
  const SettingsStates states = open_settings_states(root.path());
  EXPECT_FALSE(root.exists(settings::work_paths::kLlmConfigPath));
  EXPECT_EQ(states.remote_mounts->snapshot().at("peer").callback_base_url, "u");
  EXPECT_TRUE(states.remote_tokens->snapshot().empty());
  EXPECT_EQ(states.llm_config->snapshot(), default_llm_config());
  // The language-model loader writes its default record when the file is missing, owner-only.
  EXPECT_EQ(root.mode(settings::work_paths::kLlmConfigPath), 0600u);
}

}  // namespace
}  // namespace vandrelle::settings_records
