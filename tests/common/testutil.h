// Helpers shared by the test binaries: data locations, scratch folders and
// small deterministic fixtures.
#pragma once

#include <cstdint>
#include <string>

#include "core/parallel.h"
#include "core/raster.h"

namespace qbtest {

// Sets the thread budget for a scope (or, made without a count, only
// guards it), then restores the budget it found.
class TScopedThreadBudget {
 public:
  TScopedThreadBudget() = default;
  explicit TScopedThreadBudget(int aThreads) { SetThreadBudget(aThreads); }
  ~TScopedThreadBudget() { SetThreadBudget(fSaved); }
  TScopedThreadBudget(const TScopedThreadBudget&) = delete;
  TScopedThreadBudget& operator=(const TScopedThreadBudget&) = delete;

 private:
  int fSaved = ThreadBudget();
};

// The third-party corpus: $QUENBRILL_CORPUS, else ../shared/corpus beside
// the checkout. Empty when absent (tests then GTEST_SKIP with a message).
std::string CorpusDir();
// Root of the source tree (for tests/data and the bundled sample photo).
std::string SourceDir();
// A fresh empty folder under the build tree, removed by the destructor.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return fPath; }
  std::string File(const std::string& aName) const { return fPath + "/" + aName; }

 private:
  std::string fPath;
};

// The whole file as bytes ("" when it cannot be read).
std::string ReadFile(const std::string& aPath);

// Deterministic random 24-bit image.
void RandomImage(TRaster& aOut, int aWidth, int aHeight, uint32_t aSeed,
                 TPixelFormat aFormat = pf24RGB);
// True when both rasters have the same size, format and pixel data (row
// padding ignored). On failure aWhy says where they first differ.
bool SamePixels(const TRaster& aA, const TRaster& aB, std::string* aWhy = nullptr);

}  // namespace qbtest
