// Blend operations: the 43 per-pixel routines and the row mixers built on them.
#pragma once

#include <cstddef>
#include <cstdint>

enum TRenderOperation : uint8_t {
  blNormal,
  blAdd,
  blSub,
  blDiv,
  blMul,
  blOR,
  blAND,
  blXOR,
  blMAX,
  blMIN,
  blAverage,
  blScreen,
  blNegation,
  blExclusion,
  blOverlay,
  blHardLight,
  blSoftLight,
  blXFader,
  blColorEdge,
  blColorBurn,
  blInverseColorDodge,
  blInverseColorBurn,
  blSoftDodge,
  blSoftBurn,
  blReflect,
  blGlow,
  blFreeze,
  blEat,
  blSubtractive,
  blInterpolation,
  blStamp,
  blRed,
  blGreen,
  blBlue,
  blHue,
  blSaturation,
  blColor,
  blLuminosity,
  blStereoBW,
  blStereoColor,
  blStereoColorDubois,
  blStereoEven,
  blStereoOdd,
};
// The last operation ends the enumeration; the layer panel offers those up
// to blLuminosity.
constexpr int kRenderOperationCount = blStereoOdd + 1;    // 43: values 0..42
constexpr int kOfferedOperationCount = blLuminosity + 1;  // 38: the panel lists 0..37

// One row of aCount 24-bit pixels (blue, green, red) of aSrc drawn onto aDst
// in place. B' is the operation's result for S over D. Without aAlpha and
// with aTransparency >= 255, D := B'; otherwise, with t = min(aTransparency,
// alpha[x]) limited to 0..255 (alpha 255 when aAlpha is null),
// D := D + floor((B' - D) * t / 256), which can leave D one short of B' even
// where t is 255. aRow is the destination row index (only the interlaced
// stereo modes use it).
using TBlendRowFn = void (*)(const uint8_t* aSrc, uint8_t* aDst, size_t aCount, int aTransparency,
                             const uint8_t* aAlpha, int aRow);

struct TBlendInfo {
  TRenderOperation op;
  const char* id;    // stable lower-case id for the command line ("min", "softlight")
  const char* text;  // the layer panel's text ("MIN (Darken)"); empty for 38..42
  TBlendRowFn row;
};

// kBlendTable[i].op == i for i in 0..42.
extern const TBlendInfo kBlendTable[kRenderOperationCount];

// The row routine of an operation; one that leaves D unchanged for values
// outside 0..42.
TBlendRowFn BlendRowFor(int aOperation);

// Blends one 24-bit pixel S into D in place: the operation's row routine on
// a row of one pixel at full opacity. Values outside 0..42 leave D unchanged.
void BlendPixel(const uint8_t* aS, uint8_t* aD, int aOperation, int aRow);

// The interpolation table of blInterpolation: 256 entries,
// 64 - 64 * cos(pi * i / 255) rounded half to even (0 at 0, 128 at 255).
// Built on first use.
const int32_t* BlendInterpolationTable();

// Finds an operation by index text ("9"), id or panel text, ignoring case.
// Returns -1 when nothing matches.
int FindRenderOperation(const char* aName);
