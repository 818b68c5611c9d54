#ifndef ORVIK_VOLUME_CONTENT_CHUNKING_H_
#define ORVIK_VOLUME_CONTENT_CHUNKING_H_

#include <cstdint>

/// How a large file is cut into chunk objects and how the chunks are
/// grouped into windows that are read, hashed and landed together.
namespace orvik::volume {

/// A byte range of one source.
struct Slice {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const Slice&) const = default;
};

/// The chunks of a file of `size` bytes: slices at 0, C, 2C, ... of C bytes
/// each (the last holds the rest), grouped into windows of W consecutive
/// chunks. Computed on demand, so a file of any size costs no memory here.
class ChunkLayout {
 public:
  /// C = max(1, chunk_size); W = max(chunk_concurrency, 2) / 2, the per-file
  /// chunk budget split over the two windows a file keeps in flight.
  ChunkLayout(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_concurrency);

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t chunk_size() const { return chunk_; }
  [[nodiscard]] std::uint64_t chunks_per_window() const { return window_; }
  /// Number of chunks; 0 for an empty file.
  [[nodiscard]] std::uint64_t chunk_count() const;
  /// \pre index < chunk_count()
  [[nodiscard]] Slice chunk(std::uint64_t index) const;
  [[nodiscard]] std::uint64_t window_count() const;
  /// Index of the first chunk of window `window` and the number of chunks in it.
  /// \pre window < window_count()
  [[nodiscard]] std::uint64_t window_first_chunk(std::uint64_t window) const { return window * window_; }
  [[nodiscard]] std::uint64_t window_chunk_count(std::uint64_t window) const;
  /// Windows in flight at once: 2 when the chunk budget is at least 2, else 1.
  [[nodiscard]] std::uint64_t windows_in_flight() const { return in_flight_; }

 private:
  std::uint64_t size_;
  std::uint64_t chunk_;
  std::uint64_t window_;
  std::uint64_t in_flight_;
};

/// How one batch spends its chunk budget between the files that take the
/// chunk path.
struct ChunkBudget {
  std::uint64_t chunk_budget = 1;
  std::uint64_t large_file_concurrency = 1;
  std::uint64_t chunks_per_file = 1;
  bool operator==(const ChunkBudget&) const = default;
};

/// chunk_budget = max(1, chunk_concurrency); large_file_concurrency = the
/// smallest of max(1, large_files), max(1, file_concurrency) and the budget;
/// chunks_per_file = budget / large_file_concurrency.
[[nodiscard]] ChunkBudget plan_chunk_budget(std::uint64_t large_files, std::uint64_t file_concurrency,
                                            std::uint64_t chunk_concurrency);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CONTENT_CHUNKING_H_
