// The thread budget and the row-splitting loop.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/testutil.h"
#include "core/parallel.h"

namespace {

using TBudgetGuard = qbtest::TScopedThreadBudget;  // restores the budget a test changed

TEST(Parallel, EveryIndexOnceForAnyBudgetAndGrain) {
  TBudgetGuard guard;
  for (int budget : {1, 2, 7}) {
    SetThreadBudget(budget);
    ASSERT_EQ(ThreadBudget(), budget);
    for (auto [begin, end, grain] : std::vector<std::array<int, 3>>{
             {0, 1, 1}, {0, 1000, 1}, {5, 1005, 7}, {-3, 97, 64}, {0, 4000, 100}, {10, 10, 4}}) {
      // One counter per index, shifted by begin so that {-3, 97, 64} starts at slot 0. The empty
      // range {10, 10, 4} gets no counters and need not cause a call.
      std::vector<std::atomic<int>> hits(size_t(end - begin > 0 ? end - begin : 0));
      std::atomic<int> calls{0}, tooLong{0};
      ParallelFor(begin, end, grain, [&](int y0, int y1) {
        calls.fetch_add(1);
        // At budget 1 a single call may take the whole range, so the grain is a limit only for
        // larger budgets: {5, 1005, 7} must then give at most 7 rows a call.
        if (budget > 1 && y1 - y0 > grain) tooLong.fetch_add(1);
        for (int y = y0; y < y1; ++y) hits[size_t(y - begin)].fetch_add(1);
      });
      for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << budget << " " << i;
      EXPECT_EQ(tooLong.load(), 0);
      if (end > begin) {
        EXPECT_GE(calls.load(), 1);
      }
    }
  }
}

TEST(Parallel, ABudgetOfOneStaysOnTheCallingThread) {
  TBudgetGuard guard;
  SetThreadBudget(1);
  const std::thread::id me = std::this_thread::get_id();
  bool elsewhere = false;
  ParallelFor(0, 10000, 1,
              [&](int, int) { elsewhere = elsewhere || std::this_thread::get_id() != me; });
  EXPECT_FALSE(elsewhere);
}

TEST(Parallel, SeveralThreadsWorkAtOnceWithinTheBudget) {
  if (AvailableCpuCount() < 2) GTEST_SKIP() << "one CPU";
  TBudgetGuard guard;
  SetThreadBudget(2);
  std::mutex lock;
  std::condition_variable arrived;
  std::set<std::thread::id> seen;
  std::atomic<int> inside{0}, most{0};
  // Each range waits (up to a generous deadline, not a measured time) until
  // a second thread has entered one: that happens only if two threads work
  // at once, however loaded the machine is.
  ParallelFor(0, 64, 1, [&](int, int) {
    const int now = inside.fetch_add(1) + 1;
    // Raises the maximum without a lock: a failed exchange reloads m, so the loop ends when now is
    // stored or another thread has already stored as much.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    {
      std::unique_lock<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
      arrived.notify_all();
      // The wait releases the mutex, which lets a second thread enter and be recorded. The set
      // never shrinks, so once it holds two ids later ranges pass without waiting.
      arrived.wait_for(hold, std::chrono::seconds(30), [&] { return seen.size() >= 2; });
    }
    inside.fetch_sub(1);
  });
  EXPECT_GE(seen.size(), 2u);
  EXPECT_LE(most.load(), 2);
}

TEST(Parallel, ProgressOnlyOnTheCallingThreadRisingToTheTotal) {
  TBudgetGuard guard;
  for (int budget : {1, 4}) {
    SetThreadBudget(budget);
    const std::thread::id me = std::this_thread::get_id();
    std::vector<int> reports;
    bool wrongThread = false;
    ParallelFor(
        100, 1100, 10, [](int, int) {},
        [&](int aDone) {
          wrongThread = wrongThread || std::this_thread::get_id() != me;
          reports.push_back(aDone);
        });
    EXPECT_FALSE(wrongThread);
    ASSERT_FALSE(reports.empty());
    // Progress counts finished indices, not positions: 100 to 1100 ends at 1000. Equal neighbours
    // are accepted below, a falling value is not.
    EXPECT_EQ(reports.back(), 1000);
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
  }
}

TEST(Parallel, NestedLoopsCoverEverything) {
  TBudgetGuard guard;
  SetThreadBudget(3);
  std::atomic<long> sum{0};
  ParallelFor(0, 20, 1, [&](int a0, int a1) {
    for (int a = a0; a < a1; ++a)
      ParallelFor(0, 50, 3, [&](int b0, int b1) {
        // Since b stays below 50, a * 100 + b differs for each pair. The 1000 pairs add up to
        // 974500, and a pair run twice shifts the sum by its own value.
        for (int b = b0; b < b1; ++b) sum.fetch_add(a * 100 + b);
      });
  });
  long want = 0;
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 50; ++b) want += a * 100 + b;
  EXPECT_EQ(sum.load(), want);
}

TEST(Parallel, AvailableCpusFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int n = AvailableCpuCount();
  EXPECT_GE(n, 1);
  // An upper bound, not an equality: the count may be lower than the mask allows.
  EXPECT_LE(n, CPU_COUNT(&set));
  // Out-of-range budgets mean the default.
  TBudgetGuard guard;
  SetThreadBudget(0);
  EXPECT_GE(ThreadBudget(), 1);
}

// The threads runs of ctest set QUENBRILL_THREADS: the default budget must
// follow it, or those runs would test one budget only.
TEST(Parallel, TheDefaultBudgetFollowsTheEnvironment) {
  TBudgetGuard guard;
  SetThreadBudget(0);
  const char* e = std::getenv("QUENBRILL_THREADS");
  // An empty variable counts as unset, so both cases fall back to the CPU count.
  EXPECT_EQ(ThreadBudget(), e != nullptr && *e != '\0' ? std::atoi(e) : AvailableCpuCount());
}

TEST(Parallel, RowGrainKeepsSmallPicturesWhole) {
  EXPECT_EQ(RowGrain(0), 4096);
  // The values fit 65536 divided by the row size, rounded down and held between 1 and 4096: 65536
  // / 18000 gives 3, and 65536 / 3 = 21845 is cut to 4096.
  EXPECT_EQ(RowGrain(3 * 6000), 3);
  EXPECT_EQ(RowGrain(size_t(1) << 20), 1);
  EXPECT_EQ(RowGrain(3), 4096);
}

}  // namespace
