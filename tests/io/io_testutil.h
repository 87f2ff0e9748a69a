// Helpers shared by the io tests: loading into RGBA for comparisons, small
// file helpers and an independent decoder run through python3.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/parallel.h"
#include "core/raster.h"
#include "io/codec.h"
#include "io/imageio.h"

namespace qbiotest {

// Restores the thread budget a test changed.
using TThreadBudgetGuard = qbtest::TScopedThreadBudget;

// An image as 8-bit RGBA, row-major, for pixel comparisons.
struct TRGBA {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Px;  // r, g, b, a
  const uint8_t* At(int aX, int aY) const { return Px.data() + (size_t(aY) * Width + aX) * 4; }
  uint8_t* At(int aX, int aY) { return Px.data() + (size_t(aY) * Width + aX) * 4; }
};

// The raster as RGBA (alpha 255 without an alpha channel).
TRGBA ToRGBA(const TRaster& aRaster);

// Largest per-channel difference, ignoring pixels transparent in both; -1
// when the sizes differ. aWhere gets the first worst pixel.
int MaxDiff(const TRGBA& aA, const TRGBA& aB, std::string* aWhere = nullptr);

std::vector<uint8_t> ReadFile(const std::string& aPath);
void WriteFile(const std::string& aPath, const std::vector<uint8_t>& aData);

// Decodes aPath with Pillow (python3), or with ImageMagick when aMagick,
// into RGBA; false when that fails.
bool DecodeWithPillow(const std::string& aPath, TRGBA& aOut, std::string* aError = nullptr,
                      bool aMagick = false);
bool PillowAvailable();

// Loads aData with a fresh TImageIO; returns Aborting().
bool LoadMemory(const std::vector<uint8_t>& aData, TRaster& aOut, int aFileType = ioUnknown,
                TIOParams* aParams = nullptr);

// The codec of a built format; throws when aFileType has none.
inline const TCodec& Codec(int aFileType) {
  const TCodec* c = FindCodec(aFileType);
  if (!c) throw std::logic_error("no codec for file type " + std::to_string(aFileType));
  return *c;
}

// One codec called directly, with its own parameters, progress record and
// abort flag.
struct TCodecRun {
  explicit TCodecRun(const TCodec& aCodec) : fCodec(aCodec) { Progress.Aborting = &Aborting; }
  TCodecRun(const TCodecRun&) = delete;
  TCodecRun& operator=(const TCodecRun&) = delete;
  // Decodes aData into aOut; true when it did not abort.
  bool Read(const std::vector<uint8_t>& aData, TRaster& aOut) {
    TCodecJob job{Params, Progress, Error};
    fCodec.Read(TBytes(aData.data(), aData.size()), aOut, job);
    return !Aborting;
  }
  std::vector<uint8_t> Write(const TRaster& aIn) {
    std::vector<uint8_t> out;
    TCodecJob job{Params, Progress, Error};
    fCodec.Write(aIn, out, job);
    return out;
  }
  TIOParams Params;
  bool Aborting = false;
  TProgressRecord Progress;
  std::string Error;

 private:
  const TCodec& fCodec;
};

// A PNG file's chunks after the signature, in file order (the CRCs not
// checked).
struct TChunk {
  std::string Type;
  std::vector<uint8_t> Data;
};
std::vector<TChunk> Chunks(const std::vector<uint8_t>& aFile);
// A big-endian 32-bit number.
inline uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace qbiotest
