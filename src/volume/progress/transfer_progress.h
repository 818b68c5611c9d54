#ifndef ORVIK_VOLUME_PROGRESS_TRANSFER_PROGRESS_H_
#define ORVIK_VOLUME_PROGRESS_TRANSFER_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace orvik::volume {

/// What a transfer is doing, for progress displays.
enum class TransferKind : std::uint8_t { kNone = 0, kUpload = 1, kDownload = 2 };

[[nodiscard]] constexpr std::string_view transfer_kind_name(TransferKind kind) {
  switch (kind) {
    case TransferKind::kUpload: return "upload";
    case TransferKind::kDownload: return "download";
    case TransferKind::kNone: break;
  }
  return "none";
}

/// Counters of a client's transfers, shared by every copy of the client and
/// bumped by the engines where the work happens. Readers load each counter
/// on its own (relaxed): a snapshot costs a few loads and waits for no
/// transfer. Transfers running at the same time add to the same counters;
/// the first one to start after all have ended starts them from zero, so
/// they then describe the transfers in flight, or the last one finished.
struct TransferProgress {
  std::atomic<std::uint64_t> files_planned{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes_planned{0};
  std::atomic<std::uint64_t> bytes_hashed{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_skipped{0};
  std::atomic<std::uint64_t> objects_put{0};
  std::atomic<std::uint64_t> objects_skipped{0};
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> throttle_waits{0};
  std::atomic<std::uint32_t> in_flight{0};
  std::atomic<TransferKind> kind{TransferKind::kNone};
  /// Wall-clock start of the current run, milliseconds since the epoch.
  std::atomic<std::uint64_t> started_at_ms{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  /// Marks a transfer of `kind` as started.
  void begin(TransferKind what) {
    if (in_flight.fetch_add(1, std::memory_order_acq_rel) == 0) {
      for (std::atomic<std::uint64_t>* c : {&files_planned, &files_done, &bytes_planned, &bytes_hashed, &bytes_sent,
                                            &bytes_skipped, &objects_put, &objects_skipped, &retries,
                                            &throttle_waits}) {
        c->store(0, std::memory_order_relaxed);
      }
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      started_at_ms.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
                          std::memory_order_relaxed);
    }
    kind.store(what, std::memory_order_relaxed);
  }
  /// Marks a transfer begun with `begin` as ended.
  void end() { in_flight.fetch_sub(1, std::memory_order_acq_rel); }
};

/// Holds one `begin`..`end` span for the life of an operation.
class TransferScope {
 public:
  TransferScope(std::shared_ptr<TransferProgress> progress, TransferKind kind) : progress_(std::move(progress)) {
    if (progress_) progress_->begin(kind);
  }
  TransferScope(TransferScope&& other) noexcept : progress_(std::move(other.progress_)) {}
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;
  TransferScope& operator=(TransferScope&&) = delete;
  ~TransferScope() {
    if (progress_) progress_->end();
  }

 private:
  std::shared_ptr<TransferProgress> progress_;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_PROGRESS_TRANSFER_PROGRESS_H_
