/*
 * Implements the timer sleeps on the awaiting task's executor, with sleep_for delegating to
 * sleep_until.
 */
#include "runtime/time.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::runtime {

namespace asio = boost::asio;

Task<bool> sleep_until(SteadyClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable_t<Executor>()));
  // as_tuple turns an aborted wait into an error code rather than a throw, so a cancelled sleep
  // returns false.
  co_return !ec;
}

Task<bool> sleep_for(SteadyClock::duration duration) {
  co_return co_await sleep_until(SteadyClock::now() + duration);
}

}  // namespace orvik::runtime
