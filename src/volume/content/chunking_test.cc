/*
 * Table-driven checks of ChunkLayout's chunk slices and window grouping, and of
 * plan_chunk_budget's split, including the zero inputs that the code clamps to 1.
 */
#include "volume/content/chunking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvik::volume {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Gathers every slice through chunk(), so each case compares the whole layout at once.
std::vector<Slice> all_chunks(const ChunkLayout& layout) {
  std::vector<Slice> out;
  for (std::uint64_t i = 0; i < layout.chunk_count(); ++i) out.push_back(layout.chunk(i));
  return out;
}

TEST(ChunkLayout, ChunkBoundaries) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk_size;
    std::vector<Slice> chunks;
  };
  const Case kCases[] = {
      {0, 16, {}},
      {16, 16, {{0, 16}}},
      {17, 16, {{0, 16}, {16, 1}}},
      {40, 16, {{0, 16}, {16, 16}, {32, 8}}},
      {3, 0, {{0, 1}, {1, 1}, {2, 1}}},  // 0 counts as 1
  };
  for (const auto& c : kCases) {
    // The budget of 16 affects only the windows, which this test does not check.
    const ChunkLayout layout(c.size, c.chunk_size, 16);
    EXPECT_EQ(all_chunks(layout), c.chunks) << c.size << "/" << c.chunk_size;
  }
}

TEST(ChunkLayout, WindowsSplitTheChunkBudget) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk_concurrency;
    std::uint64_t per_window;
    std::uint64_t windows;
    std::uint64_t last_window_chunks;
    std::uint64_t in_flight;
  };
  // A budget of 5 halves to windows of 2 chunks, so 5 chunks make windows of 2, 2 and 1. A budget
  // of 0 or 1 clamps to windows of 1, with one window in flight.
  const Case kCases[] = {
      // 2 GiB in 16 MiB chunks with the default budget: 128 chunks, windows of 8.
      {2048 * kMiB, 16, 8, 16, 8, 2},
      // One chunk more than a window.
      {9 * 16 * kMiB, 16, 8, 2, 1, 2},
      {5 * 16 * kMiB, 5, 2, 3, 1, 2},
      {3 * 16 * kMiB, 1, 1, 3, 1, 1},  // a budget of 1: single-chunk windows, one at a time
      {3 * 16 * kMiB, 0, 1, 3, 1, 1},
      {0, 16, 8, 0, 0, 2},
  };
  for (const auto& c : kCases) {
    const ChunkLayout layout(c.size, 16 * kMiB, c.chunk_concurrency);
    EXPECT_EQ(layout.chunks_per_window(), c.per_window) << c.size;
    EXPECT_EQ(layout.window_count(), c.windows) << c.size;
    EXPECT_EQ(layout.windows_in_flight(), c.in_flight) << c.size;
    // An empty file has no windows, and windows - 1 would wrap around to the largest value.
    if (c.windows > 0) {
      EXPECT_EQ(layout.window_chunk_count(c.windows - 1), c.last_window_chunks) << c.size;
      // The last window must end exactly at the last chunk: 9 chunks in windows of 8 put window 1
      // at chunk 8, holding 1 chunk.
      EXPECT_EQ(layout.window_first_chunk(c.windows - 1) + c.last_window_chunks, layout.chunk_count()) << c.size;
    }
  }
}

TEST(ChunkBudgetPlan, SharesTheBudgetBetweenLargeFiles) {
  struct Case {
    std::uint64_t large_files, file_concurrency, chunk_concurrency;
    ChunkBudget expected;
  };
  // Concurrency is the least of files, file slots and budget. 10 files with 4 slots give 4 files
  // of 16 / 4 = 4 chunks, and a budget of 3 over 8 files gives 3 files of 1 chunk.
  const Case kCases[] = {
      {3, 4, 16, {16, 3, 5}},   // 40 files of which 3 are larger than a pack
      {10, 4, 16, {16, 4, 4}},
      {0, 4, 16, {16, 1, 16}},
      {1, 4, 1, {1, 1, 1}},
      {5, 0, 0, {1, 1, 1}},     // 0 counts as 1
      {8, 8, 3, {3, 3, 1}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(plan_chunk_budget(c.large_files, c.file_concurrency, c.chunk_concurrency), c.expected)
        << c.large_files << "/" << c.file_concurrency << "/" << c.chunk_concurrency;
  }
}

}  // namespace
}  // namespace orvik::volume
