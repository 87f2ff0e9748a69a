// Shared fixture of the controller tests: a scripted window platform, small
// generated photos written to a temporary folder, and reference layers
// computed with a free-standing processing object.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/Unit1.h"
#include "app/headless.h"
#include "common/testutil.h"
#include "io/imageio.h"
#include "proc/imageproc.h"

// The headless platform plus a hook called on every progress step, so a
// test can look at the controller from inside a long command.
class TScriptedWindow : public THeadlessPlatform {
 public:
  std::function<void(int)> OnProgressStep;
  int StateChanges = 0;
  void ProgressChanged(int aPercent) override {
    THeadlessPlatform::ProgressChanged(aPercent);
    if (OnProgressStep) OnProgressStep(aPercent);
  }
  void StateChanged() override { ++StateChanges; }
};

// A photo-like 24-bit picture: gradients, a few hard shapes and texture.
inline void MakeTestPhoto(TRaster& aOut, int aWidth, int aHeight, unsigned aSeed = 1) {
  aOut.Allocate(aWidth, aHeight, pf24RGB);
  unsigned s = aSeed * 2654435761u;
  for (int y = 0; y < aHeight; ++y) {
    uint8_t* p = aOut.ScanLine(y);
    for (int x = 0; x < aWidth; ++x) {
      s = s * 1103515245u + 12345u;
      int noise = int((s >> 16) % 17) - 8;
      int r = x * 255 / std::max(1, aWidth - 1);
      int g = y * 255 / std::max(1, aHeight - 1);
      int b = 128 + ((x / 7 + y / 5) % 2 ? 60 : -60);
      int dx = x - aWidth / 3, dy = y - aHeight / 2;
      if (dx * dx + dy * dy < (aHeight / 4) * (aHeight / 4)) {
        r = 20;
        g = 30;
        b = 200;
      }
      if (x > aWidth * 2 / 3 && y < aHeight / 3) {
        r = 240;
        g = 240;
        b = 10;
      }
      auto c = [&](int v) { return uint8_t(std::clamp(v + noise, 0, 255)); };
      p[3 * x] = c(b);
      p[3 * x + 1] = c(g);
      p[3 * x + 2] = c(r);
    }
  }
}

// Writes aRaster to aPath (format by extension); fails the test if it cannot.
inline void WriteImage(const TRaster& aRaster, const std::string& aPath) {
  TRaster copy(aRaster);
  TImageIO io(&copy);
  io.SaveToFile(aPath);
  ASSERT_FALSE(io.Aborting()) << aPath << ": " << io.LastError();
}

inline bool ReadImage(TRaster& aOut, const std::string& aPath) {
  TImageIO io(&aOut);
  io.LoadFromFile(aPath);
  return !io.Aborting();
}

// aBase run through aOps on a free-standing processing object.
inline TRaster Derived(const TRaster& aBase, const std::function<void(TImageProc&)>& aOps) {
  TRaster r(aBase);
  TImageProc proc;
  proc.AttachRaster(&r);
  aOps(proc);
  return r;
}

#define EXPECT_SAME_PIXELS(a, b)                              \
  do {                                                        \
    std::string why_;                                         \
    EXPECT_TRUE(qbtest::SamePixels((a), (b), &why_)) << why_; \
  } while (0)

class AppTest : public ::testing::Test {
 protected:
  qbtest::TTempDir fDir;
  TScriptedWindow fWin;
  std::unique_ptr<TForm1> fForm;

  std::string SettingsPath() const { return fDir.File("Quenbrill.ini"); }
  TForm1& Form() {
    if (!fForm) fForm = std::make_unique<TForm1>(fWin, TFormOptions{true, SettingsPath()});
    return *fForm;
  }
  // Writes a generated photo and returns its path.
  std::string Photo(int aWidth = 120, int aHeight = 80, const std::string& aName = "photo.bmp",
                    unsigned aSeed = 1) {
    TRaster r;
    MakeTestPhoto(r, aWidth, aHeight, aSeed);
    std::string path = fDir.File(aName);
    WriteImage(r, path);
    return path;
  }
  std::string SamplePhoto() const { return qbtest::SourceDir() + "/data/sample/astronaut.jpg"; }
  void OpenPhoto(const std::string& aPath) {
    fWin.NextOpenPath = aPath;
    Form().Open();
  }
  TLayer& Layer(int i) { return *Form().View().Layers(i); }
};
