// Resampling a picture to a new size with a separable filter, and the
// geometry texts ("50%", "1920x1080", "800x", "x600", "640x480!") that say
// which size.
#pragma once

#include <cstdint>
#include <string>

#include "core/raster.h"

// The filters. rfAuto takes, per axis, rfBox where that axis shrinks and
// rfLanczos3 where it grows.
enum TResampleFilter : uint8_t {
  rfAuto = 0,
  rfBox,       // area average: each target pixel the mean of the source area it covers
  rfTriangle,  // bilinear (tent of radius 1)
  rfBicubic,   // Catmull-Rom cubic (B = 0, C = 1/2), radius 2
  rfLanczos3,  // windowed sinc, radius 3
};

// Filter by name: "auto", "box" (or "area"), "triangle" (or "bilinear"),
// "bicubic" (or "catmull-rom"), "lanczos3" (or "lanczos"). False for anything else.
bool ParseResampleFilter(const std::string& aName, TResampleFilter& aFilter);
const char* ResampleFilterName(TResampleFilter aFilter);  // "box", ...
// "auto, box, triangle, bicubic or lanczos3", for messages and help.
const char* ResampleFilterList();

// Largest target width or height.
constexpr int kMaxResampleSize = 65535;

// The weight rule, per axis (source size S, target size D, scale s = D / S,
// widening f = max(1, S / D)). Target pixel i has its centre at
// c = (i + 0.5) * S / D in source coordinates (source pixel j covers
// [j, j + 1)). Source pixel j weighs
//   box:    the length of [j, j + 1) inside [c - f/2, c + f/2], divided by f
//   others: K((j + 0.5 - c) / f), K the filter's kernel (radius 1, 2, 3)
// in double precision; pixels outside 0..S-1 add their weight to the
// nearest edge pixel (in ascending j). The weights of the distinct pixels
// are divided by their sum (ascending order) and quantised to
// q = floor(w / sum * 16384 + 0.5); what the q miss of 16384 is added to
// the largest q (the first of equals). An axis whose size does not change
// is left as it is.
//
// Only one axis changing: out = clamp((sum q * p + 8192) >> 14, 0, 255).
// Both changing: the first axis gives 16-bit values with six fractional
// bits, v = clamp((sum q * p + 128) >> 8, -32768, 32767), and the second
// out = clamp((sum q * v + 2^19) >> 20, 0, 255) (shifts rounding down).
// The horizontal axis goes first unless
//   SrcH * DstW * 4Tx + DstH * DstW * Ty  >  DstH * SrcW * Ty + DstH * DstW * 4Tx
// where Tx, Ty are the taps of an axis: the widest span from the first to
// the last non-zero q of one target pixel (a tap across costs about four
// down). Integer arithmetic throughout,
// so the result is the same bytes for any thread count and vector level.
//
// Formats: pf24RGB and pf32RGB (its fourth byte too) channel by channel,
// pf8g as grey. pf1g, pf16g and pf32f are made pf8g first, every other
// format pf24RGB (as ConvertRaster converts). An alpha channel is
// resampled with the same weights. The result is top-down with 32-bit row
// alignment.
//
// False, with aError saying why and aDst unchanged, when aSrc is empty, a
// target side is outside 1..kMaxResampleSize, aMaxPixels > 0 and the target
// has more pixels than that, or the memory cannot be had (the pixel-buffer
// cap of core/raster.h included). aDst must not be aSrc.
bool ResampleRaster(const TRaster& aSrc, TRaster& aDst, int aWidth, int aHeight,
                    TResampleFilter aFilter, std::string& aError, uint64_t aMaxPixels = 0);

// The size checks of ResampleRaster alone: "" when aWidth x aHeight is a
// target it accepts, else the reason.
std::string CheckResampleSize(int aWidth, int aHeight, uint64_t aMaxPixels = 0);

// ---- geometry ------------------------------------------------------------------------
// A size as written on the command line:
//   50%  or  50%x25%   percent of the width and height (one figure: both)
//   WxH                fit inside W x H, aspect kept
//   W  or  Wx          width W, height by the aspect
//   xH                 height H, width by the aspect
//   WxH!               exactly W x H
// followed by at most one of '>' (only shrink: nothing happens unless the
// picture is larger than the geometry in a given side) or '<' (only
// enlarge: nothing happens unless it is smaller in every given side).
// Pixel figures are whole numbers 1..kMaxResampleSize, percents numbers
// above 0 up to 100000.
struct TGeometry {
  double Width = 0, Height = 0;  // pixels or percent; 0 = not given
  bool Percent = false;
  bool Exact = false;        // '!'
  bool OnlyShrink = false;   // '>'
  bool OnlyEnlarge = false;  // '<'
};

// False with aError ("'50y' is not a geometry: ...") when aText is not one.
bool ParseGeometry(const std::string& aText, TGeometry& aGeometry, std::string& aError);

// The size aGeometry gives a picture of aWidth x aHeight (each at least 1;
// a side the aspect gives is rounded half up). With '>' or '<' the size
// may be the picture's own. A result beyond int is clamped to INT32_MAX
// (CheckResampleSize then refuses it).
void GeometrySize(const TGeometry& aGeometry, int aWidth, int aHeight, int& aNewWidth,
                  int& aNewHeight);
