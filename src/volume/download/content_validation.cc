#include "volume/download/content_validation.h"

#include <string>

#include "volume/content/content_hash.h"

namespace orvik::volume {
namespace {

Result<void> validate(std::string_view what, std::string_view expected, std::string_view body) {
  if (expected.empty()) return {};
  const std::string actual = blake3_hex(body);
  if (actual == expected) return {};
  return std::unexpected(VolumeClientError::rpc(
      ConnectCode::kDataLoss, std::string(what) + " failed hash validation: expected " + std::string(expected) +
                                  ", got " + actual));
}

}  // namespace

Result<void> validate_chunk_hash(std::uint64_t offset, std::string_view expected, std::string_view body) {
  return validate("download chunk at offset " + std::to_string(offset), expected, body);
}

Result<void> validate_packed_hash(std::uint64_t offset, std::string_view expected, std::string_view body) {
  return validate("packed range at offset " + std::to_string(offset), expected, body);
}

Result<void> validate_inline_hash(std::string_view expected, std::string_view body) {
  return validate("inline content", expected, body);
}

}  // namespace orvik::volume
