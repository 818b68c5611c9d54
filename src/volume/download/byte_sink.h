#ifndef ORVIK_VOLUME_DOWNLOAD_BYTE_SINK_H_
#define ORVIK_VOLUME_DOWNLOAD_BYTE_SINK_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "runtime/task.h"
#include "volume/error.h"

// Where downloaded content goes: bytes written at their offsets, in any
// order, by several chunk fetches at once.
namespace orvik::volume {

/// The destination of one file's content.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes `bytes` at `offset`. Safe to call from several tasks at once.
  [[nodiscard]] virtual runtime::Task<Result<void>> write_at(std::uint64_t offset, http::SharedBytes bytes) = 0;
  /// Writes `bytes` at `offset` on the calling thread, without waiting on
  /// the runtime: for a body landing in place as it arrives. Safe to call
  /// from several threads at once.
  [[nodiscard]] virtual Result<void> write_now(std::uint64_t offset, std::string_view bytes) = 0;
};

/// A growable in-memory buffer: a write past the end first extends it with
/// zero bytes.
class MemorySink final : public ByteSink {
 public:
  [[nodiscard]] runtime::Task<Result<void>> write_at(std::uint64_t offset, http::SharedBytes bytes) override;
  [[nodiscard]] Result<void> write_now(std::uint64_t offset, std::string_view bytes) override;

  /// The buffer cut or extended with zero bytes to exactly `size`; the sink
  /// is empty afterwards.
  [[nodiscard]] Result<std::string> take(std::uint64_t size);

 private:
  // Each write copies under the lock and waits on nothing else while holding it.
  std::mutex mutex_;
  std::string buffer_;
};

/// An open local file; every write is a positional write (`write_at` on the blocking
/// pool), so writes of different chunks need no shared file position.
class FileSink final : public ByteSink {
 public:
  /// Creates `path`, which must not exist yet (so a planted link is never
  /// followed), with permission bits 0o666 before the umask.
  [[nodiscard]] static Result<std::shared_ptr<FileSink>> create_new(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  [[nodiscard]] runtime::Task<Result<void>> write_at(std::uint64_t offset, http::SharedBytes bytes) override;
  [[nodiscard]] Result<void> write_now(std::uint64_t offset, std::string_view bytes) override;

  /// Sets the file's length to `size` (cutting or extending with zeros).
  [[nodiscard]] Result<void> resize(std::uint64_t size);
  /// The file's current length.
  [[nodiscard]] Result<std::uint64_t> length() const;
  /// Closes the descriptor; later writes fail.
  [[nodiscard]] Result<void> close();

 private:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_DOWNLOAD_BYTE_SINK_H_
