#include "volume/prepare/prepare_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "crypto/blake3_hasher.h"
#include "runtime/runtime.h"
#include "volume/commit/file_tree_commit_id.h"
#include "volume/content/uploaded_file.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

VolumeClientError file_error(std::string_view what, const std::string& path, int err) {
  return VolumeClientError::transport(std::string(what) + " " + path + ": " + std::strerror(err));
}

// One pass over a local file with one reused block buffer: the same bytes
// read_chunk would give block by block, without a fresh 16 MiB buffer and a
// fresh open per block.
Result<std::string> hash_local_file(const LocalFileSource& source) {
  const int fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error("cannot open", source.path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(file_error("cannot stat", source.path, errno));
  if (static_cast<std::uint64_t>(st.st_size) != source.size) {
    return std::unexpected(VolumeClientError::transport(
        "file changed size since it was listed: " + source.path + " (listed " + std::to_string(source.size) +
        " bytes, now " + std::to_string(static_cast<std::uint64_t>(st.st_size)) + ")"));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(kPrepareBlockBytes, source.size));
  std::unique_ptr<char[]> buffer(new char[std::max<std::size_t>(block, 1)]);
  crypto::Blake3Hasher hasher;
  std::uint64_t done = 0;
  while (done < source.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, source.size - done));
    std::size_t filled = 0;
    while (filled < want) {
      const ssize_t n = ::pread(fd, buffer.get() + filled, want - filled, static_cast<off_t>(done + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(file_error("cannot read", source.path, errno));
      if (n == 0) return std::unexpected(VolumeClientError::transport("failed to fill whole buffer: " + source.path));
      filled += static_cast<std::size_t>(n);
    }
    hasher.update(std::string_view(buffer.get(), want));
    done += want;
  }
  return hasher.finalize_hex();
}

std::string hash_bytes(const http::SharedBytes& bytes) {
  crypto::Blake3Hasher hasher;
  for (std::size_t at = 0; at < bytes.size(); at += kPrepareBlockBytes) {
    hasher.update(bytes.view().substr(at, kPrepareBlockBytes));
  }
  return hasher.finalize_hex();
}

// The record the identity is computed over: chunked content stands for any
// non-empty file, since only its hash and size enter the identity.
UploadedFile provisional(const UploadFile& file, std::string hash) {
  UploadedFile out;
  out.path = file.path;
  out.metadata = file.metadata ? file.metadata : file.content.file_metadata();
  const std::uint64_t size = file.content.size();
  if (size > 0) {
    v2::ChunkedContentRef chunked;
    chunked.hash = std::move(hash);
    chunked.size = size;
    out.content = v2::ContentRef{std::move(chunked)};
  } else {
    out.content = v2::ContentRef{v2::EmptyContent{}};
  }
  return out;
}

}  // namespace

runtime::Task<Result<std::string>> content_hash(UploadContent content) {
  if (const LocalFileSource* source = content.local()) {
    auto job = [source = *source] { return hash_local_file(source); };
    Result<std::string> hash = co_await runtime::run_blocking(std::move(job));
    co_return hash;
  }
  if (content.remote() == nullptr) {
    auto job = [bytes = content.shared_bytes()] { return hash_bytes(bytes); };
    std::string hash = co_await runtime::run_blocking(std::move(job));
    co_return hash;
  }
  // Behind a signed URL: ranged reads of one block at a time.
  auto hasher = std::make_shared<crypto::Blake3Hasher>();
  const std::uint64_t size = content.size();
  for (std::uint64_t at = 0; at < size; at += kPrepareBlockBytes) {
    Result<http::SharedBytes> block = co_await read_chunk(content, at, std::min(kPrepareBlockBytes, size - at));
    if (!block) co_return std::unexpected(std::move(block.error()));
    auto feed = [hasher, bytes = std::move(*block)] { hasher->update(bytes.view()); };
    co_await runtime::run_blocking(std::move(feed));
  }
  co_return hasher->finalize_hex();
}

runtime::Task<Result<PreparedFiles>> prepare_files(std::vector<UploadFile> files,
                                                   std::optional<std::string> ref_name) {
  PreparedFiles out;
  out.ref_name = ref_name.value_or("main");
  std::vector<UploadedFile> identified;
  identified.reserve(files.size());
  for (const UploadFile& file : files) {
    Result<std::string> hash = co_await content_hash(file.content);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    identified.push_back(provisional(file, std::move(*hash)));
  }
  Result<std::string> id = file_tree_commit_id(out.ref_name, identified);
  if (!id) co_return std::unexpected(std::move(id.error()));
  out.commit_id = std::move(*id);
  out.files = std::move(files);
  co_return out;
}

}  // namespace orvik::volume
