// How a parked operation wakes its task: posted from anywhere, or, inside a
// connection's CompletionBatch, resumed on the reading thread once the batch
// runs.
#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "grpc/transport.h"
#include "runtime/runtime.h"

namespace orvik::grpc::detail {
namespace {

using namespace std::chrono_literals;

/// Where a parked task's waiter is published, and what the task saw once woken.
struct Parked {
  std::mutex mu;
  std::shared_ptr<Waiter<int>> waiter;
  std::atomic<bool> resumed{false};
  std::thread::id resumed_on;

  std::shared_ptr<Waiter<int>> wait_published() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (waiter) return waiter;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

runtime::Task<int> park(std::shared_ptr<Parked> parked) {
  auto init = [parked](auto handler) {
    auto waiter = std::make_shared<Waiter<int>>(std::move(handler), [] {});
    std::lock_guard lock(parked->mu);
    parked->waiter = std::move(waiter);
  };
  const int value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<runtime::Executor>&,
                                                         void(int)>(init,
                                                                    boost::asio::use_awaitable_t<runtime::Executor>());
  parked->resumed_on = std::this_thread::get_id();
  parked->resumed = true;
  co_return value;
}

/// Runs `f` on one of `rt`'s workers and waits for it.
template <class F>
void on_worker(runtime::Runtime& rt, F f) {
  std::promise<void> done;
  boost::asio::post(rt.executor(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(WaiterTest, BatchResumesTheTaskOnTheRunningThreadOnlyWhenRun) {
  runtime::Runtime rt(2);
  auto parked = std::make_shared<Parked>();
  auto task = rt.spawn(park(parked));
  auto waiter = parked->wait_published();

  bool resumed_before_run = true;
  bool resumed_by_run = false;
  std::thread::id worker;
  on_worker(rt, [&] {
    worker = std::this_thread::get_id();
    CompletionBatch batch;
    waiter->complete(7);
    waiter->complete(8);  // a second completion is ignored
    std::this_thread::sleep_for(20ms);  // another worker would have run a posted completion by now
    resumed_before_run = parked->resumed.load();
    batch.run();
    resumed_by_run = parked->resumed.load();
  });
  EXPECT_FALSE(resumed_before_run);
  EXPECT_TRUE(resumed_by_run);
  EXPECT_EQ(parked->resumed_on, worker);
  auto value = task.wait();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
}

// What a resumed task completes in turn is posted, and a batch left without
// run() still wakes its tasks when it goes away: no completion is lost.
TEST(WaiterTest, NothingIsLostInsideOrAfterABatch) {
  runtime::Runtime rt(2);
  auto first = std::make_shared<Parked>();
  auto second = std::make_shared<Parked>();
  auto chained = [](std::shared_ptr<Parked> mine, std::shared_ptr<Parked> next) -> runtime::Task<int> {
    const int value = co_await park(mine);
    next->wait_published()->complete(value + 1);
    co_return value;
  };
  auto a = rt.spawn(chained(first, second));
  auto b = rt.spawn(park(second));
  auto waiter = first->wait_published();
  second->wait_published();

  on_worker(rt, [&] {
    CompletionBatch batch;
    waiter->complete(1);
  });
  auto b_value = b.wait();
  ASSERT_TRUE(b_value.has_value());
  EXPECT_EQ(*b_value, 2);
  EXPECT_EQ(a.wait().value(), 1);
  EXPECT_EQ(CompletionBatch::current(), nullptr);
}

}  // namespace
}  // namespace orvik::grpc::detail
