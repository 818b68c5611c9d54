/*
 * Implements two download destinations behind ByteSink: MemorySink grows one string under a mutex,
 * and FileSink writes to a descriptor by offset. Both report failures as transport errors instead
 * of throwing. Size limits are checked before any allocation or file offset is formed, so an
 * oversized or overflowing request fails only that write. A MemorySink is finished with take,
 * which fixes its final size. A FileSink is finished with resize and close, and its destructor
 * closes any descriptor that close did not.
 */
#include "volume/download/byte_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "runtime/runtime.h"

namespace orvik::volume {
namespace {

// The message is the action, the path, then the system text, e.g. "cannot write /tmp/f: No space
// left on device".
VolumeClientError io_error(std::string_view what, const std::string& path, int err) {
  return VolumeClientError::transport(std::string(what) + " " + path + ": " + std::strerror(err));
}

// More than the machine's memory can never be held: refused up front, since
// some allocators (sanitizers among them) abort on such a request instead of
// failing it.
std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // When sysconf cannot tell, no memory cap applies.
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Resizes without letting an allocation failure escape: a bogus size in an
// answer must fail the download, not end the process.
Result<void> grow(std::string& buffer, std::uint64_t size) {
  // Computed once, on the first call.
  static const std::uint64_t kMemory = physical_memory();
  if (size > buffer.max_size() || size > kMemory) {
    return std::unexpected(
        VolumeClientError::transport("download buffer cannot hold " + std::to_string(size) + " bytes"));
  }
  try {
    // resize shrinks as well as grows; any new bytes are zero.
    buffer.resize(static_cast<std::size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        VolumeClientError::transport("download buffer cannot hold " + std::to_string(size) + " bytes"));
  } catch (const std::length_error&) {
    return std::unexpected(
        VolumeClientError::transport("download buffer cannot hold " + std::to_string(size) + " bytes"));
  }
  return {};
}

}  // namespace

runtime::Task<Result<void>> MemorySink::write_at(std::uint64_t offset, http::SharedBytes bytes) {
  co_return write_now(offset, bytes.view());
}

Result<void> MemorySink::write_now(std::uint64_t offset, std::string_view bytes) {
  const std::uint64_t len = bytes.size();
  // Checks that offset + len fits a size_t before it is computed or used as an index.
  if (len > std::numeric_limits<std::size_t>::max() - offset) {
    return std::unexpected(VolumeClientError::transport("download chunk end " + std::to_string(offset) + "+" +
                                                        std::to_string(len) + " overflows the machine word"));
  }
  // The lock covers both growing and copying, so concurrent writes never see a buffer in the
  // middle of a resize.
  const std::lock_guard lock(mutex_);
  if (offset + len > buffer_.size()) {
    Result<void> grown = grow(buffer_, offset + len);
    if (!grown) return grown;
  }
  // An empty write still grows the buffer up to its offset, but copies nothing.
  if (len > 0) std::memcpy(buffer_.data() + offset, bytes.data(), len);
  return {};
}

Result<std::string> MemorySink::take(std::uint64_t size) {
  const std::lock_guard lock(mutex_);
  // The sink is emptied before sizing, so on failure the bytes are dropped and the sink stays
  // empty.
  std::string out = std::move(buffer_);
  buffer_.clear();
  Result<void> sized = grow(out, size);
  if (!sized) return std::unexpected(std::move(sized.error()));
  return out;
}

Result<std::shared_ptr<FileSink>> FileSink::create_new(const std::string& path) {
  // O_EXCL makes any existing path an error, whether or not it is a link; O_CLOEXEC keeps the
  // descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("cannot create", path, errno));
  // Built with new because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<FileSink>(new FileSink(fd, path));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

runtime::Task<Result<void>> FileSink::write_at(std::uint64_t offset, http::SharedBytes bytes) {
  // The job holds its own SharedBytes and the this pointer, so the sink must stay alive until the
  // awaited job completes.
  auto job = [this, offset, bytes] { return write_now(offset, bytes.view()); };
  Result<void> written = co_await runtime::run_blocking(std::move(job));
  co_return written;
}

Result<void> FileSink::write_now(std::uint64_t offset, std::string_view bytes) {
  // The offset of the write's end must fit off_t, or the offset passed to pwrite would not be
  // representable.
  if (bytes.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
    return std::unexpected(VolumeClientError::transport("download chunk end " + std::to_string(offset) + "+" +
                                                        std::to_string(bytes.size()) + " overflows the file offset"));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may write less than asked; the loop continues from where it stopped and retries on
    // EINTR.
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error("cannot write", path_, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> FileSink::resize(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(VolumeClientError::transport("file size " + std::to_string(size) + " is too large"));
  }
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(io_error("cannot resize", path_, errno));
  return {};
}

Result<std::uint64_t> FileSink::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(io_error("cannot stat", path_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> FileSink::close() {
  const int fd = fd_;
  // Cleared before closing, so the destructor never closes the descriptor again, even when close
  // fails.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(io_error("cannot close", path_, errno));
  return {};
}

}  // namespace orvik::volume
