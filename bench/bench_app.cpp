// The main job through the controller on a 6000 x 4000 photo saved as JPEG:
// Open, Start Conversion (Auto Enhance off), the style "Cartoon Colours",
// Save as PNG. Each step is timed on its own; the whole job reports the
// process's peak memory per photo pixel and what the document holds.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Unit1.h"
#include "app/headless.h"
#include "app/styles.h"
#include "bench_common.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/qb_bench_app_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return folder;
}

// The benchmark photo as a JPEG of the default quality, written once.
const std::string& PhotoJpeg() {
  static const std::string path = [] {
    std::string p = Folder() + "/photo.jpg";
    TRaster copy(qbbench::Photo24());
    TImageIO io(&copy);
    io.SaveToFile(p);
    if (io.Aborting()) {
      std::fprintf(stderr, "cannot write %s: %s\n", p.c_str(), io.LastError().c_str());
      std::exit(1);
    }
    return p;
  }();
  return path;
}

constexpr size_t kPhotoBytes = size_t(qbbench::kPhotoWidth) * qbbench::kPhotoHeight * 3;
constexpr double kPhotoPixels = double(qbbench::kPhotoWidth) * qbbench::kPhotoHeight;

TFormOptions NoSettings() { return TFormOptions{false, {}}; }

double PeakBytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) * 1024.0;  // kilobytes on Linux
}

size_t RasterBytes(const TRaster& aR) {
  size_t n = aR.Rowlen() * size_t(std::max(0, aR.Height()));
  if (const TRaster* a = aR.AlphaChannelOrNull())
    n += a->Rowlen() * size_t(std::max(0, a->Height()));
  return n;
}

// Bytes held by the layers and by the undo and redo snapshots.
void ReportDocument(benchmark::State& aState, TForm1& aForm) {
  size_t layers = 0, undo = 0;
  for (int i = 0; i < aForm.View().GetLayersCount(); ++i)
    layers += RasterBytes(*aForm.View().Layers(i)->Bitmap);
  for (int i = 0; i < aForm.Proc().GetUndoCount(); ++i)
    if (const TUndoEntry* e = aForm.Proc().UndoEntryAt(i); e && e->fImage)
      undo += RasterBytes(*e->fImage);
  aState.counters["layers_B_px"] = double(layers) / kPhotoPixels;
  aState.counters["undo_B_px"] = double(undo) / kPhotoPixels;
  aState.counters["undo_entries"] = aForm.Proc().GetUndoCount();
  aState.counters["scratch_B_px"] = double(RasterBytes(aForm.ScratchBitmap())) / kPhotoPixels;
}

void BM_Open(benchmark::State& aState) {
  const std::string& path = PhotoJpeg();
  THeadlessPlatform win;
  TForm1 form(win, NoSettings());
  for (auto _ : aState) {
    if (!form.OpenFile(path)) aState.SkipWithError(form.LastError().c_str());
  }
  qbbench::ReportMemcpyRatio(aState, kPhotoBytes);
}

void BM_StartConversion(benchmark::State& aState) {
  const std::string& path = PhotoJpeg();
  THeadlessPlatform win;
  TForm1 form(win, NoSettings());
  for (auto _ : aState) {
    aState.PauseTiming();
    form.OpenFile(path);
    aState.ResumeTiming();
    form.StartConversion();
  }
  qbbench::ReportMemcpyRatio(aState, kPhotoBytes);
  ReportDocument(aState, form);
}

void BM_StyleCartoonColours(benchmark::State& aState) {
  THeadlessPlatform win;
  TForm1 form(win, NoSettings());
  form.OpenFile(PhotoJpeg());
  form.StartConversion();
  const int cartoon = FindStyle("Cartoon Colours");
  for (auto _ : aState) {
    aState.PauseTiming();
    form.SelectStyle(FindStyle("Pale Colour Wash"));  // so the slider moves again
    aState.ResumeTiming();
    form.SelectStyle(cartoon);
  }
  qbbench::ReportMemcpyRatio(aState, kPhotoBytes);
}

void BM_SavePng(benchmark::State& aState) {
  THeadlessPlatform win;
  TForm1 form(win, NoSettings());
  form.OpenFile(PhotoJpeg());
  form.StartConversion();
  form.SelectStyle(FindStyle("Cartoon Colours"));
  const std::string out = Folder() + "/out.png";
  for (auto _ : aState) {
    if (!form.SaveFile(out)) aState.SkipWithError(form.LastError().c_str());
  }
  qbbench::ReportMemcpyRatio(aState, kPhotoBytes);
}

// The whole job, once per iteration; peak memory per photo pixel of the
// process so far (the job dominates it: earlier steps hold less).
void BM_MainJob(benchmark::State& aState) {
  const std::string& path = PhotoJpeg();
  const std::string out = Folder() + "/job.png";
  for (auto _ : aState) {
    THeadlessPlatform win;
    TForm1 form(win, NoSettings());
    form.OpenFile(path);
    form.StartConversion();
    form.SelectStyle(FindStyle("Cartoon Colours"));
    if (!form.SaveFile(out)) aState.SkipWithError(form.LastError().c_str());
    aState.PauseTiming();
    ReportDocument(aState, form);
    aState.ResumeTiming();
  }
  qbbench::ReportMemcpyRatio(aState, kPhotoBytes);
  aState.counters["peak_B_px"] = PeakBytes() / kPhotoPixels;
}

}  // namespace

BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StartConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StyleCartoonColours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SavePng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MainJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

QB_BENCHMARK_MAIN();
