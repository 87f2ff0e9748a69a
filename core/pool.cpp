// Kept pixel blocks (see pool.h).
#include "core/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QB_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_POOL_ASAN 1
#endif
#endif
#ifdef QB_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using TClock = std::chrono::steady_clock;

constexpr size_t kSmallAlignment = 64;
constexpr size_t kHugePageBytes = size_t(2) << 20;
// A kept block serves a request up to this fraction bigger than it needs.
constexpr size_t kFitSlackDivisor = 8;
// How long a block may lie unused before the trimmer frees it.
constexpr auto kIdleTime = std::chrono::milliseconds(1000);
constexpr auto kTrimTick = std::chrono::milliseconds(250);

// Hides a kept block from AddressSanitizer, so that a raster's use of its
// pixels after they were given back is still caught.
void HideKept([[maybe_unused]] uint8_t* aBits, [[maybe_unused]] size_t aBytes) {
#ifdef QB_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(aBits, aBytes);
#endif
}
void ShowKept([[maybe_unused]] uint8_t* aBits, [[maybe_unused]] size_t aBytes) {
#ifdef QB_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(aBits, aBytes);
#endif
}

int EnvInt(const char* aName, int aDefault) {
  const char* v = std::getenv(aName);
  if (!v || !*v) return aDefault;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' ? int(n) : aDefault;
}

uint64_t PhysicalBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t(4) << 30;
}

struct TKept {
  uint8_t* Bits;
  size_t Capacity;
  TClock::time_point Since;
};

class TPool {
 public:
  uint8_t* Acquire(size_t aBytes, size_t& aCapacity) noexcept {
    uint8_t* p = aBytes >= kPoolBlockMinBytes ? AcquireBig(aBytes, aCapacity) : nullptr;
    if (aBytes < kPoolBlockMinBytes) {
      aCapacity = (aBytes + kSmallAlignment - 1) & ~(kSmallAlignment - 1);
      p = static_cast<uint8_t*>(std::aligned_alloc(kSmallAlignment, aCapacity));
    }
    const int poison = fPoison.load(std::memory_order_relaxed);
    if (p && poison >= 0) std::memset(p, poison, aCapacity);
    return p;
  }

  void Release(uint8_t* aBits, size_t aCapacity) noexcept {
    if (!aBits) return;
    if (aCapacity < kPoolBlockMinBytes) {
      std::free(aBits);
      return;
    }
    std::vector<TKept> drop;
    bool keep = false;
    {
      std::lock_guard lock(fMutex);
      fInUse -= aCapacity;
      if (fEnabled && aCapacity <= fKeepLimit) {
        keep = true;
        TakeAged(TClock::now(), drop);
        while (!fKept.empty() && fKeptBytes + aCapacity > fKeepLimit) TakeOldest(drop);
        HideKept(aBits, aCapacity);
        if (!PushKept({aBits, aCapacity, TClock::now()})) {
          ShowKept(aBits, aCapacity);
          keep = false;
        }
      }
      if (keep) StartTrimmer();
    }
    if (!keep) std::free(aBits);
    FreeAll(drop);
  }

  void Trim() noexcept {
    std::vector<TKept> drop;
    {
      std::lock_guard lock(fMutex);
      drop.swap(fKept);
      fKeptBytes = 0;
    }
    FreeAll(drop);
  }

  void SetEnabled(bool aOn) noexcept {
    {
      std::lock_guard lock(fMutex);
      fEnabled = aOn;
    }
    if (!aOn) Trim();
  }
  bool Enabled() noexcept {
    std::lock_guard lock(fMutex);
    return fEnabled;
  }
  void SetPoison(int aByte) noexcept { fPoison.store(aByte < 0 ? -1 : aByte & 0xFF); }

  TPoolStats Stats() noexcept {
    std::lock_guard lock(fMutex);
    TPoolStats s;
    s.KeptBytes = fKeptBytes;
    s.KeptBlocks = fKept.size();
    s.InUseBytes = fInUse;
    s.PeakInUseBytes = fPeak;
    s.Reused = fReused;
    s.Fresh = fFresh;
    return s;
  }

