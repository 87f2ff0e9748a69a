// Drawing, compositing and merging in bands of rows over the thread budget:
// the same bytes at budgets 1, 2 and 7, on pictures tall enough to split.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/testutil.h"
#include "core/parallel.h"
#include "layers/imageview.h"
#include "layers/look.h"
#include "layers/render.h"

namespace {

using qbtest::RandomImage;
using TBytes = std::vector<uint8_t>;

using TBudgetGuard = qbtest::TScopedThreadBudget;  // restores the budget a test changed

// Width, height and format go in ahead of the pixels, so two pictures with equal bytes but
// different shapes still compare unequal.
void Append(TBytes& aOut, const TRaster& aImg) {
  const int head[3] = {aImg.Width(), aImg.Height(), int(aImg.PixelFormat())};
  aOut.insert(aOut.end(), reinterpret_cast<const uint8_t*>(head),
              reinterpret_cast<const uint8_t*>(head + 3));
  for (int y = 0; y < aImg.Height(); ++y)
    aOut.insert(aOut.end(), aImg.ScanLine(y), aImg.ScanLine(y) + aImg.RowBytes());
  if (const TRaster* a = aImg.AlphaChannelOrNull()) Append(aOut, *a);
}

// Rows of 300 24-bit pixels: ranges of RowGrain(900) = 72 rows.
constexpr int kW = 300, kH = 700;

// The seed fixes the pixels, so every run of a case starts from identical input and only the
// budget differs.
TRaster Picture(uint32_t aSeed, TPixelFormat aFormat = pf24RGB, int aW = kW, int aH = kH) {
  TRaster r;
  RandomImage(r, aW, aH, aSeed, aFormat);
  return r;
}

// Partial alpha: a ramp over the rows and columns.
TRaster WithAlpha(TRaster aImg) {
  TRaster* a = aImg.AlphaChannel();
  for (int y = 0; y < a->Height(); ++y)
    for (int x = 0; x < a->Width(); ++x) a->ScanLine(y)[x] = uint8_t(x + 3 * y);
  // The renderer ignores an alpha channel marked Full, so the flag has to follow the values
  // written straight into the rows.
  a->SyncFull();
  return aImg;
}

// A stack of layers drawn differently: placed off layer 0, scaled, cropped,
// with alpha, paletted, interlaced by row parity, half transparent.
void BuildStack(TImageView& aView) {
  // Layer 0 exists already, so the added layers take indices 1 to 5; the cases below rely on this
  // order.
  aView.Layers(0)->Bitmap->Assign(Picture(1));
  const auto add = [&](const TRaster& aBitmap, TRenderOperation aOp) -> TLayer& {
    TLayer& l = *aView.Layers(aView.LayersAdd(aBitmap));
    l.Operation = aOp;
    return l;
  };
  TLayer& moved = add(WithAlpha(Picture(2)), blMIN);
  moved.PosX = -13;
  moved.PosY = 41;
  TLayer& scaled = add(Picture(3, pf8p, 110, 240), blNormal);
  // About 2.7 drawn rows share a source row: rows 71 and 72 both show row 26 (72 * 240 / 650), so
  // a band edge can fall inside such a run.
  scaled.ResizedWidth = 290;
  scaled.ResizedHeight = 650;
  scaled.Transparency = 150;
  // Row parity must come from the row's place in the picture; counted from the start of a band, it
  // would flip in bands beginning on an odd row.
  TLayer& cropped = add(Picture(4), blStereoEven);
  cropped.Cropped = true;
  cropped.PosX = 40;
  cropped.PosY = 90;
  add(Picture(5), blSoftLight).Transparency = 200;
  add(Picture(6), blHue);
}

// A case runs once per budget and appends to the buffer it is given, so it builds its pictures
// anew each time.
struct TCase {
  const char* name;
  std::function<void(TBytes&)> run;
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"renderer",
       [](TBytes& out) {
         const TRaster src = WithAlpha(Picture(10));
         struct TDraw {
           int dx, dy, dw, dh, sx, sy, sw, sh;
           TRenderOperation op;
           int transparency;
         };
         const TDraw draws[] = {
             {0, 0, kW, kH, 0, 0, kW, kH, blMIN, 255},           // 1:1, straight from the rows
             {-7, 20, 500, 900, 3, 2, 250, 600, blNormal, 255},  // enlarged and clipped
             {10, -30, 120, 300, 0, 0, kW, kH, blScreen, 99},    // shrunk
             {0, 1, kW, kH - 1, 0, 0, kW, kH, blStereoOdd, 255},
         };
         for (const TDraw& d : draws) {
           // A fresh destination keeps one draw from blending over the result of the one before.
           TRaster dst = Picture(11);
           RenderToRaster(src, dst, d.dx, d.dy, d.dw, d.dh, d.sx, d.sy, d.sw, d.sh, d.op,
                          d.transparency, true);
           Append(out, dst);
         }
         TRaster grey = Picture(12, pf8g), dst = Picture(13);
         RenderToRaster(grey, dst, 0, 0, kW, kH, 0, 0, kW, kH, blNormal, 255, false);
         Append(out, dst);
       }},
      {"stack composite and looks",
       [](TBytes& out) {
         TImageView view;
         BuildStack(view);
         TRaster composite;
         view.LayersDrawTo(composite);
         Append(out, composite);
         TStackLook look = TStackLook::Of(view);
         look.Layers[2].Visible = false;
         look.Layers[5].Operation = blDiv;
         TRaster drawn;
         // A failed ASSERT leaves only this lambda, and the loop over budgets goes on.
         ASSERT_TRUE(RenderStackLook(view, look, 0x203040, drawn));
         Append(out, drawn);
       }},
      {"merges",
       [](TBytes& out) {
         TImageView view;
         BuildStack(view);
         TRaster merged;
         for (auto [lower, upper] : {std::pair{0, 1}, {1, 2}, {3, 5}}) {
           view.LayersMergeTo(lower, upper, merged);
           Append(out, merged);
         }
       }},
  };
  return cases;
}

TEST(LayerBands, SameBytesForEveryBudget) {
  TBudgetGuard guard;
  // Guards the test's premise: 4 * 72 = 288 rows is well below 700. With a much larger grain the
  // pictures might not split, and the comparison would pass without testing anything.
  ASSERT_GT(kH, 4 * RowGrain(3 * kW));
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TBytes expect;
    // One thread gives the reference, so the test shows that budgets agree, not that the pixels
    // are right.
    SetThreadBudget(1);
    c.run(expect);
    for (int budget : {2, 7}) {
      SetThreadBudget(budget);
      TBytes got;
      c.run(got);
      EXPECT_TRUE(got == expect) << "budget " << budget;
    }
  }
}

}  // namespace
