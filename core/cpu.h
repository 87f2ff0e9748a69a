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
