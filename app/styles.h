// The looks of the style combo and the layers they combine, as one table:
// the recipe of the converted stack (each layer's builder, blend operation
// and transparency) and the looks (which of the switched layers are visible,
// layer 2's blend operation, the one layer whose transparency the look sets,
// whether the opacity slider shows and where Revert puts the slider).
// Adding a look is adding its row to kStyles.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "layers/blend.h"

class TImageProc;

// ---- the converted stack ----------------------------------------------------

// What the builders read besides the photo.
struct TConversionSettings {
  bool AutoEnhance = false;  // the "Auto Enhance" check box
  int OutlineWindow = 0;     // the outline slider, 0..100
};

// A setting the conversion leaves as the layer was made: layer 0 as loaded,
// a fresh copy of layer 0 with blNormal and 255.
constexpr int kKeepSetting = -1;

// One layer of the converted stack. Layer 0 is the photo itself and is
// built in place; every other layer is built on a fresh copy of layer 0,
// made current, and then given its operation and transparency.
struct TLayerRecipe {
  void (*Build)(TImageProc& aProc, const TConversionSettings& aSettings);
  int Operation;     // a TRenderOperation, or kKeepSetting
  int Transparency;  // 0..255, or kKeepSetting
  // The time each image operation of the builder takes, in order (the copy
  // of layer 0 made before it included in the first); 0 past the last. In
  // the unit of app/progress.h: milliseconds on the 6000 x 4000 photo.
  double Shares[3];
};

constexpr int kConvertedLayerCount = 7;
extern const TLayerRecipe kLayerRecipe[kConvertedLayerCount];

// The image operations the recipe runs with given settings, as steps of a
// progress figure: their time shares in order, and for each layer the
// index of its first step (= the steps of the layers below it).
struct TConversionSteps {
  std::vector<double> Shares;
  size_t FirstStep[kConvertedLayerCount] = {};
};
TConversionSteps ConversionSteps(const TConversionSettings& aSettings);

// ---- the looks ------------------------------------------------------------------

// The layers a look switches on and off: 2 (the ink outline) and above.
constexpr int kFirstLookLayer = 2;
constexpr int kLookLayerCount = kConvertedLayerCount - kFirstLookLayer;

struct TStylePreset {
  int Index;                         // the combo's item index (= row)
  const char* Name;                  // the combo's text
  TRenderOperation Layer2Operation;  // blMIN or blNormal
  bool Visible[kLookLayerCount];     // layers 2, 3, 4, 5, 6
  int TransparencyLayer;             // -1: none (the slider is hidden)
  int TransparencyValue;             // also the slider's position when shown
  bool SliderShown;                  // exactly when a transparency is set
  int RevertOpacity;                 // slider position Revert sets first; -1: none
};

// Index, name, layer 2's operation, visible layers 2..6, the transparency
// set (layer, value), slider shown, slider position on Revert.
inline constexpr TStylePreset kStyles[] = {
    {0, "Original Grimtone Style", blMIN, {true, false, false, false, false}, -1, 0, false, -1},
    {1, "Outline Only", blNormal, {true, false, false, false, false}, -1, 0, false, -1},
    {2, "Shading Only", blMIN, {false, false, false, false, false}, -1, 0, false, -1},
    {3, "Cartoon Colours", blMIN, {true, false, false, false, true}, 6, 255, true, 255},
    {4, "Cartoon Outline", blNormal, {true, false, false, false, true}, 6, 255, true, 100},
    {5, "Photo Greyscale", blMIN, {true, false, true, false, false}, 4, 255, true, 90},
    {6, "Greyscale Outline", blNormal, {true, false, true, false, false}, 4, 255, true, 255},
    {7, "Pale Colour Wash", blMIN, {true, true, false, false, false}, 3, 100, true, -1},
    {8, "Pale Wash Outline", blNormal, {true, true, false, false, false}, 3, 100, true, -1},
    {9, "Vivid Airbrush", blMIN, {true, false, false, true, false}, 5, 128, true, -1},
    {10, "Airbrush Outline", blNormal, {true, false, false, true, false}, 5, 128, true, -1},
    {11, "Photo Overlay", blMIN, {true, true, false, false, false}, 3, 255, true, -1},
    {12, "Photo Outline", blNormal, {true, true, false, false, false}, 3, 255, true, -1},
};

constexpr int kStyleCount = int(std::size(kStyles));

namespace styles_detail {
constexpr bool RowsAreConsistent() {
  for (int i = 0; i < kStyleCount; ++i) {
    const TStylePreset& s = kStyles[i];
    if (s.Index != i || s.SliderShown != (s.TransparencyLayer >= 0)) return false;
    if (s.TransparencyLayer >= 0 &&
        (s.TransparencyLayer < kFirstLookLayer || s.TransparencyLayer >= kConvertedLayerCount))
      return false;
  }
  return true;
}
}  // namespace styles_detail
static_assert(styles_detail::RowsAreConsistent(),
              "each look's Index is its row, and the slider shows exactly when the look sets a "
              "transparency of one of the switched layers");

// Index of a style by its number ("3") or its name (case ignored); -1 when
// nothing matches.
int FindStyle(std::string_view aName);

// The looks' indices as help texts give them: "0..12".
std::string StyleIndexRange();
