#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/time.h"

namespace orvik::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> add(int a, int b) {
  co_await sleep_for(1ms);
  co_return a + b;
}

Task<std::string> greet(std::string name) {
  int n = co_await add(1, 2);
  co_return name + std::to_string(n);
}

Task<void> throws_after_sleep() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

// Sleeps "forever"; reports whether the sleep ran out or was cut short.
Task<int> long_sleep() {
  const bool elapsed = co_await sleep_for(60s);
  co_return elapsed ? 1 : 2;
}

// Sleeps, then keeps awaiting: the second await throws once cancelled.
Task<int> long_sleep_then_more(std::shared_ptr<std::atomic<bool>> unwound) {
  struct Flag {
    std::shared_ptr<std::atomic<bool>> f;
    ~Flag() { f->store(true); }
  } flag{unwound};
  co_await sleep_for(60s);
  co_await sleep_for(60s);
  co_return 7;
}

TEST(RuntimeTest, BlockOnReturnsValues) {
  Runtime rt(2);
  EXPECT_EQ(rt.worker_threads(), 2u);
  auto sum = rt.block_on(add(2, 3));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, 5);
  auto text = rt.block_on(greet("x"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "x3");
  auto nothing = rt.block_on(sleep_for(1ms));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(*nothing);
}

TEST(RuntimeTest, EscapingExceptionBecomesFailure) {
  Runtime rt(1);
  auto r = rt.block_on(throws_after_sleep());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskFailure::Kind::kException);
  EXPECT_EQ(r.error().message(), "task failed: boom");
  // The runtime keeps working after a task blew up.
  EXPECT_EQ(rt.block_on(add(1, 1)).value(), 2);
}

TEST(RuntimeTest, ShouldCancelInterruptsSleepPromptly) {
  Runtime rt(2);
  // A task that looks at the cut-short sleep finishes with its own value.
  auto start = steady_now();
  std::atomic<int> polls{0};
  auto r = rt.block_on(long_sleep(), [&] { return ++polls >= 2; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2);
  EXPECT_LT(steady_now() - start, 5s);

  // A task that goes on awaiting unwinds; block_on waits for the unwinding.
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto r2 = rt.block_on(long_sleep_then_more(unwound), [] { return true; });
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, TaskFailure::Kind::kCancelled);
  EXPECT_EQ(r2.error().message(), "task cancelled");
  EXPECT_TRUE(unwound->load());
}

TEST(RuntimeTest, DestructionCancelsSleepingTasksAndJoins) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto start = steady_now();
  {
    Runtime rt(2);
    JoinHandle<int> a = rt.spawn(long_sleep_then_more(unwound));
    JoinHandle<int> b = rt.spawn(long_sleep());
    // Let both reach their sleep.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(a.finished());
  }
  EXPECT_TRUE(unwound->load());
  EXPECT_LT(steady_now() - start, 5s);
}

TEST(RuntimeTest, AbortAndScopedTask) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  JoinHandle<int> h = rt.spawn(long_sleep_then_more(unwound));
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskFailure::Kind::kCancelled);
  EXPECT_TRUE(unwound->load());
  h.abort();  // after the end: no-op

  auto unwound2 = std::make_shared<std::atomic<bool>>(false);
  JoinHandle<int> copy;
  {
    ScopedTask<int> scoped(rt.spawn(long_sleep_then_more(unwound2)));
    copy = scoped.handle();
  }
  EXPECT_FALSE(copy.wait().has_value());
  EXPECT_TRUE(unwound2->load());
}

Task<int> join_other(JoinHandle<int> other) {
  auto outcome = co_await other.join();
  co_return outcome.has_value() ? *outcome * 10 : -1;
}

TEST(RuntimeTest, JoinFromAnotherTask) {
  Runtime rt(2);
  JoinHandle<int> inner = rt.spawn(add(2, 2));
  EXPECT_EQ(rt.block_on(join_other(inner)).value(), 40);

  // Cancelling the joiner leaves the joined task running.
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  JoinHandle<int> sleeper = rt.spawn(long_sleep_then_more(unwound));
  auto r = rt.block_on(join_other(sleeper), [] { return true; });
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(sleeper.finished());
  sleeper.abort();
  EXPECT_FALSE(sleeper.wait().has_value());
}

// Blocks its worker thread until `release` opens, deaf to cancellation (as
// foreign code that waits does), then finishes.
Task<int> stuck_in_foreign_code(std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<int>> after) {
  while (!release->load()) std::this_thread::sleep_for(1ms);
  co_await sleep_for(1ms);
  after->fetch_add(1);
  co_return 1;
}

TEST(RuntimeTest, UnwindLimitLeavesAStuckTaskToFinishInTheBackground) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto after = std::make_shared<std::atomic<int>>(0);
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  {
    Runtime rt(2);
    auto task = keeping_alive(std::move(owner), stuck_in_foreign_code(release, after));
    const auto start = steady_now();
    auto r = rt.block_on(std::move(task), [] { return true; }, 50ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskFailure::Kind::kCancelled);
    EXPECT_LT(steady_now() - start, 2s);
    // The task still runs and still owns what it was given.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(after->load(), 0);
    release->store(true);
    // Dropping the runtime waits for it to end.
  }
  EXPECT_EQ(after->load(), 1);
  EXPECT_TRUE(watch.expired());

  // A task that unwinds within the limit is waited for as before.
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto r = rt.block_on(long_sleep_then_more(unwound), [] { return true; }, 5s);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(unwound->load());
}

Task<std::thread::id> blocking_thread_id() {
  auto fn = [] { return std::this_thread::get_id(); };
  co_return co_await run_blocking(std::move(fn));
}

Task<int> blocking_throws() {
  auto fn = []() -> int { throw std::runtime_error("disk on fire"); };
  co_return co_await run_blocking(std::move(fn));
}

Task<bool> blocking_then_worker(Runtime* rt) {
  auto fn = [] { std::this_thread::sleep_for(5ms); };
  co_await rt->run_blocking(std::move(fn));
  // Resumed on a worker, not on the blocking thread.
  co_return Runtime::current() == rt;
}

TEST(RuntimeTest, RunBlockingUsesTheBlockingPool) {
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  EXPECT_EQ(rt.blocking_threads(), 2u);
  auto id = rt.block_on(blocking_thread_id());
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());
  EXPECT_TRUE(rt.block_on(blocking_then_worker(&rt)).value());
  auto r = rt.block_on(blocking_throws());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "task failed: disk on fire");
}

Task<bool> nested_block_on(Runtime* rt) {
  auto inner = rt->block_on(add(1, 1));
  co_return !inner.has_value() && inner.error().kind == TaskFailure::Kind::kException;
}

TEST(RuntimeTest, BlockOnFromOwnWorkerFailsInsteadOfDeadlocking) {
  Runtime rt(1);
  EXPECT_TRUE(rt.block_on(nested_block_on(&rt)).value());
}

TEST(RuntimeTest, CreateReportsThreads) {
  auto rt = Runtime::create(RuntimeOptions{});
  ASSERT_TRUE(rt.has_value());
  EXPECT_GE((*rt)->worker_threads(), 1u);
  EXPECT_GE((*rt)->blocking_threads(), 8u);
}

}  // namespace
}  // namespace orvik::runtime
