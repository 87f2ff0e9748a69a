// Which vector instruction sets the kernels may use. Every runtime-chosen
// kernel asks here, and nowhere else, so one switch governs them all.
#pragma once

// The levels, each including the ones below it. A kernel written for a level
// runs only when the active level is at least that level.
//   None    the portable C++ paths
//   Sse     SSE2 to SSE4.2 and SSSE3
//   Avx2    AVX, AVX2 and BMI2 (no fused multiply-add: results stay exact)
//   Avx512  AVX-512 F, BW, VL (a kernel needing VBMI or VNNI asks for that too)
enum class TSimdLevel { None = 0, Sse = 1, Avx2 = 2, Avx512 = 3 };

// What the processor supports (and the operating system has enabled).
TSimdLevel MachineSimdLevel();

// The level the kernels use: the machine's, lowered by the environment
// variable QUENBRILL_SIMD (none|sse|avx2|avx512; a level the machine lacks
// is lowered to the machine's). QUENBRILL_NO_SIMD set to anything but "" or
// "0" means none. An unknown value is ignored, with one warning on stderr.
// Read once; SetSimdLevelForTesting overrides it afterwards.
TSimdLevel SimdLevel();

inline bool SimdAtLeast(TSimdLevel aLevel) { return int(SimdLevel()) >= int(aLevel); }

// Extensions some AVX-512 kernels need beyond the Avx512 level. False when
// the active level is below Avx512.
bool SimdHasAvx512Vbmi();
bool SimdHasAvx512Vnni();

// False when the active level is None: kept for the kernels that only ask
// whether any vector path may run.
inline bool SimdAllowed() { return SimdLevel() != TSimdLevel::None; }

// Name as QUENBRILL_SIMD spells it ("none", "sse", "avx2", "avx512").
const char* SimdLevelName(TSimdLevel aLevel);
// Parses such a name; false for anything else.
bool ParseSimdLevel(const char* aName, TSimdLevel& aLevel);

// Forces the active level (clamped to the machine's) for the whole process,
// so a test can run each variant the machine has against the portable path.
// Not for use while kernels run on other threads.
void SetSimdLevelForTesting(TSimdLevel aLevel);

// ---- writing a kernel's variants ------------------------------------------------
// A kernel with vector variants keeps its portable version beside them and
// picks one by SimdLevel() (or SimdHasAvx512Vbmi() ...) each time it runs,
// never caching the choice, so TScopedSimdLevel reaches it.
//
// A loop written in plain C++ that the compiler vectorises well is written
// once, as the always-inlined static member Run of a struct, and run by
// RunLoop, which compiles it for the portable build and under the AVX2 and
// AVX-512 targets below and calls the one for the active level.
#if defined(__x86_64__) || defined(__i386__)
#define QB_SIMD_X86 1
#define QB_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,f16c")))
// Only instruction sets here, no tuning: a function with other tuning
// would not inline the ordinary inline functions (std::min ...) it calls.
#define QB_TARGET_AVX512 __attribute__((target("avx2,bmi,bmi2,f16c,avx512f,avx512bw,avx512vl")))
#endif
#define QB_ALWAYS_INLINE inline __attribute__((always_inline))

#ifdef QB_SIMD_X86
template <class TLoop, class... TArgs>
QB_TARGET_AVX2 void RunLoopAvx2(TArgs... aArgs) {
  TLoop::Run(aArgs...);
}
template <class TLoop, class... TArgs>
QB_TARGET_AVX512 void RunLoopAvx512(TArgs... aArgs) {
  TLoop::Run(aArgs...);
}
#endif

template <class TLoop, class... TArgs>
void RunLoop(TArgs... aArgs) {
#ifdef QB_SIMD_X86
  switch (SimdLevel()) {
    case TSimdLevel::Avx512:
      RunLoopAvx512<TLoop>(aArgs...);
      return;
    case TSimdLevel::Avx2:
      RunLoopAvx2<TLoop>(aArgs...);
      return;
    default:
      break;
  }
#endif
  TLoop::Run(aArgs...);  // portable
}

// Sets a level for the lifetime of the object, then puts the previous back.
class TScopedSimdLevel {
 public:
  explicit TScopedSimdLevel(TSimdLevel aLevel) : fPrevious(SimdLevel()) {
    SetSimdLevelForTesting(aLevel);
  }
  ~TScopedSimdLevel() { SetSimdLevelForTesting(fPrevious); }
  TScopedSimdLevel(const TScopedSimdLevel&) = delete;
  TScopedSimdLevel& operator=(const TScopedSimdLevel&) = delete;

 private:
  TSimdLevel fPrevious;
};
