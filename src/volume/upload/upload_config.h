#ifndef ORVIK_VOLUME_UPLOAD_UPLOAD_CONFIG_H_
#define ORVIK_VOLUME_UPLOAD_UPLOAD_CONFIG_H_

#include <cstdint>

namespace orvik::volume {

/// How an upload cuts, packs, spreads and retries its work. Zero counts as
/// one wherever a count of things in flight or attempts is meant.
struct UploadConfig {
  /// Length of one chunk on the chunk path.
  std::uint64_t chunk_size = 16 * 1024 * 1024;
  /// Largest sealed data pack, head included.
  std::uint64_t max_pack_bytes = 16 * 1024 * 1024;
  /// Files in flight on the chunk path; small-file reads and pack uploads in
  /// flight on the pack path.
  std::uint64_t file_concurrency = 4;
  /// Chunk budget of a batch; object PUTs in flight per sink call.
  std::uint64_t chunk_concurrency = 16;
  /// Files per batch.
  std::uint64_t batch_size = 500;
  /// Attempts of one object PUT.
  std::uint64_t max_chunk_retries = 3;
  /// Rate-limit back-offs one object PUT may take.
  std::uint64_t max_rate_limit_retries = 8;
  /// Commit attempts before giving up on rebases.
  std::uint64_t max_commit_retries = 3;

  bool operator==(const UploadConfig&) const = default;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_UPLOAD_UPLOAD_CONFIG_H_
