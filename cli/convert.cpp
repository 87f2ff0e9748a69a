// quenbrill convert: photos to comic looks through the window's own controller
// commands (Open, Start Conversion, the style command, the opacity slider,
// Save), one controller per photo, photos in parallel.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "app/Unit1.h"
#include "app/headless.h"
#include "app/progress.h"
#include "app/styles.h"
#include "cli/cli.h"
#include "core/parallel.h"
#include "io/imageio.h"
#include "layers/blend.h"
#include "layers/look.h"

namespace qbcli {

namespace {

struct TConvertOptions {
  std::vector<std::string> Photos;
  std::string Out;
  std::string Style = "0";
  bool AllStyles = false;
  bool AutoEnhance = false;
  int Opacity = -1;        // -1: the slider is left where the look puts it
  int OutlineWindow = -1;  // -1: what Open sets
  std::string ExportLayers;
  std::string Sheet;
  std::string Format = "png";
  int Jobs = 0;     // 0: as many as the threads and the memory allow
  int Threads = 0;  // 0: ThreadBudget()
  bool Quiet = false;
  bool Verbose = false;
  bool NoAutoOrient = false;
};

// Peak memory of one photo's conversion, per pixel of the photo, for the
// admission of photos: measured with /usr/bin/time -f %M on the 6000 x 4000
// benchmark photo (JPEG in) at one thread, as photos of a batch run: one
// look to JPEG 442 MiB (19.3 B/px with the process's own 10 MB), PCX and
// TGA the same, GIF 461 MiB, PNG 505, BMP 505, TIFF 510 (22.3 B/px): those
// writers hold the whole encoded file as well. 15 photos of 12000 x 8000
// to JPEG at once peaked at 18.6 B/px each. With --all-styles at 15
// threads (13 looks drawn and encoded at once) each look in work added 3.2
// B/px to JPEG, 3.8 to GIF, 4.4 to 4.7 to PNG and 5.7 to BMP and TIFF.
// Rounded up for codecs that buffer more.
constexpr double kPhotoBytesPerPixel = 20;
constexpr double kLookBytesPerPixel = 3.5;
constexpr uint64_t kPhotoFixedBytes = uint64_t(16) << 20;

// What writing aFileType adds to the two figures above.
struct TWriteMemory {
  double Photo = 0, Look = 0;
};
TWriteMemory WriteMemory(int aFileType) {
  switch (aFileType) {
    case ioPNG:
      return {3, 1.5};
    case ioBMP:
    case ioTIFF:
      return {3, 2.5};
    case ioGIF:
      return {1, 0.5};
    default:
      return {};
  }
}

std::string Mib(uint64_t aBytes) { return std::to_string((aBytes + (1 << 19)) >> 20) + " MiB"; }

// What one photo writes.
struct TPhotoPlan {
  std::string Photo;
  std::string Name;                  // file name part, for messages
  std::vector<std::string> Outputs;  // one, or one per look (index = look)
  std::string LayersDir;             // empty: no export
  std::string Sheet;                 // empty: no contact sheet
};

// The headless platform with the progress bar hooked to the controller's.
class TCliPlatform : public THeadlessPlatform {
 public:
  std::function<void(int)> OnProgressChanged;
  void ProgressChanged(int aPercent) override {
    THeadlessPlatform::ProgressChanged(aPercent);
    if (OnProgressChanged) OnProgressChanged(aPercent);
  }
  void ClipboardSetImage(const TRaster&) override {}  // no clipboard here
};

// ---- the contact sheet -----------------------------------------------------------

constexpr int kSheetColumns = 5;
constexpr int kSheetCell = 400;  // longer side of one look, at most
constexpr int kSheetGap = 8;

// Box-filter reduction of aSrc (any format) into the rectangle at
// (aX, aY, aW, aH) of aDst (pf24RGB): each target pixel is the rounded mean
// of the source pixels it covers.
void ScaleInto(const TRaster& aSrc, TRaster& aDst, int aX, int aY, int aW, int aH) {
  TRaster converted;
  const TRaster* src = &aSrc;
  if (aSrc.PixelFormat() != pf24RGB) {
    if (!ConvertRaster(aSrc, converted, pf24RGB)) return;
    src = &converted;
  }
  const int sw = src->Width(), sh = src->Height();
  std::vector<int> x0(size_t(aW) + 1);
  for (int x = 0; x <= aW; ++x) x0[size_t(x)] = int(int64_t(x) * sw / aW);
  std::vector<uint64_t> sum(size_t(aW) * 3);
  for (int y = 0; y < aH; ++y) {
    const int y0 = int(int64_t(y) * sh / aH);
    const int y1 = std::max(y0 + 1, int(int64_t(y + 1) * sh / aH));
    std::fill(sum.begin(), sum.end(), 0);
    for (int sy = y0; sy < y1; ++sy) {
      const uint8_t* row = src->ScanLine(sy);
      for (int x = 0; x < aW; ++x) {
        const int xe = std::max(x0[size_t(x)] + 1, x0[size_t(x) + 1]);
        uint64_t b = 0, g = 0, r = 0;
        for (int sx = x0[size_t(x)]; sx < xe; ++sx) {
          b += row[sx * 3];
          g += row[sx * 3 + 1];
          r += row[sx * 3 + 2];
        }
        sum[size_t(x) * 3] += b;
        sum[size_t(x) * 3 + 1] += g;
        sum[size_t(x) * 3 + 2] += r;
      }
    }
    uint8_t* out = aDst.ScanLine(aY + y) + size_t(aX) * 3;
    for (int x = 0; x < aW; ++x) {
      const int xe = std::max(x0[size_t(x)] + 1, x0[size_t(x) + 1]);
      const uint64_t n = uint64_t(xe - x0[size_t(x)]) * uint64_t(y1 - y0);
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = uint8_t((sum[size_t(x) * 3 + c] + n / 2) / n);
    }
  }
}

class TSheet {
 public:
  bool Begin(int aPhotoWidth, int aPhotoHeight) {
    const int longer = std::max(aPhotoWidth, aPhotoHeight);
    const double scale = longer > kSheetCell ? double(kSheetCell) / longer : 1.0;
    fCellW = std::max(1, int(aPhotoWidth * scale));
    fCellH = std::max(1, int(aPhotoHeight * scale));
    const int rows = (kStyleCount + kSheetColumns - 1) / kSheetColumns;
    if (!fImage.Allocate(kSheetColumns * fCellW + (kSheetColumns + 1) * kSheetGap,
                         rows * fCellH + (rows + 1) * kSheetGap, pf24RGB))
      return false;
    fImage.Fill(0xFFFFFF);
    return true;
  }
  void Add(int aLook, const TRaster& aRender) {
    const int col = aLook % kSheetColumns, row = aLook / kSheetColumns;
    ScaleInto(aRender, fImage, kSheetGap + col * (fCellW + kSheetGap),
              kSheetGap + row * (fCellH + kSheetGap), fCellW, fCellH);
  }
  TRaster& Image() { return fImage; }

