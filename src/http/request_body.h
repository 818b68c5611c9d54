#ifndef ORVIK_HTTP_REQUEST_BODY_H_
#define ORVIK_HTTP_REQUEST_BODY_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "http/http_types.h"

namespace orvik::http {

/// A request body produced while it is sent, so that a large body (a chunk
/// of a multi-GiB file) is read straight into the transport's buffers and
/// never held in memory as a whole. The transport calls `read` from its own
/// thread, in increasing offsets, and starts again at 0 when it must resend.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// The exact number of bytes the body has.
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  /// Fills `out` with bytes from `offset` on; the count written (0 only at
  /// the end), or an error text that fails the request (kBodySource).
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::uint64_t offset, std::span<char> out) = 0;
};

/// Bytes [offset, offset + length) of a local file. The file is opened once
/// and read with pread, so copies for several attempts may share it.
class FileRangeSource final : public BodySource {
 public:
  /// Opens `path`; an error text ("cannot open {path}: {reason}") when it
  /// cannot be read. A file shorter than offset + length fails when read.
  [[nodiscard]] static std::expected<std::shared_ptr<FileRangeSource>, std::string> open(const std::string& path,
                                                                                        std::uint64_t offset,
                                                                                        std::uint64_t length);
  ~FileRangeSource() override;
  FileRangeSource(const FileRangeSource&) = delete;
  FileRangeSource& operator=(const FileRangeSource&) = delete;

  [[nodiscard]] std::uint64_t size() const override { return length_; }
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::uint64_t offset, std::span<char> out) override;

 private:
  FileRangeSource(int fd, std::string path, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), path_(std::move(path)), offset_(offset), length_(length) {}
  int fd_;
  std::string path_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

/// What a request sends: nothing, bytes held in memory (shared, sent in
/// place), or a streaming source.
using RequestBody = std::variant<std::monostate, SharedBytes, std::shared_ptr<BodySource>>;

}  // namespace orvik::http

#endif  // ORVIK_HTTP_REQUEST_BODY_H_
