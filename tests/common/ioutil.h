// Test helpers that go through the library's file reading (header only:
// the test binaries that include it link the whole library).
#pragma once

#include <string>

#include "core/raster.h"
#include "io/imageio.h"

namespace qbtest {

// The decoded picture of a file; an empty raster when it cannot be read.
inline TRaster LoadPicture(const std::string& aPath) {
  TRaster r;
  TImageIO io(&r);
  try {
    io.LoadFromFile(aPath);
  } catch (...) {
    return TRaster();
  }
  if (io.Aborting()) return TRaster();
  return r;
}

}  // namespace qbtest
