// The time shares of the progress figures (app/progress.h, the recipe's
// shares in app/styles.cpp): each step of reading, converting, drawing
// and writing a photo, timed on its own at the thread budget (median of
// --repeats, default 5), printed in milliseconds. The photo is the file
// given (the 6000 x 4000 benchmark JPEG of bench/peer.sh), else the
// benchmark image; the tables are in milliseconds on 6000 x 4000, so other
// sizes are scaled to it.
//   bench_shares [PHOTO] [--repeats N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/headless.h"
#include "app/styles.h"
#include "bench_common.h"
#include "core/parallel.h"
#include "io/imageio.h"
#include "layers/look.h"
#include "proc/imageproc.h"

namespace {

namespace fs = std::filesystem;

int gRepeats = 5;
double gScale = 1;  // to 6000 x 4000

// Median milliseconds of aRun over the repeats; aPrepare runs untimed
// before each.
double Median(const std::function<void()>& aPrepare, const std::function<void()>& aRun) {
  std::vector<double> ms;
  for (int i = 0; i < gRepeats; ++i) {
    aPrepare();
    const auto t0 = std::chrono::steady_clock::now();
    aRun();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2] * gScale;
}

void Row(const char* aWhat, double aMs) { std::printf("  %-34s %7.0f\n", aWhat, aMs); }

// One operation of the recipe on a copy of aInput that shares its pixels,
// as the conversion's layers start (the copy's detaching is timed with it).
double Op(const TRaster& aInput, const std::function<void(TImageProc&)>& aOp,
          TRaster* aResult = nullptr) {
  TRaster work;
  TImageProc proc;
  proc.fAutoUndo = false;
  proc.AttachRaster(&work);
  const double ms = Median([&] { work = aInput; }, [&] { aOp(proc); });
  if (aResult) *aResult = work;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string photo;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
      gRepeats = std::max(1, std::atoi(argv[++i]));
    else
      photo = argv[i];
  }
  char tmpl[] = "/tmp/qb_bench_shares_XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string folder = dir;

  TRaster source;
  if (photo.empty()) {
    source = qbbench::Photo24();
  } else {
    TImageIO io(&source);
    io.LoadFromFile(photo);
    if (io.Aborting()) {
      std::fprintf(stderr, "%s: %s\n", photo.c_str(), io.LastError().c_str());
      return 1;
    }
  }
  gScale = 6000.0 * 4000.0 / (double(source.Width()) * source.Height());
  std::printf("%d x %d, %d threads, median of %d, ms scaled to 6000 x 4000\n", source.Width(),
              source.Height(), ThreadBudget(), gRepeats);

  const struct {
    const char* Ext;
    const char* Name;
  } formats[] = {{"jpg", "JPEG"}, {"png", "PNG"}, {"tif", "TIFF"}, {"gif", "GIF"},
                 {"bmp", "BMP"},  {"pcx", "PCX"}, {"tga", "TGA"}};

  std::printf("read (cached file)\n");
  for (const auto& f : formats) {
    const std::string path = folder + "/photo." + f.Ext;
    TRaster copy(source);
    TImageIO out(&copy);
    out.SaveToFile(path);
    TRaster back;
    TImageIO in(&back);
    Row(f.Name, Median([] {}, [&] { in.LoadFromFile(path); }));
  }

  std::printf("conversion (the recipe's operations)\n");
  const int window = std::max(source.Width(), source.Height()) / 55;
  TRaster outline, cleaned, shaded, blurred;
  Row("Auto Enhance", Op(source, [](TImageProc& p) { p.AutoEnhance(0.35, 80); }));
  Row("hard black and white", Op(source, [](TImageProc& p) { p.ConvertToBWThreshold(-1); }));
  Row("outline: local threshold",
      Op(
          source, [&](TImageProc& p) { p.ConvertToBWLocalThreshold(window, tmMean, 4); },
          &outline));
  Row("outline: remove noise",
      Op(
          outline, [](TImageProc& p) { p.RemoveNoise(10, false); }, &cleaned));
  Row("outline: to 24 bits", Op(cleaned, [](TImageProc& p) { p.ConvertTo24Bit(); }));
  Row("grey", Op(source, [](TImageProc& p) { p.AdjustBrightnessContrastSaturation(0, 0, -100); }));
  Row("shading: contrast", Op(
                               source, [](TImageProc& p) { p.Contrast(35.0); }, &shaded));
  Row("shading: blur 3", Op(shaded, [](TImageProc& p) { p.Blur(3.0); }));
  Row("poster: blur 2", Op(
                            source, [](TImageProc& p) { p.Blur(2.0); }, &blurred));
  Row("poster: four colours", Op(blurred, [](TImageProc& p) { p.ConvertTo(4, dmOrdered); }));

  // The stack as Start Conversion leaves it, for the drawing and the writers.
  const std::string jpeg = folder + "/photo.jpg";
  THeadlessPlatform platform;
  TFormOptions options;
  options.UseSettings = false;
  TForm1 form(platform, options);
  if (!form.OpenFile(jpeg)) return 1;
  form.Proc().fAutoUndo = false;
  form.StartConversion();
  form.SelectStyle(3);
  const TStackLook look = TStackLook::Of(form.View());
  TRaster render;
  std::printf("a look (style 3)\n");
  Row("draw",
      Median([&] { render.FreeImage(); },
             [&] { RenderStackLook(form.View(), look, TForm1::kDocumentBackground, render); }));
  std::printf("write the look\n");
  for (const auto& f : formats) {
    const std::string path = folder + "/look." + f.Ext;
    TRaster copy(render);
    TImageIO out(&copy);
    Row(f.Name, Median([] {}, [&] { out.SaveToFile(path); }));
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
