#ifndef ORVIK_REMOTE_CALL_METADATA_H_
#define ORVIK_REMOTE_CALL_METADATA_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remote_call/error.h"

namespace orvik::remote_call {

/// Ordered (key, value) pairs as the caller gives them.
using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kInvalidKeyMessage = "invalid gRPC metadata key name";
inline constexpr std::string_view kInvalidValueMessage = "failed to parse metadata value";

/// Validated request headers of one call: lower-case keys, at most one value
/// per key, in first-insertion order. Every pair in it may travel as an
/// HTTP/2 header field. Lookups and insertions take constant time.
class MetadataMap {
 public:
  [[nodiscard]] const MetadataPairs& entries() const { return entries_; }
  [[nodiscard]] const std::string* find(std::string_view key) const;
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  friend Result<void> insert_metadata(MetadataMap& map, std::string_view key,
                                      std::string_view value);
  friend Result<MetadataMap> metadata_map(const MetadataPairs& pairs);
  MetadataPairs entries_;
  // Key -> position in entries_.
  std::unordered_map<std::string, std::size_t> index_;
};

/// Validates one pair and inserts it, replacing any value the key already had.
/// The key is folded to lower case; on failure the map is unchanged.
[[nodiscard]] Result<void> insert_metadata(MetadataMap& map, std::string_view key,
                                           std::string_view value);

/// Builds a map by inserting each pair in order; the first failure is returned.
[[nodiscard]] Result<MetadataMap> metadata_map(const MetadataPairs& pairs);

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_METADATA_H_