 private:
  uint8_t* AcquireBig(size_t aBytes, size_t& aCapacity) noexcept {
    if (aBytes > SIZE_MAX - kHugePageBytes) return nullptr;
    const size_t need = (aBytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    std::vector<TKept> drop;
    {
      std::lock_guard lock(fMutex);
      // The smallest kept block that fits, the newest of equals.
      size_t best = fKept.size();
      for (size_t i = 0; i < fKept.size(); ++i) {
        const size_t c = fKept[i].Capacity;
        if (c >= need && c - need <= need / kFitSlackDivisor &&
            (best == fKept.size() || c <= fKept[best].Capacity))
          best = i;
      }
      if (best < fKept.size()) {
        const TKept k = fKept[best];
        fKept.erase(fKept.begin() + ptrdiff_t(best));
        fKeptBytes -= k.Capacity;
        fInUse += k.Capacity;
        fPeak = std::max(fPeak, fInUse);
        ++fReused;
        ShowKept(k.Bits, k.Capacity);
        aCapacity = k.Capacity;
        return k.Bits;
      }
      // A miss: let kept blocks go until the new one fits under the peak.
      while (!fKept.empty() && fInUse + fKeptBytes + need > fPeak) TakeOldest(drop);
      fInUse += need;  // reserved now, so that racing misses count each other
      fPeak = std::max(fPeak, fInUse);
      ++fFresh;
    }
    FreeAll(drop);
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(kHugePageBytes, need));
    if (!p) {
      std::lock_guard lock(fMutex);
      fInUse -= need;
      --fFresh;
      return nullptr;
    }
#ifdef MADV_HUGEPAGE
    // Touching a fresh 72 MB block then costs a few hundred page faults
    // instead of some eighteen thousand; a hint, failure is harmless.
    madvise(p, need, MADV_HUGEPAGE);
#endif
    aCapacity = need;
    return p;
  }

  bool PushKept(const TKept& aKept) noexcept {
    try {
      fKept.push_back(aKept);
    } catch (...) {
      return false;
    }
    fKeptBytes += aKept.Capacity;
    return true;
  }
  void TakeOldest(std::vector<TKept>& aDrop) noexcept {
    const auto oldest =
        std::min_element(fKept.begin(), fKept.end(),
                         [](const TKept& a, const TKept& b) { return a.Since < b.Since; });
    Take(size_t(oldest - fKept.begin()), aDrop);
  }
  void TakeAged(TClock::time_point aNow, std::vector<TKept>& aDrop) noexcept {
    for (size_t i = fKept.size(); i-- > 0;)
      if (aNow - fKept[i].Since >= kIdleTime) Take(i, aDrop);
  }
  // Moves kept block aIndex to aDrop (freed outside the lock); when aDrop
  // cannot grow it is freed here.
  void Take(size_t aIndex, std::vector<TKept>& aDrop) noexcept {
    const TKept k = fKept[aIndex];
    fKept.erase(fKept.begin() + ptrdiff_t(aIndex));
    fKeptBytes -= k.Capacity;
    ShowKept(k.Bits, k.Capacity);
    try {
      aDrop.push_back(k);
    } catch (...) {
      std::free(k.Bits);
    }
  }
  static void FreeAll(std::vector<TKept>& aDrop) noexcept {
    for (const TKept& k : aDrop) std::free(k.Bits);
    aDrop.clear();
  }

  // Called with fMutex held. The trimmer runs while blocks are kept.
  void StartTrimmer() noexcept {
    if (fTrimmer) return;
    try {
      std::thread([this] { TrimLoop(); }).detach();
      fTrimmer = true;
    } catch (const std::system_error&) {
      // No thread: aged blocks still go at the next release.
    }
  }
  void TrimLoop() noexcept {
    std::unique_lock lock(fMutex);
    while (!fKept.empty()) {
      fWake.wait_for(lock, kTrimTick);
      std::vector<TKept> drop;
      TakeAged(TClock::now(), drop);
      if (drop.empty()) continue;
      lock.unlock();
      FreeAll(drop);
      lock.lock();
    }
    fTrimmer = false;
  }

  std::mutex fMutex;
  std::condition_variable fWake;
  std::vector<TKept> fKept;  // oldest first, mostly
  uint64_t fKeptBytes = 0, fInUse = 0, fPeak = 0, fReused = 0, fFresh = 0;
  const uint64_t fKeepLimit = PhysicalBytes() / 4;
  bool fEnabled = EnvInt("QUENBRILL_RASTER_POOL", 1) != 0;
  bool fTrimmer = false;
  std::atomic<int> fPoison{EnvInt("QUENBRILL_RASTER_POISON", -1)};
};

// Never destroyed: rasters in static objects give their blocks back during
// exit, and the detached trimmer may still hold it then.
TPool& Pool() {
  static TPool* pool = new TPool;
  return *pool;
}

}  // namespace

uint8_t* PoolAcquire(size_t aBytes, size_t& aCapacity) noexcept {
  return Pool().Acquire(aBytes, aCapacity);
}
void PoolRelease(uint8_t* aBits, size_t aCapacity) noexcept { Pool().Release(aBits, aCapacity); }
void PoolTrim() noexcept { Pool().Trim(); }
void SetPoolEnabled(bool aOn) noexcept { Pool().SetEnabled(aOn); }
bool PoolEnabled() noexcept { return Pool().Enabled(); }
TPoolStats PoolStats() noexcept { return Pool().Stats(); }
void SetPoolPoison(int aByte) noexcept { Pool().SetPoison(aByte); }