 private:
  TRaster fImage;
  int fCellW = 1, fCellH = 1;
};

// ---- drawing and writing the looks ---------------------------------------------------

// Draws and writes every look of aLooks, several at once on the thread
// budget's pool. Each write is the window's Save: the controller's stack
// drawn with the look over white (only its bitmaps and places are read
// there, which nothing changes meanwhile), then the scratch I/O object's
// parameters with the image information reset and SaveToFile. aReport is
// told the percent of all the looks done, from any of the threads. False
// with the error of the lowest failed look.
bool WriteLooks(TForm1& aForm, const std::vector<TStackLook>& aLooks,
                const std::vector<std::string>& aPaths, TSheet* aSheet,
                const std::function<void(int)>& aReport, std::string& aError) {
  const TIOParams& params = aForm.ScratchIO().Params;
  const TImageView& stack = aForm.View();
  const size_t count = aLooks.size();
  std::vector<std::string> errors(count);
  // Each look's progress: drawn is half of it until its writer reports.
  std::vector<std::atomic<int>> done(count);
  const auto tell = [&](size_t aLook, int aPercent) {
    done[aLook].store(aPercent, std::memory_order_relaxed);
    int sum = 0;
    for (const std::atomic<int>& d : done) sum += d.load(std::memory_order_relaxed);
    aReport(int(sum / int(count)));
  };
  const double drawShare =
      kRenderShare * 100 /
      (kRenderShare + WriteShare(WriteTypeOf(aPaths.empty() ? "" : aPaths[0])));
  const auto writeOne = [&](size_t aLook) -> bool {
    const std::string path = aLook < aPaths.size() ? aPaths[aLook] : std::string();
    TRaster render;
    if (!RenderStackLook(stack, aLooks[aLook], TForm1::kDocumentBackground, render)) {
      errors[aLook] = FileError(path, "not enough memory to draw the look");
      return false;
    }
    // Cells of the sheet do not overlap, so looks draw into it at once.
    if (aSheet) aSheet->Add(int(aLook), render);
    if (path.empty()) return true;
    const int drawn = int(drawShare);
    tell(aLook, drawn);
    TImageIO io(&render);
    io.Params.Assign(params);
    io.Params.ResetInfo();
    io.Params.UpdateEXIFThumbnail();
    io.OnProgress = [&](int aPercent) { tell(aLook, drawn + (100 - drawn) * aPercent / 100); };
    io.SaveToFile(path);
    if (!io.Aborting()) return true;
    errors[aLook] =
        FileError(path, io.LastError().empty() ? "cannot write the file" : io.LastError());
    return false;
  };
  ParallelFor(0, int(count), 1, [&](int aFirst, int aEnd) {
    for (int look = aFirst; look < aEnd; ++look) {
      try {
        writeOne(size_t(look));
      } catch (const std::bad_alloc&) {
        errors[size_t(look)] = FileError(aPaths.empty() ? aForm.FileName() : aPaths[size_t(look)],
                                         "not enough memory to write the look");
      } catch (const std::exception& e) {
        errors[size_t(look)] =
            FileError(aPaths.empty() ? aForm.FileName() : aPaths[size_t(look)], e.what());
      }
      tell(size_t(look), 100);
    }
  });
  for (const std::string& e : errors)
    if (!e.empty()) {
      aError = e;
      return false;
    }
  return true;
}

// ---- one photo -------------------------------------------------------------------

// The file --export-layers writes layer aIndex to.
std::string LayerFileName(int aIndex) { return "layer" + std::to_string(aIndex) + ".png"; }

std::string LayersTsv(TImageView& aView) {
  std::ostringstream s;
  s << "index\tVisible\tOperation\tTransparency\tPosX\tPosY\tPixelFormat\n";
  for (int i = 0; i < aView.GetLayersCount(); ++i) {
    const TLayer* l = aView.Layers(i);
    const TBlendInfo& b = kBlendTable[l->Operation < kRenderOperationCount ? l->Operation : 0];
    s << i << '\t' << (l->Visible ? 1 : 0) << '\t' << (*b.text ? b.text : b.id) << '\t'
      << l->Transparency << '\t' << l->PosX << '\t' << l->PosY << '\t'
      << PixelFormatName(l->Bitmap->PixelFormat()) << '\n';
  }
  return s.str();
}

// Writes the layers (at once, on the thread budget's pool) and their table;
// aReport is told the percent of all the layers written.
bool ExportLayers(TForm1& aForm, const std::string& aDir, const std::function<void(int)>& aReport,
                  std::string& aError) {
  TImageView& view = aForm.View();
  const int count = view.GetLayersCount();
  std::vector<std::string> errors(size_t(std::max(0, count)));
  std::vector<std::atomic<int>> done(errors.size());
  const auto tell = [&](int aLayer, int aPercent) {
    done[size_t(aLayer)].store(aPercent, std::memory_order_relaxed);
    int sum = 0;
    for (const std::atomic<int>& d : done) sum += d.load(std::memory_order_relaxed);
    aReport(sum / std::max(1, count));
  };
  ParallelFor(0, count, 1, [&](int aFirst, int aEnd) {
    for (int i = aFirst; i < aEnd; ++i) {
      const std::string path = (fs::path(aDir) / LayerFileName(i)).string();
      try {
        // A copy, so that a writer's format conversion cannot touch the layer.
        TRaster copy(*view.Layers(i)->Bitmap);
        SaveImage(copy, path, errors[size_t(i)], [&](int aPercent) { tell(i, aPercent); });
      } catch (const std::bad_alloc&) {
        errors[size_t(i)] = FileError(path, "not enough memory to write the layer");
      }
      tell(i, 100);
    }
  });
  for (const std::string& e : errors)
    if (!e.empty()) {
      aError = e;
      return false;
    }
  return WriteTextFile((fs::path(aDir) / "layers.tsv").string(), LayersTsv(view), aError);
}

// The steps of one photo's progress figure, in order; those the photo does
// not take have no share.
enum TPhotoStep : size_t { psRead, psConvert, psWrite, psLayers, psLooks, psSheet, psStepCount };

// Their time shares (the unit of app/progress.h), for a photo of aPixels
// whose looks are written aWriters at once. With the 6000 x 4000 benchmark
// JPEG at 15 threads one look to JPEG took 0.30 s (read 70 ms, the
// conversion 160, the look 90).
std::vector<double> PhotoShares(const TConvertOptions& aOpt, const TPhotoPlan& aPlan,
                                uint64_t aPixels, int aWriters) {
  const double scale = double(aPixels) / (6000.0 * 4000.0);
  std::vector<double> shares(psStepCount, 0.0);
  shares[psRead] = ReadShare(ReadTypeOf(aPlan.Photo)) * scale;
  TConversionSettings settings;
  settings.AutoEnhance = aOpt.AutoEnhance;
  for (double s : ConversionSteps(settings).Shares) shares[psConvert] += s * scale;
  // aCount pictures written aWriters at once: a writer that runs on the
  // whole budget takes the threads of the others, so the times add up; a
  // serial one shares them out in rounds. The drawing runs on the whole
  // budget.
  const auto written = [&](int aFileType, int aCount) {
    const int rounds = (aCount + aWriters - 1) / std::max(1, aWriters);
    return WriteShare(aFileType) * (WriteRunsInParallel(aFileType) ? aCount : rounds);
  };
  const int type = WriteTypeOf(aPlan.Outputs[0]);
  if (aOpt.AllStyles)
    shares[psLooks] = (kRenderShare * kStyleCount + written(type, kStyleCount)) * scale;
  else
    shares[psWrite] = (kRenderShare + WriteShare(type)) * scale;
  if (!aPlan.LayersDir.empty()) shares[psLayers] = written(ioPNG, kConvertedLayerCount) * scale;
  if (!aPlan.Sheet.empty()) {
    if (!aOpt.AllStyles) shares[psLooks] = kRenderShare * kStyleCount * scale;
    shares[psSheet] = WriteShare(WriteTypeOf(aPlan.Sheet)) * 0.1;  // about a tenth of the photo
  }
  return shares;
}

// Runs the window's commands on photo aIndex of the batch. Returns false
// with aError set when something could not be read or written.
bool ConvertPhoto(const TConvertOptions& aOpt, int aStyle, const TPhotoPlan& aPlan, size_t aIndex,
                  uint64_t aPixels, int aWriters, TJobMeter& aMeter, std::string& aError) {
  const int writers = aWriters;
  aMeter.Begin(aIndex, aPlan.Name, PhotoShares(aOpt, aPlan, aPixels, writers));
  const auto report = [&](int aPercent) { aMeter.Report(aIndex, aPercent); };
  TCliPlatform platform;
  platform.OnProgressChanged = report;
  TFormOptions formOptions;
  formOptions.UseSettings = false;
  formOptions.AutoOrient = !aOpt.NoAutoOrient;
  TForm1 form(platform, formOptions);
  auto failed = [&](const std::string& aFile, const std::string& aWhat) {
    const std::string& cause = !form.LastError().empty() ? form.LastError() : aWhat;
    aError = FileError(aFile, cause);
    return false;
  };

  aMeter.Seek(aIndex, psRead, "reading");
  if (!form.OpenFile(aPlan.Photo)) return failed(aPlan.Photo, "cannot read the file");
  // The command line never undoes: the undo copies would only cost memory.
  form.Proc().fAutoUndo = false;
  if (aOpt.OutlineWindow >= 0) form.SetOutlineWindow(aOpt.OutlineWindow);
  if (aOpt.AutoEnhance) form.SetAutoEnhance(true);
  form.SelectStyle(aStyle);  // one layer yet: only chooses the look the conversion applies

  aMeter.Seek(aIndex, psConvert, "converting");
  form.StartConversion();
  if (form.State() != fsConverted || form.View().GetLayersCount() != kConvertedLayerCount)
    return failed(aPlan.Photo, "the conversion did not complete");
  if (aOpt.Opacity >= 0) form.SetOpacityPosition(aOpt.Opacity);

  aMeter.Seek(aIndex, psWrite, "writing");
  if (!aOpt.AllStyles && !form.SaveFile(aPlan.Outputs[0]))
    return failed(aPlan.Outputs[0], "cannot write the file");

  aMeter.Seek(aIndex, psLayers, "writing layers");
  if (!aPlan.LayersDir.empty() && !ExportLayers(form, aPlan.LayersDir, report, aError))
    return false;

  if (!aOpt.AllStyles && aPlan.Sheet.empty()) return true;

  // Every look from the one conversion: the style command and the slider
  // through the controller for each look, then the drawing and writing of
  // all of them at once.
  TSheet sheet;
  const bool withSheet = !aPlan.Sheet.empty();
  if (withSheet &&
      !sheet.Begin(form.View().Layers(0)->Bitmap->Width(), form.View().Layers(0)->Bitmap->Height()))
    return failed(aPlan.Sheet, "not enough memory for the contact sheet");
  std::vector<TStackLook> looks;
  for (int look = 0; look < kStyleCount; ++look) {
    form.SelectStyle(look);
    if (aOpt.Opacity >= 0) form.SetOpacityPosition(aOpt.Opacity);
    looks.push_back(TStackLook::Of(form.View()));
  }
  aMeter.Seek(aIndex, psLooks, "writing looks");
  if (!WriteLooks(form, looks, aOpt.AllStyles ? aPlan.Outputs : std::vector<std::string>(),
                  withSheet ? &sheet : nullptr, report, aError))
    return false;
  aMeter.Seek(aIndex, psSheet, "writing the sheet");
  if (withSheet && !SaveImage(sheet.Image(), aPlan.Sheet, aError, report)) return false;
  return true;
}

// ---- planning --------------------------------------------------------------------

std::vector<TPhotoPlan> Plan(const TConvertOptions& aOpt) {
  const bool single = aOpt.Photos.size() == 1 && !aOpt.AllStyles;
  std::error_code ec;
  const bool folder =
      !single || fs::is_directory(aOpt.Out, ec) || (!aOpt.Out.empty() && aOpt.Out.back() == '/');
  std::string ext = aOpt.Format;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (folder) {
    if (!CanWriteExtension("x." + ext))
      throw TUsageError("--format " + aOpt.Format + ": cannot write that format (use " +
                        WritableFormatList("", " or ") + ")");
    if (fs::exists(aOpt.Out, ec) && !fs::is_directory(aOpt.Out, ec))
      throw TUsageError("-o " + aOpt.Out + ": " +
                        (single ? "" : "several photos or --all-styles write a folder, and ") +
                        "this is an existing file, not a folder");
  } else {
    CheckOutputExtension(aOpt.Out);
  }
  if (!aOpt.Sheet.empty()) CheckOutputExtension(aOpt.Sheet);

  std::vector<TPhotoPlan> plans;
  std::vector<std::string> outputs;
  for (const std::string& photo : aOpt.Photos) {
    TPhotoPlan p;
    p.Photo = photo;
    p.Name = fs::path(photo).filename().string();
    const std::string stem = fs::path(photo).stem().string();
    if (!folder) {
      p.Outputs.push_back(aOpt.Out);
    } else if (!aOpt.AllStyles) {
      p.Outputs.push_back((fs::path(aOpt.Out) / (stem + "." + ext)).string());
    } else {
      for (const TStylePreset& s : kStyles) {
        char index[8];
        std::snprintf(index, sizeof index, "%02d", s.Index);
        p.Outputs.push_back(
            (fs::path(aOpt.Out) / (stem + "-" + index + "-" + Slug(s.Name) + "." + ext)).string());
      }
    }
    if (!aOpt.ExportLayers.empty()) {
      p.LayersDir = aOpt.Photos.size() == 1 ? aOpt.ExportLayers
                                            : (fs::path(aOpt.ExportLayers) / stem).string();
      for (int i = 0; i < kConvertedLayerCount; ++i)
        outputs.push_back((fs::path(p.LayersDir) / LayerFileName(i)).string());
      outputs.push_back((fs::path(p.LayersDir) / "layers.tsv").string());
    }
    if (!aOpt.Sheet.empty()) {
      if (aOpt.Photos.size() == 1) {
        p.Sheet = aOpt.Sheet;
      } else {  // sheet.png -> sheet-<photo>.png
        const fs::path s(aOpt.Sheet);
        p.Sheet =
            (s.parent_path() / (s.stem().string() + "-" + stem + s.extension().string())).string();
      }
      outputs.push_back(p.Sheet);
    }
    outputs.insert(outputs.end(), p.Outputs.begin(), p.Outputs.end());
    plans.push_back(std::move(p));
  }
  CheckOutputsAgainstInputs(aOpt.Photos, outputs);
  return plans;
}

bool MakeFolder(const std::string& aPath) {
  if (aPath.empty()) return true;
  std::error_code ec;
  fs::create_directories(aPath, ec);
  if (ec || !fs::is_directory(aPath)) {
    PrintError(aPath + ": cannot create the folder: " + (ec ? ec.message() : "not a folder"));
    return false;
  }
  return true;
}

int RunConvert(const TConvertOptions& aOpt) {
  const int style = aOpt.AllStyles ? 0 : FindStyle(aOpt.Style);
  const std::vector<TPhotoPlan> plans = Plan(aOpt);

  // Folders first: a photo whose folder cannot be made fails alone.
  std::vector<char> ready(plans.size(), 1);
  for (size_t i = 0; i < plans.size(); ++i) {
    const TPhotoPlan& p = plans[i];
    if (!MakeFolder(fs::path(p.Outputs[0]).parent_path().string()) || !MakeFolder(p.LayersDir) ||
        (!p.Sheet.empty() && !MakeFolder(fs::path(p.Sheet).parent_path().string())))
      ready[i] = 0;
  }

  // Photos run on threads of their own, each joining the shared pool's
  // work while its kernels run: the pool gets the budget less the photo
  // threads beyond the first, so photos, strips and writers together use
  // at most the budget's threads.
  const int threads = UseThreads(aOpt.Threads);
  const size_t jobs = std::min({aOpt.Jobs > 0 ? size_t(aOpt.Jobs) : size_t(threads),
                                size_t(threads), std::max<size_t>(1, plans.size())});
  SetThreadBudget(threads - int(jobs) + 1);
  const int writers = std::max(1, std::min(ThreadBudget(), kStyleCount));

  // Photos start in input order, each only while the estimated memory of
  // the photos in flight fits what is available (one always may start).
  // --jobs given sets the count alone.
  TPhotoMemory model;
  TWriteMemory written = WriteMemory(plans.empty() ? 0 : WriteTypeOf(plans[0].Outputs[0]));
  if (!aOpt.ExportLayers.empty() || !aOpt.Sheet.empty()) {  // layers and sheets: PNG mostly
    written.Photo = std::max(written.Photo, WriteMemory(ioPNG).Photo);
    written.Look = std::max(written.Look, WriteMemory(ioPNG).Look);
  }
  model.BytesPerPixel = kPhotoBytesPerPixel + written.Photo;
  if (aOpt.AllStyles || !aOpt.Sheet.empty() || !aOpt.ExportLayers.empty()) {
    model.BytesPerPixelPerWriter = kLookBytesPerPixel + written.Look;
    model.Writers = writers;
  }
  model.FixedBytes = kPhotoFixedBytes;
  const bool memoryGate = aOpt.Jobs <= 0;
  const uint64_t available = AvailableMemory();
  if (aOpt.Verbose)
    PrintNote(std::to_string(plans.size()) + (plans.size() == 1 ? " photo" : " photos") + " on " +
              std::to_string(threads) + (threads == 1 ? " thread" : " threads") + ", at most " +
              std::to_string(jobs) + " at once" +
              (memoryGate ? " while their memory fits " + Mib(available) : ""));

  TProgressBar bar(aOpt.Quiet, plans.size());
  TJobMeter meter(bar, plans.size());
  struct TResult {
    bool Done = false;
    bool Ok = false;
    std::string Error;
  };
  std::vector<TResult> results(plans.size());
  std::mutex mutex;  // guards results and the admission below
  std::condition_variable admitted;
  size_t reported = 0;  // results[0 .. reported) have been reported, in input order
  size_t next = 0;      // the next photo to start
  size_t inFlight = 0;
  uint64_t inFlightBytes = 0;
  std::vector<uint64_t> pixels(plans.size(), 0);

  // Takes the next photo when it may start; false when none is left.
  auto admit = [&](size_t& aIndex, uint64_t& aBytes) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (next >= plans.size()) return false;
      uint64_t w = 0, h = 0;
      if (PeekPictureSize(plans[next].Photo, w, h)) pixels[next] = w * h;
      aBytes = memoryGate ? EstimatePhotoBytes(plans[next].Photo, model) : 0;
      if (inFlight == 0 || inFlightBytes + aBytes <= available) break;
      admitted.wait(lock);
    }
    aIndex = next++;
    ++inFlight;
    inFlightBytes += aBytes;
    if (aOpt.Verbose)
      PrintNote(plans[aIndex].Name + ": started, " + std::to_string(inFlight) + " in flight" +
                (memoryGate ? ", " + Mib(inFlightBytes) + " of " + Mib(available) : ""));
    return true;
  };

