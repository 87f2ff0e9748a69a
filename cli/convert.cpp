// quenbrill convert: photos to comic looks through the window's own controller
// commands (Open, Start Conversion, the style command, the opacity slider,
// Save), one controller per photo, photos in parallel.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <thread>

#include "app/Unit1.h"
#include "app/headless.h"
#include "app/styles.h"
#include "cli/cli.h"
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
  int Jobs = 0;  // 0: one per core
  bool Quiet = false;
};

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

// Draws and writes looks on worker threads while the controller goes on with
// the next style command. Each write is the window's Save: the controller's
// stack drawn with the look over white (only its bitmaps and places are
// read there, which the style commands leave alone), then the scratch I/O
// object's parameters with the image information reset and SaveToFile. At
// most as many looks as threads wait or are in work.
class TLookWriter {
 public:
  TLookWriter(size_t aThreads, TForm1& aForm, TSheet* aSheet)
      : fParams(aForm.ScratchIO().Params), fStack(aForm.View()), fSheet(aSheet) {
    fLimit = std::max<size_t>(1, aThreads);
    for (size_t i = 0; i < fLimit; ++i) fThreads.emplace_back([this] { Work(); });
  }
  ~TLookWriter() { Finish(); }

  // Queues look aLook with its layer settings (written to aPath unless it is
  // empty, and drawn into the sheet); waits while the pool is full.
  void Add(int aLook, TStackLook aSettings, const std::string& aPath) {
    std::unique_lock lock(fMutex);
    fRoom.wait(lock, [&] { return fOutstanding < fLimit; });
    ++fOutstanding;
    fQueue.push_back({aLook, std::move(aSettings), aPath});
    fReady.notify_one();
  }

  // Waits for every look. False with the error of the lowest failed look.
  bool Finish(std::string* aError = nullptr) {
    {
      std::lock_guard lock(fMutex);
      fClosing = true;
      fReady.notify_all();
    }
    for (std::thread& t : fThreads) t.join();
    fThreads.clear();
    if (fFailedLook < 0) return true;
    if (aError) *aError = fError;
    return false;
  }

 private:
  struct TTask {
    int Look;
    TStackLook Settings;
    std::string Path;
  };

  bool Write(const TTask& aTask, std::string& aError) {
    TRaster render;
    if (!RenderStackLook(fStack, aTask.Settings, TForm1::kDocumentBackground, render)) {
      aError = FileError(aTask.Path, "not enough memory to draw the look");
      return false;
    }
    // Cells of the sheet do not overlap, so workers draw into it at once.
    if (fSheet) fSheet->Add(aTask.Look, render);
    if (aTask.Path.empty()) return true;
    TImageIO io(&render);
    io.Params.Assign(fParams);
    io.Params.ResetInfo();
    io.Params.UpdateEXIFThumbnail();
    io.SaveToFile(aTask.Path);
    if (!io.Aborting()) return true;
    aError =
        FileError(aTask.Path, io.LastError().empty() ? "cannot write the file" : io.LastError());
    return false;
  }

  void Work() {
    for (;;) {
      TTask task;
      {
        std::unique_lock lock(fMutex);
        fReady.wait(lock, [&] { return fClosing || !fQueue.empty(); });
        if (fQueue.empty()) return;
        task = std::move(fQueue.front());
        fQueue.pop_front();
      }
      std::string error;
      bool ok = false;
      try {
        ok = Write(task, error);
      } catch (const std::bad_alloc&) {
        error = FileError(task.Path, "not enough memory to write the look");
      } catch (const std::exception& e) {
        error = FileError(task.Path, e.what());
      }
      std::lock_guard lock(fMutex);
      if (!ok && (fFailedLook < 0 || task.Look < fFailedLook)) {
        fFailedLook = task.Look;
        fError = error;
      }
      --fOutstanding;
      fRoom.notify_one();
    }
  }

  const TIOParams& fParams;
  const TImageView& fStack;
  TSheet* fSheet;
  std::vector<std::thread> fThreads;
  std::mutex fMutex;
  std::condition_variable fReady, fRoom;
  std::deque<TTask> fQueue;
  size_t fOutstanding = 0, fLimit = 1;
  bool fClosing = false;
  int fFailedLook = -1;
  std::string fError;
};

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

bool ExportLayers(TForm1& aForm, const std::string& aDir, std::string& aError) {
  TImageView& view = aForm.View();
  for (int i = 0; i < view.GetLayersCount(); ++i) {
    // A copy, so that a writer's format conversion cannot touch the layer.
    TRaster copy(*view.Layers(i)->Bitmap);
    const std::string path = (fs::path(aDir) / LayerFileName(i)).string();
    if (!SaveImage(copy, path, aError)) return false;
  }
  return WriteTextFile((fs::path(aDir) / "layers.tsv").string(), LayersTsv(view), aError);
}

