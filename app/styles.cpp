// The recipe of the converted stack and the lookup of the looks.
#include "app/styles.h"

#include <cctype>
#include <string>

#include "proc/imageproc.h"

namespace {

// The photo as loaded, enhanced first when asked.
void Photo(TImageProc& aProc, const TConversionSettings& aSettings) {
  if (aSettings.AutoEnhance) aProc.AutoEnhance(0.35, 80);
}

void HardBlackAndWhite(TImageProc& aProc, const TConversionSettings&) {
  aProc.ConvertToBWThreshold(-1);
}

void InkOutline(TImageProc& aProc, const TConversionSettings& aSettings) {
  aProc.ConvertToBWLocalThreshold(aSettings.OutlineWindow, tmMean, 4);
  aProc.RemoveNoise(10, false);
  aProc.ConvertTo24Bit();
}

void PlainCopy(TImageProc&, const TConversionSettings&) {}

void Grey(TImageProc& aProc, const TConversionSettings&) {
  aProc.AdjustBrightnessContrastSaturation(0, 0, -100);
}

void Shading(TImageProc& aProc, const TConversionSettings&) {
  aProc.Contrast(35.0);
  aProc.Blur(3.0);
}

// The dither method has no effect at four colours.
void FourColourPoster(TImageProc& aProc, const TConversionSettings&) {
  aProc.Blur(2.0);
  aProc.ConvertTo(4, dmOrdered);
}

}  // namespace

// Layer by layer from the bottom; each builder is named for what it makes.
// The shares: milliseconds of each operation on the 6000 x 4000 benchmark
// JPEG at the default budget of 15 threads (AMD EPYC Zen 3), each timed on
// a copy of its input by bench/bench_shares, the least disturbed of four
// runs' medians of five on a shared machine; the plain copy's time falls
// into the grey layer's share.
const TLayerRecipe kLayerRecipe[kConvertedLayerCount] = {
    {Photo, kKeepSetting, kKeepSetting, {25}},  // Auto Enhance
    {HardBlackAndWhite, kKeepSetting, kKeepSetting, {5}},
    {InkOutline, blMIN, kKeepSetting, {10, 12, 5}},
    {PlainCopy, blMIN, kKeepSetting, {}},
    {Grey, blMIN, kKeepSetting, {15}},
    {Shading, blMIN, 128, {15, 45}},
    {FourColourPoster, blMIN, kKeepSetting, {35, 20}},
};

TConversionSteps ConversionSteps(const TConversionSettings& aSettings) {
  TConversionSteps steps;
  for (int i = 0; i < kConvertedLayerCount; ++i) {
    steps.FirstStep[i] = steps.Shares.size();
    // The photo's builder runs an operation only with Auto Enhance.
    if (i == 0 && !aSettings.AutoEnhance) continue;
    for (double share : kLayerRecipe[i].Shares)
      if (share > 0) steps.Shares.push_back(share);
  }
  return steps;
}

int FindStyle(std::string_view aName) {
  if (!aName.empty() && aName.size() <= 2 && std::isdigit(static_cast<unsigned char>(aName[0])) &&
      (aName.size() == 1 || std::isdigit(static_cast<unsigned char>(aName[1])))) {
    int v = std::stoi(std::string(aName));
    return v < kStyleCount ? v : -1;
  }
  for (const auto& s : kStyles) {
    std::string_view n = s.Name;
    if (n.size() != aName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) ==
             std::tolower(static_cast<unsigned char>(aName[i]));
    if (same) return s.Index;
  }
  return -1;
}

std::string StyleIndexRange() { return "0.." + std::to_string(kStyleCount - 1); }
