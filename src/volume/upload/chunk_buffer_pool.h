#ifndef ORVIK_VOLUME_UPLOAD_CHUNK_BUFFER_POOL_H_
#define ORVIK_VOLUME_UPLOAD_CHUNK_BUFFER_POOL_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// Read buffers of one large file's chunks, reused from window to window.
namespace orvik::volume {

/// Buffers of `buffer_bytes` each. A buffer goes back to the pool when its
/// last holder lets go (from any thread); the pool keeps at most `max_idle`
/// of them and unmaps the rest, and unmaps all it holds when it goes away.
/// A fresh 16 MiB mapping costs 4096 page faults of zeroed pages on first
/// touch; a reused one costs none, while the resident size stays bounded by
/// the buffers in flight, as with one mapping per chunk.
class ChunkBufferPool : public std::enable_shared_from_this<ChunkBufferPool> {
 public:
  [[nodiscard]] static std::shared_ptr<ChunkBufferPool> create(std::size_t buffer_bytes, std::size_t max_idle);

  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;
  ~ChunkBufferPool();

  /// An idle buffer, or a new one; null when no memory could be had.
  [[nodiscard]] std::shared_ptr<char> acquire();

  [[nodiscard]] std::size_t buffer_bytes() const { return buffer_bytes_; }
  /// Buffers waiting for reuse.
  [[nodiscard]] std::size_t idle() const;
  /// Buffers allocated so far (reuses not counted).
  [[nodiscard]] std::size_t allocated() const;

 private:
  ChunkBufferPool(std::size_t buffer_bytes, std::size_t max_idle);
  void give_back(char* buffer);

  std::size_t buffer_bytes_;
  std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<char*> idle_;
  std::size_t allocated_ = 0;
};

/// A buffer of `len` bytes, not zero-filled, freed when its last holder lets
/// go. Large ones are mapped on their own, so that freeing them returns the
/// memory at once (from malloc, freed 16 MiB buffers stayed in the blocking
/// threads' arenas). Null when no memory could be had.
[[nodiscard]] std::shared_ptr<char> fresh_read_buffer(std::size_t len);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_UPLOAD_CHUNK_BUFFER_POOL_H_
