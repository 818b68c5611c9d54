/*
 * Checks downloaded bytes against expected BLAKE3 hex hashes, and turns a mismatch into a
 * data-loss RPC error that names what was checked.
 */
#include "volume/download/content_validation.h"

#include <string>

#include "volume/content/content_hash.h"

namespace orvik::volume {
namespace {

Result<void> compare(std::string_view what, std::string_view expected, std::string_view actual) {
  // An exact string comparison, so the expected hash must use the same lower-case hex that
  // blake3_hex produces.
  if (actual == expected) return {};
  return std::unexpected(VolumeClientError::rpc(
      ConnectCode::kDataLoss, std::string(what) + " failed hash validation: expected " + std::string(expected) +
                                  ", got " + std::string(actual)));
}

Result<void> validate(std::string_view what, std::string_view expected, std::string_view body) {
  // An empty expected hash means there is nothing to check, and the body is not hashed.
  if (expected.empty()) return {};
  return compare(what, expected, blake3_hex(body));
}

}  // namespace

Result<void> validate_chunk_hash(std::uint64_t offset, std::string_view expected, std::string_view body) {
  // The error reads "download chunk at offset 4096 failed hash validation: expected ..., got ...".
  return validate("download chunk at offset " + std::to_string(offset), expected, body);
}

Result<void> validate_chunk_digest(std::uint64_t offset, std::string_view expected, std::string_view actual) {
  // Takes a hex digest the caller has already computed, so nothing is hashed here.
  if (expected.empty()) return {};
  return compare("download chunk at offset " + std::to_string(offset), expected, actual);
}

Result<void> validate_packed_hash(std::uint64_t offset, std::string_view expected, std::string_view body) {
  return validate("packed range at offset " + std::to_string(offset), expected, body);
}

Result<void> validate_inline_hash(std::string_view expected, std::string_view body) {
  return validate("inline content", expected, body);
}

}  // namespace orvik::volume
