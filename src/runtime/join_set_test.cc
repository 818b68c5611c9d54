/*
 * Exercises JoinSet on a two-worker Runtime. Tasks with different sleeps must come out of
 * join_next in the order they finish, and a throwing task comes out as a failure. abort_all turns
 * a long sleeper into a cancelled outcome, and dropping the set cancels its tasks. A shared
 * counter, bumped by a frame-local destructor in each task, shows that every spawned frame was
 * unwound.
 */
#include "runtime/join_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace orvik::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> after(std::chrono::milliseconds d, int value, std::shared_ptr<std::atomic<int>> unwound) {
  // Count's destructor runs however the coroutine ends (value, exception or cancellation), so
  // unwound counts each ended frame.
  struct Count {
    std::shared_ptr<std::atomic<int>> n;
    ~Count() { ++*n; }
  } count{unwound};
  co_await sleep_for(d);
  co_await sleep_for(0ms);
  if (value < 0) throw std::runtime_error("negative");
  co_return value;
}

struct Seen {
  std::vector<int> values;
  int cancelled = 0;
  int failed = 0;
};

Task<Seen> collect(std::shared_ptr<std::atomic<int>> unwound, bool abort_slow) {
  JoinSet<int> set;
  // Spawned out of finish order: delays of 1, 5, 20 and 40 ms make the outcomes come out as 1, the
  // failure, 2, then 3.
  set.spawn(after(40ms, 3, unwound));
  set.spawn(after(1ms, 1, unwound));
  set.spawn(after(20ms, 2, unwound));
  set.spawn(after(5ms, -1, unwound));
  if (abort_slow) set.spawn(after(60s, 99, unwound));
  Seen seen;
  while (auto outcome = co_await set.join_next()) {
    if (outcome->has_value()) {
      seen.values.push_back(**outcome);
    } else if (outcome->error().kind == TaskFailure::Kind::kCancelled) {
      ++seen.cancelled;
    } else {
      ++seen.failed;
    }
    // After the third value only the 60 s task is left; aborting it yields a kCancelled outcome,
    // and the next join_next returns nothing.
    if (abort_slow && seen.values.size() == 3) set.abort_all();
  }
  co_return seen;
}

TEST(JoinSetTest, OutcomesInCompletionOrder) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto seen = rt.block_on(collect(unwound, /*abort_slow=*/true));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seen->failed, 1);
  EXPECT_EQ(seen->cancelled, 1);
  // Five tasks were spawned, and each frame unwound, the cancelled one included.
  EXPECT_EQ(unwound->load(), 5);
}

Task<void> spawn_and_leave(std::shared_ptr<std::atomic<int>> unwound) {
  JoinSet<int> set;
  set.spawn(after(60s, 1, unwound));
  set.spawn(after(60s, 2, unwound));
  co_await sleep_for(5ms);
}  // the set is dropped: its tasks are cancelled

TEST(JoinSetTest, DroppingTheSetCancelsItsTasks) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto start = steady_now();
  ASSERT_TRUE(rt.block_on(spawn_and_leave(unwound)).has_value());
  // Cancelled frames unwind on the workers after block_on has returned, so this polls for up to
  // 400 × 5 ms = 2 s.
  for (int i = 0; i < 400 && unwound->load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(unwound->load(), 2);
  // Far below the 60 s sleeps, so the tasks were cancelled rather than run out.
  EXPECT_LT(steady_now() - start, 5s);
}

}  // namespace
}  // namespace orvik::runtime
