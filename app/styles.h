// The thirteen looks of the style combo as one table: which of layers 2..6
// are visible, layer 2's blend operation, the one layer whose transparency
// the look sets and whether the opacity slider is shown.
#pragma once

#include <string_view>

#include "layers/blend.h"

struct TStylePreset {
  int Index;
  const char* Name;                  // the combo's text
  TRenderOperation Layer2Operation;  // blMIN or blNormal
  bool Visible[5];                   // layers 2, 3, 4, 5, 6
  int TransparencyLayer;             // -1: none (the slider is hidden)
  int TransparencyValue;             // also the slider's position when shown
  bool SliderShown;
};

constexpr int kStyleCount = 13;
extern const TStylePreset kStyles[kStyleCount];

// Index of a style by its number ("3") or its name (case ignored); -1 when
// nothing matches.
int FindStyle(std::string_view aName);
