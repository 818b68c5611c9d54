// Chunk read buffers: reuse, the bound on idle buffers, holders that outlive
// the pool, and releases from many threads.
#include "volume/upload/chunk_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace orvik::volume {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(ChunkBufferPoolTest, ReleasedBuffersAreReusedUpToTheIdleBound) {
  for (const std::size_t bytes : {std::size_t{4096}, 2 * kMiB}) {
    const auto pool = ChunkBufferPool::create(bytes, 2);
    std::vector<std::shared_ptr<char>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(pool->acquire());
      ASSERT_NE(held.back(), nullptr);
      std::memset(held.back().get(), 'x', bytes);  // the whole length is usable
    }
    EXPECT_EQ(pool->allocated(), 3u);
    held.clear();
    EXPECT_EQ(pool->idle(), 2u) << bytes;  // the third was freed

    const std::shared_ptr<char> again = pool->acquire();
    EXPECT_EQ(pool->allocated(), 3u) << "an idle buffer is handed out before a new one";
    EXPECT_EQ(pool->idle(), 1u);
  }
}

TEST(ChunkBufferPoolTest, BuffersMayOutliveThePool) {
  std::shared_ptr<char> kept;
  {
    const auto pool = ChunkBufferPool::create(2 * kMiB, 4);
    kept = pool->acquire();
    ASSERT_NE(kept, nullptr);
  }
  std::memset(kept.get(), 'y', 2 * kMiB);
  kept.reset();  // freed, not handed to a pool that is gone (ASan checks)
}

TEST(ChunkBufferPoolTest, BuffersComeBackFromOtherThreads) {
  const auto pool = ChunkBufferPool::create(kMiB, 8);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      std::shared_ptr<char> buffer = pool->acquire();
      ASSERT_NE(buffer, nullptr);
      threads.emplace_back([buffer = std::move(buffer)]() mutable {
        buffer.get()[0] = 1;
        buffer.reset();
      });
    }
    for (std::thread& t : threads) t.join();
  }
  // Never more than the eight held at once, and every one came back.
  EXPECT_LE(pool->allocated(), 8u);
  EXPECT_EQ(pool->idle(), pool->allocated());
}

TEST(ChunkBufferPoolTest, FreshBuffersHaveTheAskedLength) {
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, kMiB - 1, kMiB, 3 * kMiB + 5}) {
    const std::shared_ptr<char> buffer = fresh_read_buffer(len);
    ASSERT_NE(buffer, nullptr) << len;
    if (len > 0) {
      buffer.get()[0] = 'a';
      buffer.get()[len - 1] = 'z';
    }
  }
}

}  // namespace
}  // namespace orvik::volume
