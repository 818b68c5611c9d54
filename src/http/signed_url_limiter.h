#ifndef ORVIK_HTTP_SIGNED_URL_LIMITER_H_
#define ORVIK_HTTP_SIGNED_URL_LIMITER_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace orvik::http {

/// Bounds the signed-URL requests in flight: a runtime::Semaphore that can
/// also be closed. Copies share the permits and the closed flag.
class SignedUrlLimiter {
 public:
  /// A limiter of max(1, permits) permits.
  explicit SignedUrlLimiter(std::size_t permits)
      : permits_(permits), closed_(std::make_shared<std::atomic<bool>>(false)) {}

  /// Waits for a permit; nothing when the limiter is closed, before or
  /// while waiting (a waiter learns of the close when its turn comes).
  /// Cancellation while waiting unwinds with operation_aborted.
  [[nodiscard]] runtime::Task<std::optional<runtime::Semaphore::Permit>> acquire() const;

  /// Fails every waiting and later `acquire`. Permits already held stay valid.
  void close() const { closed_->store(true, std::memory_order_release); }

 private:
  runtime::Semaphore permits_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace orvik::http

#endif  // ORVIK_HTTP_SIGNED_URL_LIMITER_H_
