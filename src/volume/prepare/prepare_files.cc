/*
 * Computes lower-case hex BLAKE3 hashes of upload contents and, from them, the commit identity a
 * file set would get, without contacting the service. Content takes one of three paths: a local
 * file, in-memory bytes hashed in 16 MiB slices on the blocking pool, or remote content fetched
 * one ranged read at a time. A local file is opened and size-checked, its first block is read, and
 * then each step runs two jobs in parallel: hashing block i and reading block i+1 into the other
 * of two buffers. prepare_files hashes the files one after another in input order, builds
 * provisional records and passes them to file_tree_commit_id.
 */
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
#include "runtime/parallel_for.h"
#include "runtime/runtime.h"
#include "volume/commit/file_tree_commit_id.h"
#include "volume/content/uploaded_file.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// The message has the form "<what> <path>: <strerror text>", and it is reported as a transport
// error.
VolumeClientError file_error(std::string_view what, const std::string& path, int err) {
  return VolumeClientError::transport(std::string(what) + " " + path + ": " + std::strerror(err));
}

// A local file being hashed: its descriptor and two block buffers, so that
// the next block is read while the current one is hashed (each on its own
// thread of the blocking pool): the read's copy hides behind the hash.
struct LocalHashing {
  // Shared through a shared_ptr by every blocking job of one file, so the descriptor and buffers
  // outlive each suspended step. The destructor closes the descriptor when the last job releases
  // it.
  explicit LocalHashing(LocalFileSource s) : source(std::move(s)) {}
  ~LocalHashing() {
    if (fd >= 0) ::close(fd);
  }
  LocalFileSource source;
  int fd = -1;
  std::size_t block = 0;
  std::unique_ptr<char[]> buffers[2];
  crypto::Blake3Hasher hasher;
};

// Opens the file and checks that it still has the size it was listed with:
// the same rule as read_chunk, so that a file that changed is not
// identified with other bytes than it will be staged with.
Result<void> open_for_hashing(LocalHashing& h) {
  h.fd = ::open(h.source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h.fd < 0) return std::unexpected(file_error("cannot open", h.source.path, errno));
  struct stat st {};
  if (::fstat(h.fd, &st) != 0) return std::unexpected(file_error("cannot stat", h.source.path, errno));
  if (static_cast<std::uint64_t>(st.st_size) != h.source.size) {
    return std::unexpected(VolumeClientError::transport(
        "file changed size since it was listed: " + h.source.path + " (listed " + std::to_string(h.source.size) +
        " bytes, now " + std::to_string(static_cast<std::uint64_t>(st.st_size)) + ")"));
  }
  ::posix_fadvise(h.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The block size is the file size capped at 16 MiB, but at least 1. For an empty file this
  // avoids a division by zero when blocks are counted; for a small file it avoids a 16 MiB
  // allocation.
  h.block = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(kPrepareBlockBytes, h.source.size)));
  for (auto& buffer : h.buffers) buffer.reset(new char[h.block]);
  return {};
}

std::size_t block_length(const LocalHashing& h, std::uint64_t index) {
  const std::uint64_t at = index * h.block;
  // Only the last block can be short. For 20 MiB with 16 MiB blocks, block 1 starts at 16 MiB and
  // has min(16, 20 - 16) = 4 MiB.
  return static_cast<std::size_t>(std::min<std::uint64_t>(h.block, h.source.size - at));
}

