// The one place that decides which vector kernels run.
#include "core/cpu.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Probes the CPU once, reduces the result to one ordered level, and keeps a process-wide active
// level that starts from the environment and can later be replaced by the testing setter. Requests
// from either source pass through Clamp, so the active level never exceeds what the probe found.
struct TMachine {
  TSimdLevel level = TSimdLevel::None;
  bool vbmi = false;
  bool vnni = false;
};

const TMachine& Machine() {
  static const TMachine m = [] {
    TMachine r;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const bool sse = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("ssse3");
    // Each tier requires the one below it, so a single number can describe the machine: with avx2
    // but no bmi2 it stays at Sse.
    const bool avx2 = sse && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    r.level = avx512 ? TSimdLevel::Avx512
              : avx2 ? TSimdLevel::Avx2
              : sse  ? TSimdLevel::Sse
                     : TSimdLevel::None;
    r.vbmi = avx512 && __builtin_cpu_supports("avx512vbmi");
    r.vnni = avx512 && __builtin_cpu_supports("avx512vnni");
#endif
    return r;
  }();
  return m;
}

TSimdLevel Clamp(TSimdLevel aLevel) {
  // Relies on the enumerators ascending with capability; asking for Avx512 on an Avx2 machine
  // yields Avx2.
  return int(aLevel) < int(Machine().level) ? aLevel : Machine().level;
}

TSimdLevel FromEnvironment() {
  TSimdLevel level = Machine().level;
  const char* off = std::getenv("QUENBRILL_NO_SIMD");
  // Any non-empty value except exactly "0" forces None, and QUENBRILL_SIMD is then not consulted.
  if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) return TSimdLevel::None;
  const char* e = std::getenv("QUENBRILL_SIMD");
  if (e != nullptr && *e != '\0') {
    TSimdLevel asked;
    if (ParseSimdLevel(e, asked))
      level = Clamp(asked);
    else
      std::fprintf(stderr, "QUENBRILL_SIMD=%s not understood (none, sse, avx2, avx512); ignored\n",
                   e);
  }
  return level;
}

std::atomic<int>& Active() {
  // Initialised on the first call, so later changes to the environment have no effect.
  static std::atomic<int> level{int(FromEnvironment())};
  return level;
}

}  // namespace

TSimdLevel MachineSimdLevel() { return Machine().level; }

TSimdLevel SimdLevel() { return TSimdLevel(Active().load(std::memory_order_relaxed)); }

bool SimdHasAvx512Vbmi() { return SimdAtLeast(TSimdLevel::Avx512) && Machine().vbmi; }
bool SimdHasAvx512Vnni() { return SimdAtLeast(TSimdLevel::Avx512) && Machine().vnni; }

const char* SimdLevelName(TSimdLevel aLevel) {
  switch (aLevel) {
    case TSimdLevel::None:
      return "none";
    case TSimdLevel::Sse:
      return "sse";
    case TSimdLevel::Avx2:
      return "avx2";
    case TSimdLevel::Avx512:
      return "avx512";
  }
  return "none";
}

// Matching is exact and case-sensitive; on failure aLevel is left unwritten.
bool ParseSimdLevel(const char* aName, TSimdLevel& aLevel) {
  for (TSimdLevel l : {TSimdLevel::None, TSimdLevel::Sse, TSimdLevel::Avx2, TSimdLevel::Avx512})
    if (std::strcmp(aName, SimdLevelName(l)) == 0) {
      aLevel = l;
      return true;
    }
  return false;
}

// Replaces the environment's choice, even a forced None.
void SetSimdLevelForTesting(TSimdLevel aLevel) {
  Active().store(int(Clamp(aLevel)), std::memory_order_relaxed);
}
