#ifndef ORVIK_RUNTIME_SEMAPHORE_H_
#define ORVIK_RUNTIME_SEMAPHORE_H_

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace orvik::runtime {

/// Asynchronous counting semaphore. Waiters are served first come, first
/// served, so a steady stream of acquirers cannot starve an early one.
/// Copies share the same permits (a shared limiter is just a copy).
/// Thread-safe; usable from any task of any runtime.
class Semaphore {
 public:
  /// Holds one permit; gives it back when destroyed or released. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() noexcept;
    [[nodiscard]] bool held() const noexcept { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::WaitQueue> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::WaitQueue> state_;
  };

  /// `permits` is raised to at least 1 (a zero limit would block forever).
  explicit Semaphore(std::size_t permits);

  /// Waits for a permit. Throws operation_aborted if the task is cancelled
  /// while waiting (it then holds nothing and has left the queue).
  Task<Permit> acquire() const;

  /// A permit if one is free and nobody waits, else nothing.
  [[nodiscard]] std::optional<Permit> try_acquire() const;

  /// Permits free right now.
  [[nodiscard]] std::size_t available() const;

  /// Tasks queued for a permit right now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  class State;
  std::shared_ptr<State> state_;
};

/// Asynchronous mutex (FIFO), for critical sections that await. Copies share
/// the same lock.
class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;
  AsyncMutex() : sem_(1) {}
  /// Throws operation_aborted if the task is cancelled while waiting.
  Task<Guard> lock() const { return sem_.acquire(); }
  [[nodiscard]] std::optional<Guard> try_lock() const { return sem_.try_acquire(); }

 private:
  Semaphore sem_;
};

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_SEMAPHORE_H_
