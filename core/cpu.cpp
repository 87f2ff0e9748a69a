// The switch that turns the vector kernels off.
#include "core/cpu.h"

#include <cstdlib>
#include <cstring>

bool SimdAllowed() {
  static const bool allowed = [] {
    const char* e = std::getenv("QUENBRILL_NO_SIMD");
    return e == nullptr || *e == '\0' || std::strcmp(e, "0") == 0;
  }();
  return allowed;
}
