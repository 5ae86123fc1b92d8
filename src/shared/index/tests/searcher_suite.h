#pragma once

// A test suite over one index that its tests only read: the suite writes it
// once, through `Suite::write_index(cache_dir)`, into a folder it keeps until
// its last test, and each test opens a searcher of its own on it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/testing/temp_dir.h"

namespace threadseek::testing {

template <typename Suite>
class SearcherSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    Suite::write_index(*dir_ / "cache");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    auto cache = CacheManager::load(*dir_ / "cache");
    ASSERT_TRUE(cache) << cache.error().message();
    auto searcher = ConversationSearcher::open(*dir_ / "cache", *cache);
    ASSERT_TRUE(searcher) << searcher.error().message();
    searcher_.emplace(std::move(*searcher));
  }

  static inline TempDir* dir_ = nullptr;
  std::optional<ConversationSearcher> searcher_;
};

}  // namespace threadseek::testing
