/*
 * Checks the runtime's asynchronous Semaphore and AsyncMutex on a two-worker Runtime, and RwLocked
 * against a plain thread. Worker tasks report what they saw through counters, gauges and order
 * vectors owned by the test body, and each test waits on every JoinHandle before asserting.
 * Polling sem.waiting() makes the order in which tasks queue deterministic, so the FIFO and
 * cancellation tests do not depend on scheduling speed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/rw_locked.h"
#include "runtime/semaphore.h"
#include "runtime/time.h"

namespace orvik::runtime {
namespace {

using namespace std::chrono_literals;

// Counts holders inside at once and the highest count seen. A failed compare_exchange_weak reloads
// m, so the loop ends once max is at least v; a concurrent enter can therefore never lower max.
struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  void enter() {
    int v = ++now;
    int m = max.load();
    while (v > m && !max.compare_exchange_weak(m, v)) {
    }
  }
  void leave() { --now; }
};

// The permit stays held until the coroutine ends, and the 3 ms sleep keeps holders overlapping
// long enough for the gauge to reach the permit limit.
Task<void> hold_permit(Semaphore sem, Gauge* gauge) {
  auto permit = co_await sem.acquire();
  gauge->enter();
  co_await sleep_for(3ms);
  gauge->leave();
}

TEST(SemaphoreTest, LimitsConcurrentHolders) {
  Runtime rt(2);
  Semaphore sem(3);
  Gauge gauge;
  std::vector<JoinHandle<void>> tasks;
  // Twelve tasks against three permits force some tasks to queue while others hold.
  for (int i = 0; i < 12; ++i) tasks.push_back(rt.spawn(hold_permit(sem, &gauge)));
  for (auto& t : tasks) ASSERT_TRUE(t.wait().has_value());
  // Exactly 3 shows both that the limit held and that it was actually reached.
  EXPECT_EQ(gauge.max.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

Task<void> record_turn(Semaphore sem, std::mutex* mu, std::vector<int>* order, int who) {
  auto permit = co_await sem.acquire();
  std::lock_guard lock(*mu);
  order->push_back(who);
}

TEST(SemaphoreTest, ServesWaitersInArrivalOrder) {
  Runtime rt(2);
  Semaphore sem(1);
  // Taking the only permit synchronously forces every spawned task to queue behind it.
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());

  std::mutex mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(rt.spawn(record_turn(sem, &mu, &order, i)));
    // Queued before the next arrives, however slowly the workers run.
    while (sem.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Each record_turn drops its permit when its frame ends, which passes the permit on to the next
  // queued task.
  held->release();
  for (auto& t : tasks) ASSERT_TRUE(t.wait().has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, CancelledWaiterLeavesQueueWithoutTakingAPermit) {
  Runtime rt(2);
  Semaphore sem(1);
  auto held = sem.try_acquire();
  std::mutex mu;
  std::vector<int> order;
  JoinHandle<void> cancelled = rt.spawn(record_turn(sem, &mu, &order, 1));
  while (sem.waiting() != 1) std::this_thread::sleep_for(1ms);
  JoinHandle<void> second = rt.spawn(record_turn(sem, &mu, &order, 2));
  while (sem.waiting() != 2) std::this_thread::sleep_for(1ms);
  // The aborted task is at the head of the queue, so the test checks that its removal lets the
  // younger waiter through.
  cancelled.abort();
  auto r = cancelled.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskFailure::Kind::kCancelled);
  EXPECT_EQ(sem.waiting(), 1u);
  held.reset();  // hands the permit to the remaining waiter
  ASSERT_TRUE(second.wait().has_value());
  // Only 2 is recorded: the aborted task never reached push_back.
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, ZeroPermitsMeansOne) {
  Semaphore sem(0);
  EXPECT_EQ(sem.available(), 1u);
}

// The read of the counter and its write are split by a suspension, so any overlap between holders
// would lose an increment or set overlaps.
Task<void> critical_section(AsyncMutex mutex, int* counter, std::atomic<bool>* inside,
                            std::atomic<int>* overlaps) {
  for (int i = 0; i < 20; ++i) {
    auto guard = co_await mutex.lock();
    if (inside->exchange(true)) ++*overlaps;
    int v = *counter;
    co_await sleep_for(0ms);  // yield while holding the lock
    *counter = v + 1;
    inside->store(false);
  }
}

TEST(AsyncMutexTest, ExcludesAcrossWorkers) {
  Runtime rt(2);
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn(critical_section(mutex, &counter, &inside, &overlaps)));
  for (auto& t : tasks) ASSERT_TRUE(t.wait().has_value());
  // 4 tasks times 20 rounds each gives 80.
  EXPECT_EQ(counter, 80);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(RwLockedTest, ReadersSeeWholeValues) {
  RwLocked<std::string> token(std::string("Bearer a"));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string v = token.read();
      // Any value other than the two that are written counts as a torn read.
      if (v != "Bearer a" && v != std::string("Bearer ") + std::string(64, 'b')) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Odd i writes the 8-character value and even i writes the 71-character one.
    token.write(i % 2 ? std::string("Bearer a") : std::string("Bearer ") + std::string(64, 'b'));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The last write (i = 1999) put the short value back.
  EXPECT_EQ(token.with_read([](const std::string& v) { return v.size(); }), 8u);
}

}  // namespace
}  // namespace orvik::runtime