Result<void> read_block(LocalHashing& h, std::uint64_t index) {
  const std::uint64_t at = index * h.block;
  const std::size_t want = block_length(h, index);
  // Even blocks go in buffer 0 and odd blocks in buffer 1. The read of block i+1 therefore never
  // overwrites block i while it is being hashed.
  char* out = h.buffers[index % 2].get();
  std::size_t filled = 0;
  while (filled < want) {
    // pread takes an absolute offset, so no shared file position is moved between jobs. A short
    // read just continues from where it stopped.
    const ssize_t n = ::pread(h.fd, out + filled, want - filled, static_cast<off_t>(at + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error("cannot read", h.source.path, errno));
    // End of file before the block is full means the file shrank after the size check.
    if (n == 0) return std::unexpected(VolumeClientError::transport("failed to fill whole buffer: " + h.source.path));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// Step `index` of the pipeline: job 0 hashes block `index`, job 1 reads
// block `index` + 1 into the other buffer.
runtime::Task<Result<void>> pipeline_job(std::shared_ptr<LocalHashing> h, std::uint64_t index, int job) {
  if (job == 0) {
    auto hash = [h, index] {
      h->hasher.update(std::string_view(h->buffers[index % 2].get(), block_length(*h, index)));
    };
    // Hashing runs on the blocking pool. Its lambda holds its own reference to the state, keeping
    // the buffer alive until the update finishes.
    co_await runtime::run_blocking(std::move(hash));
    co_return Result<void>();
  }
  auto read = [h, index] { return read_block(*h, index + 1); };
  Result<void> read_next = co_await runtime::run_blocking(std::move(read));
  co_return read_next;
}

runtime::Task<Result<std::string>> hash_local_file(LocalFileSource source) {
  auto h = std::make_shared<LocalHashing>(std::move(source));
  auto open = [h] { return open_for_hashing(*h); };
  Result<void> opened = co_await runtime::run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // This is a ceiling division: an empty file gives 0 blocks and skips all reads, so the result is
  // the hash of no input.
  const std::uint64_t blocks = (h->source.size + h->block - 1) / h->block;
  if (blocks > 0) {
    auto first = [h] { return read_block(*h, 0); };
    // Block 0 is read on its own so that the loop always finds the block it hashes already in
    // memory.
    Result<void> read_first = co_await runtime::run_blocking(std::move(first));
    if (!read_first) co_return std::unexpected(std::move(read_first.error()));
  }
  for (std::uint64_t index = 0; index < blocks; ++index) {
    std::vector<int> jobs{0};
    // The last step has no next block to read, so only the hash job runs.
    if (index + 1 < blocks) jobs.push_back(1);
    auto step = [h, index](const int& job) { return pipeline_job(h, index, job); };
    // The step is awaited in full before the next index. Hashes therefore reach the hasher in
    // block order, and block i+1 is complete before step i+1 hashes it.
    Result<void> stepped = co_await runtime::parallel_for(std::move(jobs), 2, std::move(step));
    if (!stepped) co_return std::unexpected(std::move(stepped.error()));
  }
  co_return h->hasher.finalize_hex();
}

std::string hash_bytes(const http::SharedBytes& bytes) {
  crypto::Blake3Hasher hasher;
  // substr clamps the last slice to the bytes that remain. The whole loop runs inside one blocking
  // job.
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
  // An explicit metadata on the file wins; otherwise the content's own file metadata is used.
  out.metadata = file.metadata ? file.metadata : file.content.file_metadata();
  const std::uint64_t size = file.content.size();
  // An empty file is recorded as EmptyContent and its hash is dropped.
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
    Result<std::string> hash = co_await hash_local_file(*source);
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
    // The last read is shortened to the remaining size. A size of zero skips the loop and yields
    // the hash of empty input.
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
  // Files are hashed one at a time, and the first failure aborts the whole preparation.
  for (const UploadFile& file : files) {
    Result<std::string> hash = co_await content_hash(file.content);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    identified.push_back(provisional(file, std::move(*hash)));
  }
  // This can still fail after all hashing, for example when one path lies inside another file's
  // path.
  Result<std::string> id = file_tree_commit_id(out.ref_name, identified);
  if (!id) co_return std::unexpected(std::move(id.error()));
  out.commit_id = std::move(*id);
  // The sources are moved in only after the identity is known, so they are returned unchanged and
  // in their input order.
  out.files = std::move(files);
  co_return out;
}

}  // namespace orvik::volume
