#ifndef ORVIK_HTTP_RESPONSE_SINK_H_
#define ORVIK_HTTP_RESPONSE_SINK_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::http {

/// Where the body of a 2xx answer goes instead of `HttpResponse::body`, as it
/// arrives: a ranged GET of a multi-GiB file lands in place and is hashed on
/// the way, never held whole. Called from the transport's own thread; bodies
/// of other statuses never reach the sink.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  /// A 2xx body begins. Called once per answer, before any `write`, so a sink
  /// reused by a retry starts over.
  virtual void start() = 0;
  /// The next bytes of the body; an error text aborts the transfer and fails
  /// the request (kBodySink).
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

/// Sees every byte a sink writes, in order (a content hash, for instance).
class ByteObserver {
 public:
  virtual ~ByteObserver() = default;
  /// Forget everything seen so far (the body starts over).
  virtual void reset() = 0;
  virtual void update(std::string_view bytes) = 0;
};

/// Writes the body into a local file from `offset` on, at most `max_length`
/// bytes (more is an error), handing each piece to an optional observer.
class FileRangeSink final : public ResponseSink {
 public:
  /// Opens (creating, never truncating) `path` for writing; an error text
  /// ("cannot open {path}: {reason}") otherwise.
  [[nodiscard]] static std::expected<std::shared_ptr<FileRangeSink>, std::string> open(
      const std::string& path, std::uint64_t offset, std::uint64_t max_length,
      std::shared_ptr<ByteObserver> observer = nullptr);
  ~FileRangeSink() override;
  FileRangeSink(const FileRangeSink&) = delete;
  FileRangeSink& operator=(const FileRangeSink&) = delete;

  void start() override;
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes) override;
  /// Bytes written since the last `start`.
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  FileRangeSink(int fd, std::string path, std::uint64_t offset, std::uint64_t max_length,
                std::shared_ptr<ByteObserver> observer)
      : fd_(fd), path_(std::move(path)), offset_(offset), max_length_(max_length), observer_(std::move(observer)) {}
  int fd_;
  std::string path_;
  std::uint64_t offset_;
  std::uint64_t max_length_;
  std::shared_ptr<ByteObserver> observer_;
  std::uint64_t written_ = 0;
};

}  // namespace orvik::http

#endif  // ORVIK_HTTP_RESPONSE_SINK_H_