  auto runOne = [&](size_t i, uint64_t aBytes) {
    std::string error;
    bool ok = false;
    if (ready[i]) {
      try {
        ok = ConvertPhoto(aOpt, style, plans[i], i, pixels[i], writers, meter, error);
      } catch (const std::bad_alloc&) {
        error = FileError(plans[i].Photo, "not enough memory");
      } catch (const std::exception& e) {
        error = FileError(plans[i].Photo, e.what());
      }
    }
    meter.Done(i);
    bar.JobDone();
    std::lock_guard lock(mutex);
    --inFlight;
    inFlightBytes -= aBytes;
    admitted.notify_all();
    results[i] = {true, ok, error};
    while (reported < results.size() && results[reported].Done) {
      if (!results[reported].Ok && !results[reported].Error.empty())
        PrintError(results[reported].Error);
      ++reported;
    }
  };
  auto work = [&] {
    size_t i = 0;
    uint64_t bytes = 0;
    while (admit(i, bytes)) runOne(i, bytes);
  };

  if (jobs <= 1) {
    work();
  } else {
    std::vector<std::thread> workers;
    for (size_t t = 0; t < jobs; ++t) workers.emplace_back(work);
    for (std::thread& w : workers) w.join();
  }

  const bool allOk =
      std::all_of(results.begin(), results.end(), [](const TResult& r) { return r.Ok; });
  return allOk ? kExitOk : kExitFailed;
}

}  // namespace

