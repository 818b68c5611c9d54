/*
 * Writes a response body into a byte range of a local file with pwrite, refusing more than
 * max_length bytes, and reports each written chunk to an optional observer. start rewinds to the
 * range start and resets the observer, so a retried transfer overwrites the earlier attempt. The
 * file is created if missing and never truncated.
 */
#include "http/response_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvik::http {

std::expected<std::shared_ptr<FileRangeSink>, std::string> FileRangeSink::open(
    const std::string& path, std::uint64_t offset, std::uint64_t max_length, std::shared_ptr<ByteObserver> observer) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  return std::shared_ptr<FileRangeSink>(new FileRangeSink(fd, path, offset, max_length, std::move(observer)));
}

FileRangeSink::~FileRangeSink() { ::close(fd_); }

void FileRangeSink::start() {
  written_ = 0;
  if (observer_) observer_->reset();
}

std::expected<void, std::string> FileRangeSink::write(std::string_view bytes) {
  // Subtracting avoids overflowing the sum while written_ stays within max_length_. For example,
  // max 10 with 8 written rejects a 3-byte chunk.
  if (bytes.size() > max_length_ - written_) {
    return std::unexpected("the answer is longer than the " + std::to_string(max_length_) + " bytes expected");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset_ + written_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot write " + path_ + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  // The observer sees a chunk only after all of it is on disk.
  if (observer_) observer_->update(bytes);
  written_ += bytes.size();
  return {};
}

}  // namespace orvik::http
