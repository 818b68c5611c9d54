#ifndef ORVIK_HTTP_SIGNED_URL_LIMITER_H_
#define ORVIK_HTTP_SIGNED_URL_LIMITER_H_

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <memory>

#include "runtime/task.h"

namespace orvik::http {

/// A counting semaphore for signed-URL requests that can be closed. Built on
/// a channel whose buffer slots are the permits: taking a permit sends into
/// the buffer (waiting while it is full), returning one takes a value out.
class SignedUrlLimiter : public std::enable_shared_from_this<SignedUrlLimiter> {
 public:
  /// A held permit; returns itself when destroyed.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<SignedUrlLimiter> limiter) : limiter_(std::move(limiter)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<SignedUrlLimiter> limiter_;
  };

  /// A limiter of max(1, permits) permits.
  static std::shared_ptr<SignedUrlLimiter> create(std::size_t permits);

  /// Waits for a permit; nothing when the limiter is closed. Cancellation
  /// while waiting unwinds with operation_aborted like any other await.
  [[nodiscard]] runtime::Task<std::unique_ptr<Permit>> acquire();

  /// Fails every waiting and later `acquire`. Permits already held stay valid.
  void close();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit SignedUrlLimiter(std::size_t permits);
  void release();
  Channel channel_;
};

}  // namespace orvik::http

#endif  // ORVIK_HTTP_SIGNED_URL_LIMITER_H_