// Runs the window's commands on one photo. Returns false with aError set
// when something could not be read or written.
bool ConvertPhoto(const TConvertOptions& aOpt, int aStyle, const TPhotoPlan& aPlan, size_t aWriters,
                  TProgressBar& aBar, std::string& aError) {
  const char* phase = "reading";
  TCliPlatform platform;
  platform.OnProgressChanged = [&](int aPercent) { aBar.Update(aPlan.Name, phase, aPercent); };
  TFormOptions formOptions;
  formOptions.UseSettings = false;
  TForm1 form(platform, formOptions);
  auto failed = [&](const std::string& aFile, const std::string& aWhat) {
    const std::string& cause = !form.LastError().empty() ? form.LastError() : aWhat;
    aError = FileError(aFile, cause);
    return false;
  };

  aBar.Update(aPlan.Name, phase, 0);
  if (!form.OpenFile(aPlan.Photo)) return failed(aPlan.Photo, "cannot read the file");
  // The command line never undoes: the undo copies would only cost memory.
  form.Proc().fAutoUndo = false;
  if (aOpt.OutlineWindow >= 0) form.SetOutlineWindow(aOpt.OutlineWindow);
  if (aOpt.AutoEnhance) form.SetAutoEnhance(true);
  form.SelectStyle(aStyle);  // one layer yet: only chooses the look the conversion applies

  phase = "converting";
  form.StartConversion();
  if (form.State() != fsConverted || form.View().GetLayersCount() != kConvertedLayerCount)
    return failed(aPlan.Photo, "the conversion did not complete");
  if (aOpt.Opacity >= 0) form.SetOpacityPosition(aOpt.Opacity);

  phase = "writing";
  if (!aOpt.AllStyles && !form.SaveFile(aPlan.Outputs[0]))
    return failed(aPlan.Outputs[0], "cannot write the file");

  if (!aPlan.LayersDir.empty() && !ExportLayers(form, aPlan.LayersDir, aError)) return false;

  if (!aOpt.AllStyles && aPlan.Sheet.empty()) return true;

  // Every look from the one conversion: the style command and the slider
  // through the controller, then the look's drawing and writing on the
  // pool's threads while the controller sets the next look.
  TSheet sheet;
  const bool withSheet = !aPlan.Sheet.empty();
  if (withSheet &&
      !sheet.Begin(form.View().Layers(0)->Bitmap->Width(), form.View().Layers(0)->Bitmap->Height()))
    return failed(aPlan.Sheet, "not enough memory for the contact sheet");
  {
    TLookWriter writer(aWriters, form, withSheet ? &sheet : nullptr);
    for (int look = 0; look < kStyleCount; ++look) {
      form.SelectStyle(look);
      if (aOpt.Opacity >= 0) form.SetOpacityPosition(aOpt.Opacity);
      aBar.Update(aPlan.Name, "writing looks", look * 100 / kStyleCount);
      writer.Add(look, TStackLook::Of(form.View()),
                 aOpt.AllStyles ? aPlan.Outputs[size_t(look)] : std::string());
    }
    if (!writer.Finish(&aError)) return false;
  }
  if (withSheet && !SaveImage(sheet.Image(), aPlan.Sheet, aError)) return false;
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

  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t jobs = aOpt.Jobs > 0 ? size_t(aOpt.Jobs) : cores;
  jobs = std::min(jobs, plans.size());
  // Threads that write the looks of one photo (--all-styles, --sheet): the
  // cores left to each photo job.
  const size_t writers = std::max<size_t>(1, cores / jobs);

  TProgressBar bar(aOpt.Quiet, plans.size());
  struct TResult {
    bool Done = false;
    bool Ok = false;
    std::string Error;
  };
  std::vector<TResult> results(plans.size());
  std::mutex resultMutex;
  size_t reported = 0;  // results[0 .. reported) have been reported, in input order

  auto runOne = [&](size_t i) {
    std::string error;
    bool ok = false;
    if (ready[i]) {
      try {
        ok = ConvertPhoto(aOpt, style, plans[i], writers, bar, error);
      } catch (const std::bad_alloc&) {
        error = FileError(plans[i].Photo, "not enough memory");
      } catch (const std::exception& e) {
        error = FileError(plans[i].Photo, e.what());
      }
    }
    bar.JobDone();
    std::lock_guard lock(resultMutex);
    results[i] = {true, ok, error};
    while (reported < results.size() && results[reported].Done) {
      if (!results[reported].Ok && !results[reported].Error.empty())
        PrintError(results[reported].Error);
      ++reported;
    }
  };

  if (jobs <= 1) {
    for (size_t i = 0; i < plans.size(); ++i) runOne(i);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < jobs; ++t)
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < plans.size();) runOne(i);
      });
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
  sub->add_option("-j,--jobs", opt->Jobs, "Photos converted at once (default: one per core)")
      ->check(CLI::Range(1, 1024));
  sub->add_option(
         "-f,--format", opt->Format,
         "Format of the files written into an output folder: " + WritableFormatList("", ", "))
      ->default_str("png");
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress bar");
  return {sub, [opt] { return RunConvert(*opt); }};
}

}  // namespace qbcli
