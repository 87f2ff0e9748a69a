// The check of the round-trip fuzz target (roundtrip.cpp): a decoded
// picture written by every writer of the registry and read back must come
// back with the same pixels wherever that writer keeps them, or the write
// must fail cleanly. Kept apart from the target so that a test can show the
// check fires.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "io/codec.h"
#include "io/imageio.h"

namespace qbfuzz {

// What a writer, at its default options, keeps of a picture.
struct TKept {
  bool Colours = false;   // the colours of the 24-bit view, pixel for pixel
  bool Alpha = false;     // the alpha channel, value for value
  bool GifAlpha = false;  // alpha below 128 becomes transparent (0), the rest opaque
  // 16-bit samples are stored as they are: the 48-bit views match too.
  bool Deep = false;
};

// The first 16-bit sample where the 48-bit views of aWant and aGot differ,
// "" when none (or when a view cannot be made).
inline std::string DeepDifference(const TRaster& aWant, const TRaster& aGot) {
  TRaster a48, b48;
  if (!ConvertRaster(aWant, a48, pf48RGB) || !ConvertRaster(aGot, b48, pf48RGB)) return "";
  for (int y = 0; y < a48.Height(); ++y)
    for (int x = 0; x < 3 * a48.Width(); ++x) {
      uint16_t w, g;
      std::memcpy(&w, a48.ScanLine(y) + 2 * size_t(x), 2);
      std::memcpy(&g, b48.ScanLine(y) + 2 * size_t(x), 2);
      if (w != g) {
        std::ostringstream s;
        s << "16-bit sample " << g << " at (" << x / 3 << ", " << y << "), written " << w;
        return s.str();
      }
    }
  return "";
}

// The distinct colours of a pf24RGB picture, counted up to aLimit + 1.
inline int DistinctColours(const TRaster& a24, int aLimit) {
  std::vector<uint64_t> seen(size_t(1) << 18, 0);
  int n = 0;
  for (int y = 0; y < a24.Height() && n <= aLimit; ++y) {
    const uint8_t* p = a24.ScanLine(y);
    for (int x = 0; x < a24.Width(); ++x, p += 3) {
      const uint32_t k = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      uint64_t& word = seen[k >> 6];
      const uint64_t bit = uint64_t(1) << (k & 63);
      if (!(word & bit)) word |= bit, ++n;
    }
  }
  return n;
}

// What the writer of aFileType keeps of aImage (a24 its 24-bit view).
// JPEG keeps only the size. GIF keeps the colours of a picture that fits
// its palette: a 1-bit or palette picture (one entry kept free for
// transparency), or one of no more colours than the palette holds.
inline TKept WhatWriterKeeps(int aFileType, const TRaster& aImage, const TRaster& a24) {
  const bool alpha = aImage.HasAlphaChannel();
  const bool deep = aImage.PixelFormat() == pf16g || aImage.PixelFormat() == pf48RGB;
  switch (aFileType) {
    case ioJPEG:
      return {};
    case ioPNG:
      return {true, true, false, deep};
    case ioTIFF:
      return {true, false, false, deep};
    case ioGIF: {
      const TPixelFormat f = aImage.PixelFormat();
      bool fits = f == pf1g || (f == pf8p && aImage.PaletteLength() > 0 &&
                                (!alpha || aImage.PaletteLength() < 256));
      if (!fits) fits = DistinctColours(a24, 256) <= (alpha ? 255 : 256);
      return {fits, false, true};
    }
    default:
      return {true, false, false};
  }
}

// The alpha of (x, y), 255 without a channel.
inline uint8_t AlphaAt(const TRaster& aImage, int aX, int aY) {
  const TRaster* a = aImage.AlphaChannelOrNull();
  return a ? a->ScanLine(aY)[aX] : 255;
}

// The first difference between aWant and aGot (any pixel formats; a24 and
// b24 their 24-bit views) under aKept, "" when none.
inline std::string Difference(const TRaster& aWant, const TRaster& a24, const TRaster& aGot,
                              const TRaster& b24, const TKept& aKept) {
  std::ostringstream s;
  if (aGot.Width() != aWant.Width() || aGot.Height() != aWant.Height()) {
    s << "size " << aGot.Width() << " x " << aGot.Height() << ", written " << aWant.Width() << " x "
      << aWant.Height();
    return s.str();
  }
  for (int y = 0; y < aWant.Height(); ++y) {
    const uint8_t* w = a24.ScanLine(y);
    const uint8_t* g = b24.ScanLine(y);
    for (int x = 0; x < aWant.Width(); ++x) {
      const uint8_t wa = AlphaAt(aWant, x, y), ga = AlphaAt(aGot, x, y);
      if (aKept.Alpha && wa != ga) {
        s << "alpha " << int(ga) << " at (" << x << ", " << y << "), written " << int(wa);
        return s.str();
      }
      const bool clear = aKept.GifAlpha && wa < 128;
      if (aKept.GifAlpha && ga != (clear ? 0 : 255)) {
        s << "alpha " << int(ga) << " at (" << x << ", " << y << "), written " << int(wa);
        return s.str();
      }
      if (aKept.Colours && !clear &&
          (w[3 * x] != g[3 * x] || w[3 * x + 1] != g[3 * x + 1] || w[3 * x + 2] != g[3 * x + 2])) {
        s << "colour " << std::hex << (g[3 * x + 2] << 16 | g[3 * x + 1] << 8 | g[3 * x]) << " at ("
          << std::dec << x << ", " << y << "), written " << std::hex
          << (w[3 * x + 2] << 16 | w[3 * x + 1] << 8 | w[3 * x]);
        return s.str();
      }
    }
  }
  return "";
}

// Run on each written file before it is read back; the tests change a byte
// with it to see the check fire.
using TTamper = std::function<void(int aFileType, std::vector<uint8_t>& aFile)>;

// Writes aImage with every writable format of the registry at its default
// options and reads each file back. Returns what went wrong, one line per
// fault, "" when every writer either failed cleanly (an error given) or
// gave back what it keeps.
inline std::string RoundTripFaults(const TRaster& aImage, const TTamper& aTamper = {}) {
  TRaster a24;
  if (!ConvertRaster(aImage, a24, pf24RGB)) return "";  // out of memory: nothing to compare
  std::string faults;
  TRaster source(aImage);
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    if (!f.CanWrite || !f.Codec || !f.Codec->Write || !f.Codec->Read) continue;
    const std::string who = std::string(f.Id) + " (" + PixelFormatName(aImage.PixelFormat()) +
                            (aImage.HasAlphaChannel() ? " with alpha" : "") + "): ";
    TImageIO out(&source);
    std::vector<uint8_t> file = out.SaveToMemory(f.FileType);
    if (out.Aborting()) {
      if (out.LastError().empty()) faults += who + "the write failed without a cause\n";
      continue;
    }
    if (aTamper) aTamper(f.FileType, file);
    TRaster back;
    TImageIO in(&back);
    in.Params.IsNativePixelFormat = true;
    in.LoadFromMemory(TBytes(file.data(), file.size()), f.FileType);
    if (in.Aborting()) {
      faults += who + "its own file cannot be read back: " + in.LastError() + "\n";
      continue;
    }
    TRaster b24;
    if (!ConvertRaster(back, b24, pf24RGB)) continue;
    const TKept kept = WhatWriterKeeps(f.FileType, aImage, a24);
    std::string d = Difference(aImage, a24, back, b24, kept);
    if (d.empty() && kept.Deep) d = DeepDifference(aImage, back);
    if (!d.empty()) faults += who + d + "\n";
  }
  return faults;
}

}  // namespace qbfuzz