TCommand AddConvert(CLI::App& aApp) {
  auto opt = std::make_shared<TConvertOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "convert", "Turn photos into comic looks, as Start Conversion and Save do in the window");
  sub->add_option("PHOTO", opt->Photos, "Photos to convert")->required();
  sub->add_option("-o,--output", opt->Out,
                  "Output file for one photo and one look; else a folder (created if missing)")
      ->required();
  auto* style = sub->add_option("-s,--style", opt->Style,
                                "Look: index " + StyleIndexRange() +
                                    " or name as 'quenbrill styles' lists them (case ignored)")
                    ->default_str("0")
                    ->check([](const std::string& aValue) -> std::string {
                      if (FindStyle(aValue) >= 0) return "";
                      return "no style '" + aValue + "' (give " + StyleIndexRange() +
                             " or a name listed by 'quenbrill styles')";
                    });
  sub->add_flag("-a,--all-styles", opt->AllStyles,
                "Write every look: PHOTO-NN-name.EXT in the output folder, from one conversion")
      ->excludes(style);
  sub->add_flag("--auto-enhance", opt->AutoEnhance, "Tick \"Auto Enhance\" before the conversion");
  sub->add_option("--opacity", opt->Opacity, "Move the opacity slider to 0..255 after the look")
      ->check(CLI::Range(0, 255));
  sub->add_option("--outline-window", opt->OutlineWindow,
                  "Outline window size 0..100 (default: larger side / 55, as Open sets it)")
      ->check(CLI::Range(0, 100));
  sub->add_option("--export-layers", opt->ExportLayers,
                  "Also write the " + std::to_string(kConvertedLayerCount) + " layers (" +
                      LayerFileName(0) + " .. " + LayerFileName(kConvertedLayerCount - 1) +
                      ") and layers.tsv here, as the look leaves them (with --all-styles: "
                      "look 0); one subfolder per photo when there are several");
  sub->add_option("--sheet", opt->Sheet,
                  "Also write one picture with all " + std::to_string(kStyleCount) +
                      " looks in a grid, scaled down (NAME-PHOTO.EXT per photo when there "
                      "are several)");
  sub->add_option("-j,--jobs", opt->Jobs,
                  "Photos converted at once, at most the threads (default: as many as the "
                  "threads, while the photos' memory fits the memory available)")
      ->check(CLI::Range(1, 1024));
  AddMaxPixelsOption(*sub);
  sub->add_option("--threads", opt->Threads,
                  "Threads for photos, strips and writers together (default: the CPUs this "
                  "process may use, or QUENBRILL_THREADS)")
      ->check(CLI::Range(1, 4096));
  sub->add_option(
         "-f,--format", opt->Format,
         "Format of the files written into an output folder: " + WritableFormatList("", ", "))
      ->default_str("png");
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  sub->add_flag("-v,--verbose", opt->Verbose,
                "Say on standard error when each photo starts, with the photos in flight and "
                "their estimated memory");
  sub->add_flag("--no-auto-orient", opt->NoAutoOrient,
                "Keep the picture as stored, not turned upright by its EXIF or TIFF "
                "orientation");
  return {sub, [opt] { return RunConvert(*opt); }};
}

}  // namespace qbcli
