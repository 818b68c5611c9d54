#include "http/signed_url_limiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <tuple>

namespace orvik::http {
namespace asio = boost::asio;

SignedUrlLimiter::Permit::~Permit() {
  if (limiter_) limiter_->release();
}

std::shared_ptr<SignedUrlLimiter> SignedUrlLimiter::create(std::size_t permits) {
  return std::shared_ptr<SignedUrlLimiter>(new SignedUrlLimiter(std::max<std::size_t>(permits, 1)));
}

// The channel never runs handlers of its own (releases use try_receive), so
// the system executor is only a formality here.
SignedUrlLimiter::SignedUrlLimiter(std::size_t permits) : channel_(asio::system_executor(), permits) {}

runtime::Task<std::unique_ptr<SignedUrlLimiter::Permit>> SignedUrlLimiter::acquire() {
  auto self = shared_from_this();
  auto token = asio::as_tuple(asio::use_awaitable_t<runtime::Executor>());
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, token);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return nullptr;
  co_return std::make_unique<Permit>(std::move(self));
}

void SignedUrlLimiter::release() {
  // A held permit is a buffered value, so there is always one to take; a
  // waiting sender then moves into the freed slot.
  (void)channel_.try_receive([](boost::system::error_code) {});
}

void SignedUrlLimiter::close() { channel_.close(); }

}  // namespace orvik::http
