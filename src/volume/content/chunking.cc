/*
 * Computes chunk and window boundaries of a file from three stored numbers, and splits a batch's
 * chunk budget among large files. The constructor clamps its inputs once, so every later query can
 * divide by the chunk and window sizes without a zero check.
 */
#include "volume/content/chunking.h"

#include <algorithm>

namespace orvik::volume {

ChunkLayout::ChunkLayout(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_concurrency)
    : size_(size),
      chunk_(std::max<std::uint64_t>(1, chunk_size)),
      window_(std::max<std::uint64_t>(chunk_concurrency, 2) / 2),
      in_flight_(chunk_concurrency >= 2 ? 2 : 1) {}

// Ceiling division: 40 bytes in 16-byte chunks give 2 + 1 = 3 chunks.
std::uint64_t ChunkLayout::chunk_count() const { return size_ / chunk_ + (size_ % chunk_ != 0 ? 1 : 0); }

Slice ChunkLayout::chunk(std::uint64_t index) const {
  const std::uint64_t offset = index * chunk_;
  // Only the last chunk is short: chunk 2 of a 40-byte file is {32, 8}.
  return Slice{offset, std::min(chunk_, size_ - offset)};
}

std::uint64_t ChunkLayout::window_count() const {
  const std::uint64_t chunks = chunk_count();
  return chunks / window_ + (chunks % window_ != 0 ? 1 : 0);
}

std::uint64_t ChunkLayout::window_chunk_count(std::uint64_t window) const {
  return std::min(window_, chunk_count() - window_first_chunk(window));
}

ChunkBudget plan_chunk_budget(std::uint64_t large_files, std::uint64_t file_concurrency,
                              std::uint64_t chunk_concurrency) {
  ChunkBudget out;
  out.chunk_budget = std::max<std::uint64_t>(1, chunk_concurrency);
  out.large_file_concurrency = std::min({std::max<std::uint64_t>(1, large_files),
                                         std::max<std::uint64_t>(1, file_concurrency), out.chunk_budget});
  // Never zero, because the concurrency is capped by the budget; a budget of 16 over 3 files gives
  // 5 each, so 15 are handed out.
  out.chunks_per_file = out.chunk_budget / out.large_file_concurrency;
  return out;
}

}  // namespace orvik::volume
