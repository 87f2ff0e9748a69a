// Whether the runtime-chosen vector kernels may be used.
#pragma once

// False when the environment sets QUENBRILL_NO_SIMD (to anything but "" or
// "0"): every kernel then takes its portable path, which gives the same
// results. The test suite runs once that way so those paths stay tested on
// machines whose processor would always pick a vector kernel. Read once.
bool SimdAllowed();
