/*
 * Resolves where an upload's bytes come from and reads them back in ranges. UploadContent holds
 * one of three shared payloads: in-memory bytes, a local file recorded with its size at open time,
 * or a remote source. read_chunk dispatches on that kind: local ranges go through
 * read_local_range_blocking on the blocking pool, remote ranges through read_remote_range, and
 * in-memory ranges come back as slices. The size recorded at open is the contract between listing
 * and reading, since every local read re-stats its descriptor and fails if the size has moved.
 * collect_local_files walks a tree with an explicit stack, listing each directory on the blocking
 * pool and opening each regular file as it is met.
 */
#include "volume/upload/upload_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "runtime/runtime.h"
#include "volume/upload/chunk_buffer_pool.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

std::string system_text(int err) { return std::strerror(err); }

// Every path failure is reported as a transport error carrying the action, the path and the system
// message text.
VolumeClientError path_error(std::string_view what, const std::string& path, int err) {
  return VolumeClientError::transport(std::string(what) + " " + path + ": " + system_text(err));
}

// Closes a descriptor on every way out of a read.
struct FdGuard {
  int fd = -1;
  // Only a descriptor that was actually opened (non-negative) is closed.
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// stat follows links and fixes the size later reads must match; no descriptor is kept, so every
// read opens the file again.
Result<std::shared_ptr<const LocalFileSource>> open_local(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(path_error("cannot stat", path, errno));
  auto source = std::make_shared<LocalFileSource>();
  source->path = path;
  source->size = static_cast<std::uint64_t>(st.st_size);
  return source;
}

// One directory's subdirectories, still to be visited, and its regular files, already opened.
struct DirectoryListing {
  std::vector<std::string> directories;
  std::vector<UploadFile> files;
};

// Strips root and any leading slashes, then turns backslashes into slashes; for example, root "/t"
// and entry "/t/a/b" give "a/b". An entry that does not start with root is kept whole.
std::string volume_path_of(const std::string& root, const std::string& entry) {
  std::string rel = entry;
  if (entry.starts_with(root)) {
    rel = entry.substr(root.size());
    while (rel.starts_with('/')) rel.erase(0, 1);
  }
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return rel;
}

Result<DirectoryListing> list_directory(const std::string& root, const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(path_error("cannot list", dir, errno));
  DirectoryListing out;
  std::optional<VolumeClientError> failure;
  for (;;) {
    // Reset so that a null from readdir with errno still 0 means the end of the directory, not a
    // read error.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) failure = path_error("cannot list", dir, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Avoids a doubled slash when dir ends in '/', as a root passed as "/t/" would.
    std::string path = dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither a directory nor a regular file
    // and is skipped, like special files.
    if (::lstat(path.c_str(), &st) != 0) {
      failure = path_error("cannot stat", path, errno);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      out.directories.push_back(std::move(path));
    } else if (S_ISREG(st.st_mode)) {
      UploadFile file;
      // Opening here records each file's size at listing time, the size its later reads are
      // checked against.
      Result<UploadContent> content = UploadContent::local_path_blocking(path);
      if (!content) {
        // The first failure stops the loop; the handle is still closed below before the error is
        // returned.
        failure = std::move(content.error());
        break;
      }
      file.content = std::move(*content);
      file.path = volume_path_of(root, path);
      out.files.push_back(std::move(file));
    }
  }
  ::closedir(handle);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace

Result<http::SharedBytes> read_local_range_blocking(const LocalFileSource& source, std::uint64_t offset,
                                                    std::uint64_t len, ChunkBufferPool* pool) {
  FdGuard guard;
  guard.fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (guard.fd < 0) return std::unexpected(path_error("cannot open", source.path, errno));
  struct stat st {};
  if (::fstat(guard.fd, &st) != 0) return std::unexpected(path_error("cannot stat", source.path, errno));
  // A size other than the listed one means the bytes no longer match what
  // was planned (and maybe hashed) for the file.
  if (static_cast<std::uint64_t>(st.st_size) != source.size) {
    return std::unexpected(VolumeClientError::transport(
        "file changed size since it was listed: " + source.path + " (listed " + std::to_string(source.size) +
        " bytes, now " + std::to_string(static_cast<std::uint64_t>(st.st_size)) + ")"));
  }
  // A pool buffer is used only when a pool is given and len fits its buffers; otherwise a fresh
  // buffer of exactly len bytes is used.
  const std::shared_ptr<char> buffer =
      pool != nullptr && len <= pool->buffer_bytes() ? pool->acquire() : fresh_read_buffer(static_cast<std::size_t>(len));
  if (buffer == nullptr) {
    return std::unexpected(path_error("cannot allocate " + std::to_string(len) + " bytes to read", source.path, errno));
  }
  std::uint64_t done = 0;
  // Short reads continue at offset + done, and EINTR is retried; a zero return means end of file
  // was reached before len bytes, for example when offset + len runs past the file.
  while (done < len) {
    const ssize_t n = ::pread(guard.fd, buffer.get() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error("cannot read", source.path, errno));
    }
    if (n == 0) {
      return std::unexpected(VolumeClientError::transport("failed to fill whole buffer: " + source.path));
    }
    done += static_cast<std::uint64_t>(n);
  }
  const std::string_view view(buffer.get(), len);
  // Aliasing shared_ptr: the returned bytes share ownership of the buffer and view only its first
  // len bytes.
  return http::SharedBytes(std::shared_ptr<const void>(buffer, buffer.get()), view);
}

UploadContent UploadContent::bytes(http::SharedBytes data) {
  UploadContent content;
  content.value_ = std::move(data);
  return content;
}

UploadContent UploadContent::remote(RemoteUrlSource source) {
  UploadContent content;
  // Stored behind a shared_ptr so copies of the content share one source.
  content.value_ = std::make_shared<const RemoteUrlSource>(std::move(source));
  return content;
}

Result<UploadContent> UploadContent::local_path_blocking(const std::string& path) {
  Result<std::shared_ptr<const LocalFileSource>> source = open_local(path);
  if (!source) return std::unexpected(std::move(source.error()));
  UploadContent content;
  content.value_ = std::move(*source);
  return content;
}

runtime::Task<Result<UploadContent>> UploadContent::local_path(std::string path) {
  // The path is moved into the job, so the blocking task owns its own copy.
  auto job = [path = std::move(path)] { return local_path_blocking(path); };
  Result<UploadContent> content = co_await runtime::run_blocking(std::move(job));
  co_return content;
}

runtime::Task<Result<UploadContent>> UploadContent::refresh_local_path() const {
  const LocalFileSource* source = local();
  // Content that is not a local file is returned unchanged; a local file is reopened, which picks
  // up its current size.
  if (source == nullptr) co_return *this;
  Result<UploadContent> fresh = co_await local_path(source->path);
  co_return fresh;
}

std::uint64_t UploadContent::size() const {
  if (const auto* bytes = std::get_if<http::SharedBytes>(&value_)) return bytes->size();
  if (const LocalFileSource* source = local()) return source->size;
  // The variant has only three kinds, so when neither of the first two matches it holds the remote
  // source.
  return remote()->size;
}

const RemoteUrlSource* UploadContent::remote() const {
  const auto* source = std::get_if<std::shared_ptr<const RemoteUrlSource>>(&value_);
  return source ? source->get() : nullptr;
}

const LocalFileSource* UploadContent::local() const {
  const auto* source = std::get_if<std::shared_ptr<const LocalFileSource>>(&value_);
  return source ? source->get() : nullptr;
}

http::SharedBytes UploadContent::shared_bytes() const {
  const auto* bytes = std::get_if<http::SharedBytes>(&value_);
  return bytes ? *bytes : http::SharedBytes();
}

std::optional<v2::FileMetadata> UploadContent::file_metadata() const {
  const LocalFileSource* source = local();
  if (source == nullptr) return std::nullopt;
  struct stat st {};
  // Stats the file now, not at open, so the mode and time reflect the file's current state.
  if (::stat(source->path.c_str(), &st) != 0) return std::nullopt;
  v2::FileMetadata metadata;
  // 07777 keeps the permission, setuid, setgid and sticky bits; for example, st_mode 0100644 gives
  // 0644.
  metadata.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  // A modification time before the epoch is left out rather than sent as a negative timestamp.
  if (st.st_mtim.tv_sec >= 0) {
    decltype(metadata.updated_at)::value_type at;
    at.seconds = st.st_mtim.tv_sec;
    at.nanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    metadata.updated_at = at;
  }
  return metadata;
}

runtime::Task<Result<http::SharedBytes>> read_chunk(UploadContent content, std::uint64_t offset, std::uint64_t len) {
  if (const LocalFileSource* source = content.local()) {
    // The source is copied into the job and no pool is passed, so each chunk read gets a fresh
    // buffer.
    auto job = [source = *source, offset, len] { return read_local_range_blocking(source, offset, len, nullptr); };
    Result<http::SharedBytes> bytes = co_await runtime::run_blocking(std::move(job));
    co_return bytes;
  }
  if (const RemoteUrlSource* source = content.remote()) {
    Result<http::SharedBytes> bytes = co_await read_remote_range(*source, offset, len);
    co_return bytes;
  }
  // In-memory bytes: a view of the shared buffer.
  const std::uint64_t size = content.size();
  // Saturates instead of wrapping: offset 10 with len = max gives end = max, which fails the range
  // check below.
  const std::uint64_t end =
      len > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                               : offset + len;
  if (end > size) {
    co_return std::unexpected(VolumeClientError::transport("read_chunk out of range: " + std::to_string(offset) +
                                                           "+" + std::to_string(len) + " > " + std::to_string(size)));
  }
  // The slice shares the original buffer, so no bytes are copied.
  co_return content.shared_bytes().slice(offset, len);
}

runtime::Task<Result<std::vector<UploadFile>>> collect_local_files(std::string root) {
  std::vector<UploadFile> out;
  std::vector<std::string> stack{root};
  // LIFO stack: subdirectories found last are visited first, and each directory's files are
  // appended before any of its subdirectories are listed.
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto job = [root, dir = std::move(dir)] { return list_directory(root, dir); };
    Result<DirectoryListing> listing = co_await runtime::run_blocking(std::move(job));
    // Any listing failure ends the whole walk and drops the files gathered so far.
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    for (auto& d : listing->directories) stack.push_back(std::move(d));
    for (auto& f : listing->files) out.push_back(std::move(f));
  }
  co_return out;
}

}  // namespace orvik::volume
