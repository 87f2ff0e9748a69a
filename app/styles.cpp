// The thirteen looks of the style combo.
#include "app/styles.h"

#include <cctype>
#include <string>

//                                            layer 2   visible: 2  3  4  5  6   transparency   slider
const TStylePreset kStyles[kStyleCount] = {
    {0, "Original Grimtone Style", blMIN, {true, false, false, false, false}, -1, 0, false},
    {1, "Outline Only", blNormal, {true, false, false, false, false}, -1, 0, false},
    {2, "Shading Only", blMIN, {false, false, false, false, false}, -1, 0, false},
    {3, "Cartoon Colours", blMIN, {true, false, false, false, true}, 6, 255, true},
    {4, "Cartoon Outline", blNormal, {true, false, false, false, true}, 6, 255, true},
    {5, "Photo Greyscale", blMIN, {true, false, true, false, false}, 4, 255, true},
    {6, "Greyscale Outline", blNormal, {true, false, true, false, false}, 4, 255, true},
    {7, "Pale Colour Wash", blMIN, {true, true, false, false, false}, 3, 100, true},
    {8, "Pale Wash Outline", blNormal, {true, true, false, false, false}, 3, 100, true},
    {9, "Vivid Airbrush", blMIN, {true, false, false, true, false}, 5, 128, true},
    {10, "Airbrush Outline", blNormal, {true, false, false, true, false}, 5, 128, true},
    {11, "Photo Overlay", blMIN, {true, true, false, false, false}, 3, 255, true},
    {12, "Photo Outline", blNormal, {true, true, false, false, false}, 3, 255, true},
};

int FindStyle(std::string_view aName) {
  if (!aName.empty() && aName.size() <= 2 &&
      std::isdigit(static_cast<unsigned char>(aName[0])) &&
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
