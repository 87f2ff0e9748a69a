// The vector-level query: names, the clamp to the processor, the scoped
// override and the environment switches the process starts from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/cpu.h"

namespace {

constexpr TSimdLevel kLevels[] = {TSimdLevel::None, TSimdLevel::Sse, TSimdLevel::Avx2,
                                  TSimdLevel::Avx512};

TEST(SimdLevel, NamesRoundTripAndOthersAreRefused) {
  for (TSimdLevel l : kLevels) {
    TSimdLevel back = TSimdLevel::None;
    ASSERT_TRUE(ParseSimdLevel(SimdLevelName(l), back)) << SimdLevelName(l);
    EXPECT_EQ(back, l);
  }
  for (const char* bad : {"", "AVX2", "avx", "sse2", "none ", "avx512vbmi"}) {
    TSimdLevel v = TSimdLevel::Avx2;
    EXPECT_FALSE(ParseSimdLevel(bad, v)) << bad;
    EXPECT_EQ(v, TSimdLevel::Avx2) << bad;
  }
}

TEST(SimdLevel, OverrideIsClampedToTheProcessorAndRestored) {
  const TSimdLevel before = SimdLevel();
  {
    TScopedSimdLevel top(TSimdLevel::Avx512);
    EXPECT_EQ(SimdLevel(), MachineSimdLevel());
    {
      TScopedSimdLevel none(TSimdLevel::None);
      EXPECT_EQ(SimdLevel(), TSimdLevel::None);
      EXPECT_FALSE(SimdAllowed());
      EXPECT_FALSE(SimdAtLeast(TSimdLevel::Sse));
      EXPECT_FALSE(SimdHasAvx512Vbmi());
      EXPECT_FALSE(SimdHasAvx512Vnni());
    }
    EXPECT_EQ(SimdLevel(), MachineSimdLevel());
  }
  EXPECT_EQ(SimdLevel(), before);
}

// ctest runs this binary again with QUENBRILL_NO_SIMD=1 and with
// QUENBRILL_SIMD set: those runs only mean something if the switch is read.
TEST(SimdLevel, StartsFromTheEnvironment) {
  TSimdLevel want = MachineSimdLevel();
  const char* off = std::getenv("QUENBRILL_NO_SIMD");
  const char* asked = std::getenv("QUENBRILL_SIMD");
  TSimdLevel l;
  if (off && *off && std::strcmp(off, "0") != 0)
    want = TSimdLevel::None;
  else if (asked && ParseSimdLevel(asked, l) && int(l) < int(want))
    want = l;
  EXPECT_EQ(SimdLevel(), want) << "QUENBRILL_NO_SIMD=" << (off ? off : "(unset)")
                               << " QUENBRILL_SIMD=" << (asked ? asked : "(unset)");
}

}  // namespace
