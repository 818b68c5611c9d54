#include "runtime/wait_queue.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <utility>

namespace orvik::runtime::detail {

namespace asio = boost::asio;

Task<void> WaitQueue::wait(std::function<bool()> ready) {
  auto self = shared_from_this();
  auto init = [self](auto handler, std::function<bool()> r) {
    Executor ex = asio::get_associated_executor(handler);
    self->start_wait(Handler(std::move(handler)), std::move(ex), std::move(r));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&,
                                void(boost::system::error_code)>(
      init, asio::use_awaitable_t<Executor>(), std::move(ready));
}

Task<void> WaitQueue::wait_shielded(std::function<bool()> ready) {
  auto self = shared_from_this();
  auto init = [self](auto handler, std::function<bool()> r) {
    Executor ex = asio::get_associated_executor(handler);
    self->start_wait(Handler(std::move(handler)), std::move(ex), std::move(r));
  };
  // An unconnected slot: no cancellation handler is installed, so an
  // emission into the awaiting task cannot end this wait.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                            asio::use_awaitable_t<Executor>());
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      init, token, std::move(ready));
}

void WaitQueue::start_wait(Handler handler, Executor executor, std::function<bool()> ready) {
  std::unique_lock lock(mu);
  if (waiters_.empty() && ready()) {
    lock.unlock();
    complete(Waiter{0, {}, std::move(handler), std::move(executor)}, {});
    return;
  }
  const std::uint64_t id = next_id_++;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    // The slot is only emitted on the waiter's own executor, so this runs
    // there; the weak pointer keeps a stale handler harmless.
    std::weak_ptr<WaitQueue> weak = shared_from_this();
    slot.assign([weak, id](asio::cancellation_type) {
      if (auto q = weak.lock()) q->cancel_waiter(id);
    });
  }
  waiters_.push_back(Waiter{id, std::move(ready), std::move(handler), std::move(executor)});
}

void WaitQueue::cancel_waiter(std::uint64_t id) {
  std::optional<Waiter> removed;
  {
    std::lock_guard lock(mu);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        removed.emplace(std::move(*it));
        waiters_.erase(it);
        break;
      }
    }
    // The removed waiter may have been blocking younger ones.
    if (removed) wake_locked();
  }
  if (removed) complete(std::move(*removed), asio::error::operation_aborted);
}

void WaitQueue::wake_locked() {
  while (!waiters_.empty() && waiters_.front().ready()) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    // Posting (not invoking) keeps the waker's lock out of the waiter's code.
    complete(std::move(waiter), {});
  }
}

void WaitQueue::complete(Waiter waiter, boost::system::error_code ec) {
  asio::post(waiter.executor,
             [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace orvik::runtime::detail
