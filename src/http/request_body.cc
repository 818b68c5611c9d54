/*
 * Implements the file-backed body source. open acquires one read-only descriptor. read serves any
 * offset in the range with pread, so no file position carries over between calls and a resend can
 * restart at 0. The destructor closes the descriptor.
 */
#include "http/request_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvik::http {

std::expected<std::shared_ptr<FileRangeSource>, std::string> FileRangeSource::open(const std::string& path,
                                                                                  std::uint64_t offset,
                                                                                  std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  // This uses new rather than make_shared because the constructor is private.
  return std::shared_ptr<FileRangeSource>(new FileRangeSource(fd, path, offset, length));
}

FileRangeSource::~FileRangeSource() { ::close(fd_); }

std::expected<std::size_t, std::string> FileRangeSource::read(std::uint64_t offset, std::span<char> out) {
  // An offset at or past the range end gives 0, which signals the end of the body.
  if (offset >= length_) return 0;
  // At most the bytes left in the range are read. For example, length 100, offset 90 and a 64-byte
  // buffer give want = 10.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length_ - offset));
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(offset_ + offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + path_ + ": " + std::strerror(errno));
    // The file shrank since the body's size was fixed: sending fewer bytes
    // than announced would corrupt the request.
    if (n == 0) return std::unexpected("cannot read " + path_ + ": the file is shorter than expected");
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace orvik::http
