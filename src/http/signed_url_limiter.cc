/*
 * Runs the limiter's wait in a free coroutine given the semaphore and closed flag as its own
 * parameters, so the wait holds them itself.
 */
#include "http/signed_url_limiter.h"

#include <utility>

namespace orvik::http {
namespace {

runtime::Task<std::optional<runtime::Semaphore::Permit>> acquire_open(runtime::Semaphore permits,
                                                                     std::shared_ptr<std::atomic<bool>> closed) {
  if (closed->load(std::memory_order_acquire)) co_return std::nullopt;
  runtime::Semaphore::Permit permit = co_await permits.acquire();
  // Checked again after the wait, so a close that lands while queued still yields nothing.
  if (closed->load(std::memory_order_acquire)) co_return std::nullopt;  // the permit goes back at once
  co_return std::optional<runtime::Semaphore::Permit>(std::move(permit));
}

}  // namespace

runtime::Task<std::optional<runtime::Semaphore::Permit>> SignedUrlLimiter::acquire() const {
  return acquire_open(permits_, closed_);
}

}  // namespace orvik::http
