/*
 * Implements the counting semaphore on top of the wait queue: State keeps the permit count under
 * the queue's own mutex. acquire() queues a predicate that claims a permit, try_acquire() claims
 * one directly, and Permit::release() returns it and wakes waiters.
 */
#include "runtime/semaphore.h"

#include <algorithm>
#include <utility>

namespace orvik::runtime {

class Semaphore::State : public detail::WaitQueue {
 public:
  explicit State(std::size_t permits) : permits_(permits) {}
  std::size_t permits_;  // guarded by mu
};

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<State>(std::max<std::size_t>(permits, 1))) {}

Task<Semaphore::Permit> Semaphore::acquire() const {
  // The local copy keeps the state alive across the suspension, even if the Semaphore is destroyed
  // meanwhile.
  auto state = state_;
  // Runs under the queue's lock, in FIFO order: taking the permit here means
  // a woken waiter cannot lose it to a newcomer.
  auto take = [raw = state.get()] {
    if (raw->permits_ == 0) return false;
    --raw->permits_;
    return true;
  };
  co_await state->wait(std::move(take));
  co_return Permit(state);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mu);
  // Refuses while anyone is queued, even with free permits, so it cannot overtake FIFO waiters.
  if (state_->permits_ == 0 || !state_->empty_locked()) return std::nullopt;
  --state_->permits_;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->size_locked();
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  if (!state_) return;
  // A Permit is only built from a Semaphore's State, so this cast reaches the permit count.
  auto* state = static_cast<Semaphore::State*>(state_.get());
  {
    std::lock_guard lock(state->mu);
    ++state->permits_;
    state->wake_locked();
  }
  // Reset happens after the lock is released, because dropping the last owner may free the State
  // and its mutex.
  state_.reset();
}

}  // namespace orvik::runtime
