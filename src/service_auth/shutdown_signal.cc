#include "service_auth/shutdown_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>
#include <vector>

namespace orvik::service_auth {

namespace asio = boost::asio;

void ShutdownSignal::raise() {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    for (auto& [id, timer] : timers_) timers.push_back(timer);
  }
  // A timer is not thread-safe: cancel it on the executor (the waiting task's
  // strand) it was created on.
  for (auto& timer : timers) {
    auto executor = timer->get_executor();
    auto cancel = [timer = std::move(timer)] { timer->cancel(); };
    asio::post(executor, std::move(cancel));
  }
}

bool ShutdownSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

runtime::Task<bool> ShutdownSignal::wait_for(runtime::SteadyClock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, duration);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (raised_) co_return true;
    id = next_id_++;
    timers_.emplace(id, timer);
  }
  // A cancellation posted by raise() runs on this task's strand, so it cannot
  // slip in between the registration above and the wait below.
  bool interrupted = true;
  try {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable_t<runtime::Executor>()));
    interrupted = static_cast<bool>(ec);
  } catch (const boost::system::system_error&) {
    // The task was cancelled before the wait could start: that is a shutdown too.
  }
  std::lock_guard lock(mu_);
  timers_.erase(id);
  co_return raised_ || interrupted;
}

}  // namespace orvik::service_auth
