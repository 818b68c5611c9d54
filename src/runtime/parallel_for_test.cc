/*
 * Tests parallel_for on small Runtimes with an Op functor whose per-item delay and failure come
 * from function pointers, and whose Counters record how many operations started, ended and ran at
 * once. The cases cover results in list order under a concurrency limit, empty input and a zero
 * limit, and the earliest failure in list order winning while later work is abandoned. They also
 * cover failure stopping new launches, cancellation of the caller draining its children, void
 * results, and an exception escaping an operation surfacing as a task failure.
 */
#include "runtime/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace orvik::runtime {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::vector<int>, std::string>;

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Atomics, because the operations run on different worker threads.
struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};

// An item's operation: sleeps `delay`, then yields i*i, or fails when told to.
struct Op {
  Counters* c;
  std::chrono::milliseconds (*delay)(int);
  bool (*fails)(int);

  Task<std::expected<int, std::string>> operator()(const int& i) const {
    struct Scope {
      Counters* c;
      // Counts the operation on entry and on exit, whichever way the coroutine ends. The loop
      // raises max_in_flight to v unless another thread already stored a larger value; a failed
      // compare_exchange reloads m and retries.
      explicit Scope(Counters* c) : c(c) {
        ++c->started;
        int v = ++c->in_flight;
        int m = c->max_in_flight.load();
        while (v > m && !c->max_in_flight.compare_exchange_weak(m, v)) {
        }
      }
      ~Scope() {
        --c->in_flight;
        ++c->ended;
      }
    } scope(c);
    co_await sleep_for(delay(i));
    if (fails(i)) co_return std::unexpected("item " + std::to_string(i));
    co_return i * i;
  }
};

bool never(int) { return false; }

Task<Result> run(std::vector<int> items, std::size_t limit, Op op) {
  co_return co_await parallel_for(std::move(items), limit, op);
}

TEST(ParallelForTest, ResultsInInputOrderWithinTheLimit) {
  Runtime rt(2);
  Counters c;
  // Later items finish first.
  Op op{&c, [](int i) { return std::chrono::milliseconds((20 - i) % 7); }, never};
  auto r = rt.block_on(run(iota(20), 4, op));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i * i);
  EXPECT_EQ(**r, want);
  // With 20 items and a limit of 4, the peak must reach exactly 4 and never exceed it.
  EXPECT_EQ(c.max_in_flight.load(), 4);
  EXPECT_EQ(c.started.load(), 20);
}

TEST(ParallelForTest, EmptyAndZeroLimit) {
  Runtime rt(1);
  Counters c;
  Op op{&c, [](int) { return 1ms; }, never};
  auto empty = rt.block_on(run({}, 3, op));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // A limit of 0 is raised to 1: the items run one at a time.
  auto serial = rt.block_on(run(iota(5), 0, op));
  ASSERT_TRUE(serial.has_value() && serial->has_value());
  EXPECT_EQ((*serial)->size(), 5u);
  // The counters are shared by both runs; the empty run started nothing, so the peak comes from
  // the serial run.
  EXPECT_EQ(c.max_in_flight.load(), 1);
}

TEST(ParallelForTest, EarliestFailureWinsAndLaterWorkIsAbandoned) {
  Runtime rt(2);
  Counters c;
  // Item 6 fails at once, item 3 a little later; items 7.. would sleep a minute.
  Op op{&c,
        [](int i) {
          if (i == 6) return 0ms;
          if (i == 3) return 20ms;
          if (i > 6) return std::chrono::milliseconds(60000);
          return 1ms;
        },
        [](int i) { return i == 3 || i == 6; }};
  auto start = steady_now();
  auto r = rt.block_on(run(iota(10), 10, op));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  // Item 6 fails first in time, but item 3 is earlier in list order, so its error is the one
  // returned.
  EXPECT_EQ(r->error(), "item 3");
  // Possible only because items 7–9, sleeping a minute, were cancelled.
  EXPECT_LT(steady_now() - start, 5s);
  // Every started operation has ended by the time parallel_for returns.
  EXPECT_EQ(c.ended.load(), c.started.load());
}

TEST(ParallelForTest, FailureStopsLaunching) {
  Runtime rt(2);
  Counters c;
  Op op{&c, [](int) { return 1ms; }, [](int i) { return i == 1; }};
  auto r = rt.block_on(run(iota(10), 1, op));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), "item 1");
  // With limit 1, item 0 runs, then item 1 fails, and items 2–9 are never started.
  EXPECT_EQ(c.started.load(), 2);
}

TEST(ParallelForTest, CancellingTheCallerDrainsChildren) {
  Runtime rt(2);
  Counters c;
  Op op{&c, [](int) { return std::chrono::milliseconds(60000); }, never};
  auto start = steady_now();
  std::atomic<int> polls{0};
  // The cancel predicate returns true on its second poll, cancelling the caller while the first
  // three operations sleep. parallel_for must abort them and wait for all three before it returns.
  auto r = rt.block_on(run(iota(10), 3, op), [&] { return ++polls > 1; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskFailure::Kind::kCancelled);
  // Limit 3 means only items 0–2 ever start, and all of them must have ended.
  EXPECT_EQ(c.started.load(), 3);
  EXPECT_EQ(c.ended.load(), 3);
  EXPECT_LT(steady_now() - start, 5s);
}

Task<std::expected<void, int>> void_op(const std::string& s, std::atomic<int>* total) {
  co_await sleep_for(1ms);
  *total += static_cast<int>(s.size());
  co_return std::expected<void, int>();
}

Task<std::expected<int, int>> throwing_op(const int& i) {
  co_await sleep_for(1ms);
  if (i == 2) throw std::runtime_error("bug in item 2");
  co_return i;
}

Task<std::expected<void, int>> run_void(std::atomic<int>* total) {
  std::vector<std::string> items{"a", "bb", "ccc"};
  auto fn = [total](const std::string& s) { return void_op(s, total); };
  co_return co_await parallel_for(std::move(items), 2, fn);
}

Task<std::expected<std::vector<int>, int>> run_throwing() {
  auto fn = [](const int& i) { return throwing_op(i); };
  co_return co_await parallel_for(iota(5), 2, fn);
}

TEST(ParallelForTest, VoidResultsAndEscapingExceptions) {
  Runtime rt(2);
  std::atomic<int> total{0};
  auto v = rt.block_on(run_void(&total));
  ASSERT_TRUE(v.has_value() && v->has_value());
  // The string lengths 1 + 2 + 3.
  EXPECT_EQ(total.load(), 6);

  auto t = rt.block_on(run_throwing());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, TaskFailure::Kind::kException);
  // The runtime_error from item 2 is rethrown by parallel_for and reaches block_on as kException,
  // its message prefixed by TaskFailure::message.
  EXPECT_EQ(t.error().message(), "task failed: bug in item 2");
}

}  // namespace
}  // namespace orvik::runtime
