/*
 * Computes a deterministic identity for a file set on a ref. It sorts pointers to the files by
 * path and puts every path in a set, then feeds a BLAKE3 hasher with the domain and the ref. For
 * each file in byte order it checks the path, resolves the content to a digest and size, and
 * hashes the path, digest, size and mode. The first problem met in that order is returned.
 * is_valid_file_path is the per-path rule that file_paths uses as well.
 */
#include "volume/commit/file_tree_commit_id.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "crypto/blake3_hasher.h"
#include "volume/commit/file_paths.h"
#include "volume/commit/quoted_text.h"
#include "volume/content/content_hash.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

VolumeClientError invalid_argument(std::string message) {
  return VolumeClientError::rpc(ConnectCode::kInvalidArgument, std::move(message));
}

// Writes the value as 8 big-endian bytes: 3 becomes 00 00 00 00 00 00 00 03.
void feed_u64(crypto::Blake3Hasher& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  hasher.update(std::span<const std::uint8_t>(bytes));
}

struct DigestAndSize {
  crypto::Blake3Digest digest;
  std::uint64_t size;
};

// Reduces a file's content to the digest and size that stand for it in the identity. Only the hash
// and size of a chunked or packed ref count; chunk locations do not.
Result<DigestAndSize> content_digest(const UploadedFile& file) {
  if (!file.content) return std::unexpected(invalid_argument("file content is missing"));
  const auto& content = file.content->content;
  switch (content.index()) {
    case v2::ContentRef::kEmpty:
      // The digest of zero bytes with size 0 matches a chunked ref that carries the empty digest
      // and size 0, so both spellings of an empty file give one identity.
      return DigestAndSize{crypto::blake3(std::span<const std::uint8_t>()), 0};
    case v2::ContentRef::kInline:
      return std::unexpected(invalid_argument("inline content cannot identify a regular file"));
    case v2::ContentRef::kChunked:
    case v2::ContentRef::kPacked: {
      // Chunked and packed refs feed identical inputs, so the same hash and size give the same
      // identity whichever way the bytes are stored.
      const bool chunked = content.index() == v2::ContentRef::kChunked;
      const std::string& hash =
          chunked ? std::get<v2::ContentRef::kChunked>(content).hash : std::get<v2::ContentRef::kPacked>(content).hash;
      const std::uint64_t size =
          chunked ? std::get<v2::ContentRef::kChunked>(content).size : std::get<v2::ContentRef::kPacked>(content).size;
      auto digest = parse_hex_digest(hash);
      if (!digest) return std::unexpected(invalid_argument("invalid BLAKE3 content hash " + quoted_text(hash)));
      return DigestAndSize{*digest, size};
    }
    default:
      // Also reached by a ContentRef that has no alternative set.
      return std::unexpected(invalid_argument("file content is missing"));
  }
}

}  // namespace

bool is_valid_file_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  // Using <= lets the part after the last slash be checked: "a//b" splits into "a", "" and "b",
  // and the empty part fails.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // After the last part, end equals the size, so start moves past it and the loop ends.
    start = end + 1;
  }
  return true;
}

Result<std::string> file_tree_commit_id(std::string_view ref_name, std::span<const UploadedFile> files) {
  std::vector<const UploadedFile*> sorted;
  sorted.reserve(files.size());
  for (const UploadedFile& file : files) sorted.push_back(&file);
  // std::string compares as unsigned bytes, so this is byte order and a
  // prefix sorts before its extensions.
  std::ranges::stable_sort(sorted, [](const UploadedFile* a, const UploadedFile* b) { return a->path < b->path; });
  // Built from the unsorted span, so the ancestor check sees every path, repeats included.
  std::unordered_set<std::string_view> paths;
  paths.reserve(files.size());
  for (const UploadedFile& file : files) paths.insert(file.path);

  crypto::Blake3Hasher hasher;
  hasher.update(kFileTreeDomain);
  // Length prefixes keep the fields apart: ref "ab" followed by path "c" cannot hash like ref "a"
  // followed by "bc".
  feed_u64(hasher, ref_name.size());
  hasher.update(ref_name);

  std::optional<std::string_view> previous;
  for (const UploadedFile* file : sorted) {
    const std::string& path = file->path;
    // Paths are checked during the hashed walk, so a file's content errors show up only after its
    // path passes.
    if (Result<void> checked = check_path_in_walk(path, previous, paths); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    previous = path;
    auto digest = content_digest(*file);
    if (!digest) return std::unexpected(std::move(digest.error()));

    feed_u64(hasher, path.size());
    hasher.update(path);
    hasher.update(digest->digest);
    feed_u64(hasher, digest->size);
    // A present mode hashes as tag 1 and 4 big-endian bytes (0644 = 0x1A4 gives 01 00 00 01 A4);
    // an absent one hashes as a single 0, so it differs from every mode, 0 included.
    if (file->metadata && file->metadata->mode) {
      const std::uint32_t mode = *file->metadata->mode;
      const std::uint8_t bytes[5] = {1, static_cast<std::uint8_t>(mode >> 24), static_cast<std::uint8_t>(mode >> 16),
                                     static_cast<std::uint8_t>(mode >> 8), static_cast<std::uint8_t>(mode)};
      hasher.update(std::span<const std::uint8_t>(bytes));
    } else {
      const std::uint8_t none[1] = {0};
      hasher.update(std::span<const std::uint8_t>(none));
    }
  }
  // An empty file set still hashes the domain and the ref, giving 64 hex characters.
  return hasher.finalize_hex();
}

}  // namespace orvik::volume
