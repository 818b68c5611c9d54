#include "runtime/runtime.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <stdexcept>

namespace orvik::runtime {

namespace asio = boost::asio;

namespace {

thread_local Runtime* tls_runtime = nullptr;
thread_local bool tls_is_worker = false;

// Handlers never throw by design; if one does, keep the thread serving rather
// than losing a worker (the task that threw already recorded its exception).
void run_until_stopped(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

std::string TaskFailure::message() const {
  if (kind == Kind::kCancelled) return "task cancelled";
  if (!exception) return "task failed";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed: unknown exception";
  }
}

namespace detail {

void TaskCore::request_cancel() {
  {
    std::lock_guard lock(mu);
    if (finished_) return;
    cancel_requested_ = true;
  }
  // Emit from the task's own strand: the emission then reaches the task
  // synchronously, and this core (which owns the signal and co_spawn's proxy
  // handler behind it) stays alive until it has. The hop through the plain
  // io_context executor keeps every copy of the strand on runtime threads: a
  // strand released after its io_context is gone would touch freed memory.
  auto self = std::static_pointer_cast<TaskCore>(shared_from_this());
  asio::post(io_, [self] {
    Executor strand;
    {
      std::lock_guard lock(self->mu);
      if (self->finished_) return;
      strand = self->strand_;
    }
    asio::post(strand, [self] {
      std::lock_guard lock(self->cancel_mu_);
      if (self->signal_) self->signal_->emit(asio::cancellation_type::terminal);
    });
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mu);
  return finished_;
}

bool TaskCore::wait_blocking(const std::function<bool()>& should_cancel, std::chrono::milliseconds poll,
                             std::optional<std::chrono::milliseconds> unwind_limit) {
  std::unique_lock lock(mu);
  bool cancelled = false;
  while (!finished_) {
    if (should_cancel && !cancelled) {
      cv_.wait_for(lock, poll);
      if (finished_) break;
      // should_cancel may take other locks (the interpreter's): never hold ours.
      lock.unlock();
      cancelled = should_cancel();
      if (cancelled) request_cancel();
      lock.lock();
    } else if (cancelled && unwind_limit) {
      return cv_.wait_for(lock, *unwind_limit, [this] { return finished_; });
    } else {
      cv_.wait(lock);
    }
  }
  return true;
}

void TaskCore::finish(std::exception_ptr e) {
  {
    std::lock_guard lock(mu);
    finished_ = true;
    if (e) exception_ = std::move(e);
    // Handles may outlive the Runtime; they must not keep its strand.
    strand_ = Executor();
    wake_locked();
  }
  // After unlocking: a thread woken under the lock would at once block on it
  // again. The caller owns a reference, so the core outlives the call.
  cv_.notify_all();
}

TaskFailure TaskCore::failure_locked() const {
  if (cancel_requested_ && (!exception_ || is_cancellation(exception_))) {
    return TaskFailure{TaskFailure::Kind::kCancelled, exception_};
  }
  return TaskFailure{TaskFailure::Kind::kException, exception_};
}

Task<void> run_job_on(Executor pool, std::function<void()>* job) {
  auto init = [pool](auto handler, std::function<void()>* j) {
    asio::post(pool, [j, handler = std::move(handler)]() mutable {
      (*j)();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    });
  };
  // Not connected to the task's cancellation: the job refers to the
  // awaiting frame and must be waited for.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                            asio::use_awaitable_t<Executor>());
  co_await asio::async_initiate<decltype(token), void()>(init, token, job);
}

}  // namespace detail

Runtime::Runtime(std::size_t worker_threads) : Runtime(RuntimeOptions{worker_threads, 0}) {}

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      ioc_(static_cast<int>(options.worker_threads ? options.worker_threads
                                                   : std::max(1u, std::thread::hardware_concurrency()))) {
  start();
}

void Runtime::start() {
  std::size_t workers = options_.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::size_t blocking = options_.blocking_threads;
  if (blocking == 0) blocking = std::max<std::size_t>(8, 2 * workers);
  work_.emplace(ioc_.get_executor());
  blocking_work_.emplace(blocking_ioc_.get_executor());
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] {
        tls_runtime = this;
        tls_is_worker = true;
        run_until_stopped(ioc_);
        std::lock_guard lock(mu_);
        ++exited_workers_;
        idle_cv_.notify_all();
      });
    }
    for (std::size_t i = 0; i < blocking; ++i) {
      blocking_workers_.emplace_back([this] {
        tls_runtime = this;
        run_until_stopped(blocking_ioc_);
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(RuntimeOptions options) {
  try {
    return std::make_unique<Runtime>(options);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

Runtime* Runtime::current() noexcept { return tls_runtime; }

bool Runtime::on_own_worker() const noexcept { return tls_is_worker && tls_runtime == this; }

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() noexcept {
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    live.assign(live_.begin(), live_.end());
  }
  for (auto& core : live) core->request_cancel();
  live.clear();
  {
    // Tasks unwind on the workers; every tracked task ends before any thread
    // stops, so no frame is destroyed mid-flight.
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return live_.empty(); });
  }
  // Blocking jobs post their completions into ioc_, so drain them first.
  blocking_work_.reset();
  for (auto& t : blocking_workers_) t.join();
  blocking_workers_.clear();
  // Let the workers run out of work by themselves first: a bridge thread
  // (curl, gRPC) may still hold a work-tracking executor for a moment after
  // posting a task's last completion, and the io_context must outlive it.
  // Something that keeps work forever only delays the stop.
  work_.reset();
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait_for(lock, kDrainGrace, [this] { return exited_workers_ == workers_.size(); });
  }
  ioc_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

std::exception_ptr Runtime::on_own_thread_error() {
  return std::make_exception_ptr(
      std::logic_error("block_on called from a thread of the same runtime"));
}

void Runtime::launch(std::shared_ptr<detail::TaskCore> core, Task<void> body) {
  auto strand = asio::make_strand(ioc_);
  core->strand_ = strand;
  core->io_ = ioc_.get_executor();
  bool cancel_now = false;
  {
    std::lock_guard lock(mu_);
    live_.insert(core);
    cancel_now = shutting_down_;
  }
  auto on_done = [this, core](std::exception_ptr e) {
    core->finish(e);
    // co_spawn is still unwinding around this call: destroy its forwarder
    // (and the strand copy in it) later, but on this runtime.
    std::unique_ptr<asio::cancellation_signal> signal;
    {
      std::lock_guard lock(core->cancel_mu_);
      signal = std::move(core->signal_);
    }
    // Deferred, it runs on this worker after the current handler, without
    // waking another thread.
    asio::defer(ioc_, [signal = std::shared_ptr<asio::cancellation_signal>(std::move(signal))] {});
    forget(core);
  };
  {
    // Connecting the slot and emitting into it must not overlap.
    std::lock_guard lock(core->cancel_mu_);
    // No executor is bound to the handler (co_spawn completes it on the
    // strand anyway): co_spawn's cancellation forwarder would otherwise keep
    // a copy of the strand inside the signal, which handles may hold beyond
    // the Runtime's lifetime.
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(core->signal_->slot(), std::move(on_done)));
  }
  if (cancel_now) core->request_cancel();
}

void Runtime::forget(const std::shared_ptr<detail::TaskCore>& core) {
  // Notify under the lock: once the destructor sees an empty set it may
  // destroy *this, so nothing here touches members after unlocking.
  std::lock_guard lock(mu_);
  live_.erase(core);
  if (live_.empty()) idle_cv_.notify_all();
}

}  // namespace orvik::runtime
