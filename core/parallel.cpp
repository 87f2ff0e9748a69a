// The process's thread budget, on one shared oneTBB pool.
#include "core/parallel.h"

#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace {

// cgroup v2 "cpu.max": "max 100000" or "QUOTA PERIOD"; 0 when unlimited or
// unreadable. Also the v1 pair cpu.cfs_quota_us / cpu.cfs_period_us.
int CgroupCpuLimit() {
  long long quota = -1, period = 0;
  {
    std::ifstream f("/sys/fs/cgroup/cpu.max");
    std::string q;
    if (f >> q >> period) quota = q == "max" ? -1 : std::atoll(q.c_str());
  }
  // A cpu.max of "max" leaves quota at -1, so it too falls through to the v1 files; without those
  // the result is 0, no limit.
  if (quota <= 0 || period <= 0) {
    std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (!(fq >> quota) || !(fp >> period)) return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up, so a fractional quota still counts as a whole CPU: 150000 over 100000 gives 249999
  // / 100000 = 2, and 50000 gives 1.
  return int((quota + period - 1) / period);
}

int DefaultBudget() {
  if (const char* e = std::getenv("QUENBRILL_THREADS"); e != nullptr && *e != '\0') {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(e, &end, 10);
    // The whole string must parse: "8" is taken, while "8x", "0" and "5000" get the warning and
    // the CPU count.
    if (errno == 0 && *end == '\0' && n >= 1 && n <= 4096) return int(n);
    std::fprintf(stderr, "QUENBRILL_THREADS=%s is not a positive number of threads; ignored\n", e);
  }
  return AvailableCpuCount();
}

struct TBudget {
  std::mutex lock;
  int threads = 0;
  std::unique_ptr<tbb::global_control> control;
};

TBudget& Budget() {
  static TBudget b;
  return b;
}

// 0 until a budget is applied; lets ThreadBudget() read the value without taking the lock.
std::atomic<int> gThreads{0};

void Apply(int aThreads) {
  TBudget& b = Budget();
  std::lock_guard<std::mutex> hold(b.lock);
  // oneTBB enforces the smallest limit among live controls, so the old one goes before its
  // replacement is made.
  b.control.reset();
  b.control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    size_t(aThreads));
  b.threads = aThreads;
  // Stored last: a thread that loads a nonzero value with acquire also sees the control already
  // installed.
  gThreads.store(aThreads, std::memory_order_release);
}

}  // namespace

int AvailableCpuCount() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  // The mask call fails where the kernel's CPU mask is larger than cpu_set_t;
  // hardware_concurrency() may itself return 0 for unknown.
  if (n <= 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    n = hw == 0 ? 1 : int(hw);
  }
  const int limit = CgroupCpuLimit();
  if (limit > 0 && limit < n) n = limit;
  return n < 1 ? 1 : n;
}

int ThreadBudget() {
  int n = gThreads.load(std::memory_order_acquire);
  if (n == 0) {
    static std::once_flag once;
    std::call_once(once, [] {
      // Looks again because SetThreadBudget may have stored a value since the first load.
      if (gThreads.load(std::memory_order_acquire) == 0) Apply(DefaultBudget());
    });
    n = gThreads.load(std::memory_order_acquire);
  }
  return n;
}

void SetThreadBudget(int aThreads) { Apply(aThreads >= 1 ? aThreads : DefaultBudget()); }

namespace qb_parallel_detail {

void ForRanges(int aBegin, int aEnd, int aGrain, const std::function<void(int, int)>& aBody) {
  // The simple partitioner halves ranges until none exceeds the grain: 100 rows with grain 30
  // become 50s, then four of 25. The grain must be at least 1, which ParallelFor ensures.
  tbb::parallel_for(
      tbb::blocked_range<int>(aBegin, aEnd, size_t(aGrain)),
      [&](const tbb::blocked_range<int>& r) { aBody(r.begin(), r.end()); },
      tbb::simple_partitioner());
}

}  // namespace qb_parallel_detail
