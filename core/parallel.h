// One thread budget for the process and the loops that split a picture's
// rows over it. Every kernel that runs in parallel goes through here, so the
// budget (--threads, QUENBRILL_THREADS) governs photos, strips and writers
// alike, and nested loops share one pool without oversubscribing it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

// The CPUs this process may use: its affinity mask, lowered by a cgroup CPU
// quota (cpu.max) when one is set. At least 1.
int AvailableCpuCount();

// The number of threads parallel loops may use at once. Starts as
// QUENBRILL_THREADS when that is a positive number, else AvailableCpuCount().
int ThreadBudget();
// Sets the budget for the whole process (values below 1 mean the default
// above). Call it before starting work, not from inside a parallel loop.
void SetThreadBudget(int aThreads);

namespace qb_parallel_detail {
// Runs aBody(lo, hi) over [aBegin, aEnd) in chunks of about aGrain on the
// shared pool; returns when all are done.
void ForRanges(int aBegin, int aEnd, int aGrain, const std::function<void(int, int)>& aBody);
}  // namespace qb_parallel_detail

// Runs aBody(y0, y1) for half-open ranges that together cover [aBegin,
// aEnd) once, possibly at once on several threads, in no fixed order. When
// the work is split, each range is at most aGrain long (and over half of
// it); a whole no longer than aGrain, or a budget of one, is one call on
// the calling thread. The body must write only what belongs to its own
// range (rows, strips): then the result is the same bytes for any budget.
template <class TBody>
void ParallelFor(int aBegin, int aEnd, int aGrain, TBody&& aBody) {
  if (aEnd <= aBegin) return;
  if (aGrain < 1) aGrain = 1;
  if (aEnd - aBegin <= aGrain || ThreadBudget() <= 1) {
    aBody(aBegin, aEnd);
    return;
  }
  qb_parallel_detail::ForRanges(aBegin, aEnd, aGrain, std::function<void(int, int)>(aBody));
}

// The same with progress: aRowsDone(n) is told how many rows of the whole
// range are finished, only ever on the calling thread (so a callback into a
// window or a progress bar needs no lock), after each of the ranges that
// thread ran and once at the end.
template <class TBody, class TRowsDone>
void ParallelFor(int aBegin, int aEnd, int aGrain, TBody&& aBody, TRowsDone&& aRowsDone) {
  if (aEnd <= aBegin) return;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> done{0};
  ParallelFor(aBegin, aEnd, aGrain, [&](int y0, int y1) {
    aBody(y0, y1);
    const int now = done.fetch_add(y1 - y0, std::memory_order_relaxed) + (y1 - y0);
    if (std::this_thread::get_id() == caller && now < aEnd - aBegin) aRowsDone(now);
  });
  aRowsDone(aEnd - aBegin);
}

// Grain for a loop over rows of aRowBytes each: about 64 KiB of pixels per
// range (at least one row), so small pictures stay on one thread.
inline int RowGrain(size_t aRowBytes) {
  const size_t rows = aRowBytes == 0 ? 4096 : (size_t(64) << 10) / aRowBytes;
  return rows < 1 ? 1 : rows > 4096 ? 4096 : int(rows);
}
