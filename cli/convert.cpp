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
#include "cli/inputs.h"
#include "cli/params.h"
#include "cli/resize.h"
#include "cli/signals.h"
#include "core/parallel.h"
#include "io/imageio.h"
#include "io/metadata.h"
#include "io/safesave.h"
#include "layers/blend.h"
#include "layers/look.h"

namespace qbcli {

namespace {

struct TConvertOptions {
  std::vector<std::string> Photos;
  TInputOptions Inputs;  // folders, --files-from, --shard (Photos are its arguments)
  bool SkipExisting = false;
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
  bool Strict = false;       // a damaged photo fails
  bool FormatGiven = false;  // -f/--format on the command line
  TWriteOptions Write;
  TResizeOptions Resize;
  bool Strip = false;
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
  std::vector<std::string> Others;   // the layers, their table and the sheet
};

// The headless platform with the progress bar hooked to the controller's.
// A stop asked by a signal cancels the controller's write at its next
// progress step (the writer then removes its temporary).
class TCliPlatform : public THeadlessPlatform {
 public:
  std::function<void(int)> OnProgressChanged;
  TImageIO* Writer = nullptr;  // the controller's I/O object that Save writes with
  void ProgressChanged(int aPercent) override {
    THeadlessPlatform::ProgressChanged(aPercent);
    if (OnProgressChanged) OnProgressChanged(aPercent);
    if (Writer && StopRequested()) Writer->SetAborting(true);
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
    if (StopRequested()) return false;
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
    if (aForm.OnSaveInfo) aForm.OnSaveInfo(io.Params);
    io.OnProgress = [&](int aPercent) {
      tell(aLook, drawn + (100 - drawn) * aPercent / 100);
      if (StopRequested()) io.SetAborting(true);
    };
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
    s << i << '\t' << (l->Visible ? 1 : 0) << '\t' << TsvField(*b.text ? b.text : b.id) << '\t'
      << l->Transparency << '\t' << l->PosX << '\t' << l->PosY << '\t'
      << TsvField(PixelFormatName(l->Bitmap->PixelFormat())) << '\n';
  }
  return s.str();
}

// Writes the layers (at once, on the thread budget's pool) and their table;
// aReport is told the percent of all the layers written.
bool ExportLayers(TForm1& aForm, const std::string& aDir, const std::function<void(int)>& aReport,
                  const TWriteOptions& aWrite, std::string& aError) {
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
    for (int i = aFirst; i < aEnd && !StopRequested(); ++i) {
      const std::string path = (fs::path(aDir) / LayerFileName(i)).string();
      try {
        // A copy, so that a writer's format conversion cannot touch the layer.
        TRaster copy(*view.Layers(i)->Bitmap);
        SaveImage(
            copy, path, errors[size_t(i)], [&](int aPercent) { tell(i, aPercent); }, &aWrite);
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
// with aError set when something could not be read or written, and false
// between two steps once a signal asked the batch to stop. aWarned tells
// whether the read got past damage in the file.
bool ConvertPhoto(const TConvertOptions& aOpt, int aStyle, const TPhotoPlan& aPlan, size_t aIndex,
                  uint64_t aPixels, int aWriters, TJobMeter& aMeter, std::string& aError,
                  bool& aWarned) {
  const int writers = aWriters;
  aMeter.Begin(aIndex, aPlan.Name, PhotoShares(aOpt, aPlan, aPixels, writers));
  const auto report = [&](int aPercent) { aMeter.Report(aIndex, aPercent); };
  TCliPlatform platform;
  platform.OnProgressChanged = report;
  TFormOptions formOptions;
  formOptions.UseSettings = false;
  formOptions.AutoOrient = !aOpt.NoAutoOrient;
  TForm1 form(platform, formOptions);
  platform.Writer = &form.ScratchIO();
  // Save and the looks written at once take their parameters from here.
  aOpt.Write.ApplyTo(form.ScratchIO().Params);
  auto failed = [&](const std::string& aFile, const std::string& aWhat) {
    const std::string& cause = !form.LastError().empty() ? form.LastError() : aWhat;
    aError = FileError(aFile, cause);
    return false;
  };

  aMeter.Seek(aIndex, psRead, "reading");
  if (IsStandardStream(aPlan.Photo)) {
    // Open takes a file: standard input goes through a temporary one, named
    // by its content's format and removed once read.
    const std::string temp = StandardInputToTempFile(aError);
    if (temp.empty()) return false;
    const bool opened = form.OpenFile(temp);
    std::error_code ec;
    fs::remove(temp, ec);
    if (!opened) {
      aError = form.LastError().empty() ? "cannot read the picture" : form.LastError();
      for (const std::string& name : {fs::absolute(temp).lexically_normal().string(), temp,
                                      fs::path(temp).filename().string()})
        for (size_t at; (at = aError.find(name)) != std::string::npos;)
          aError.replace(at, name.size(), kStdinName);
      aError = FileError(kStdinName, aError);
      return false;
    }
  } else if (std::error_code ec; fs::status(aPlan.Photo, ec).type() == fs::file_type::not_found) {
    aError = aPlan.Photo + ": no such file";
    return false;
  } else if (!form.OpenFile(aPlan.Photo)) {
    return failed(aPlan.Photo, "cannot read the file");
  }
  // Under --strict a damaged photo counts as failed, not as warned.
  if (!AcceptReadWarning(aPlan.Photo, form.IO().Params, aOpt.Strict, aError)) return false;
  aWarned = !form.IO().Params.ReadWarning.empty();
  if (StopRequested()) return false;
  // Every look written carries the photo's metadata, as Open left it in
  // the view's I/O object (EXIF orientation 1 once the photo is upright).
  form.OnSaveInfo = [&form, strip = aOpt.Strip](TIOParams& aParams) {
    CopyPhotoMetadata(form.IO().Params, aParams, strip);
  };
  // The command line never undoes: the undo copies would only cost memory.
  form.Proc().fAutoUndo = false;
  if (!ResizeOpened(aOpt.Resize, form, aPlan.Photo, aError)) return false;
  if (aOpt.OutlineWindow >= 0) form.SetOutlineWindow(aOpt.OutlineWindow);
  if (aOpt.AutoEnhance) form.SetAutoEnhance(true);
  form.SelectStyle(aStyle);  // one layer yet: only chooses the look the conversion applies

  aMeter.Seek(aIndex, psConvert, "converting");
  form.StartConversion();
  if (form.State() != fsConverted || form.View().GetLayersCount() != kConvertedLayerCount)
    return failed(aPlan.Photo, "the conversion did not complete");
  if (aOpt.Opacity >= 0) form.SetOpacityPosition(aOpt.Opacity);
  if (StopRequested()) return false;

  aMeter.Seek(aIndex, psWrite, "writing");
  if (!aOpt.AllStyles && IsStandardStream(aPlan.Outputs[0])) {
    // Save's drawing and parameters, written to standard output.
    TRaster render;
    if (!RenderStackLook(form.View(), TStackLook::Of(form.View()), TForm1::kDocumentBackground,
                         render))
      return failed(kStdoutName, "not enough memory to draw the look");
    TImageIO io(&render);
    io.Params.Assign(form.ScratchIO().Params);
    io.Params.ResetInfo();
    io.Params.UpdateEXIFThumbnail();
    if (form.OnSaveInfo) form.OnSaveInfo(io.Params);
    if (!SaveToStandardOutput(io, aOpt.Format, aError)) return false;
  } else if (!aOpt.AllStyles && !form.SaveFile(aPlan.Outputs[0])) {
    return failed(aPlan.Outputs[0], "cannot write the file");
  }

  if (StopRequested()) return false;
  aMeter.Seek(aIndex, psLayers, "writing layers");
  if (!aPlan.LayersDir.empty() && !ExportLayers(form, aPlan.LayersDir, report, aOpt.Write, aError))
    return false;
  if (StopRequested()) return false;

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
  if (StopRequested()) return false;
  if (withSheet && !SaveImage(sheet.Image(), aPlan.Sheet, aError, report, &aOpt.Write))
    return false;
  return true;
}

// ---- planning --------------------------------------------------------------------

std::vector<TPhotoPlan> Plan(const TConvertOptions& aOpt, const TInputList& aList) {
  const bool alone = !aList.Batch && aList.Inputs.size() == 1;  // one photo named as a file
  const bool single = alone && !aOpt.AllStyles;
  std::error_code ec;
  const bool folder =
      !single || fs::is_directory(aOpt.Out, ec) || (!aOpt.Out.empty() && aOpt.Out.back() == '/');
  std::string ext = aOpt.Format;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (IsStandardStream(aOpt.Out) && !single)
    throw TUsageError(std::string("-o -: standard output takes one look of one photo, not ") +
                      (aOpt.AllStyles ? "--all-styles" : "several photos"));
  // A folder to be made whose name is a picture's is most likely a slip.
  if (folder && !aOpt.Out.empty() && aOpt.Out.back() != '/' && !fs::exists(aOpt.Out, ec) &&
      FindSaveFormat(ExtractFileExt(aOpt.Out)).Format)
    throw TUsageError(aOpt.Out + ": " +
                      (aOpt.AllStyles ? "--all-styles writes" : "several photos write") +
                      " a folder, and this name has a picture's extension (give a folder "
                      "name, or end it with / to make that folder)");
  if (folder) {
    if (!CanWriteExtension("x." + ext))
      throw TUsageError("--format " + aOpt.Format + ": cannot write that format (use " +
                        WritableFormatList("", " or ") + ")");
    if (fs::exists(aOpt.Out, ec) && !fs::is_directory(aOpt.Out, ec))
      throw TUsageError("-o " + aOpt.Out + ": " +
                        (single ? "" : "several photos or --all-styles write a folder, and ") +
                        "this is an existing file, not a folder");
  } else {
    CheckOutputFormat(aOpt.Out, aOpt.FormatGiven ? aOpt.Format : std::string());
    if (!IsStandardStream(aOpt.Out)) CheckOutputExtension(aOpt.Out);
  }
  if (!aOpt.Sheet.empty()) CheckOutputExtension(aOpt.Sheet);

  std::vector<TPhotoPlan> plans;
  std::vector<std::string> inputs, outputs;
  for (const TInput& in : aList.Inputs) {
    const std::string& photo = in.Path;
    inputs.push_back(photo);
    TPhotoPlan p;
    p.Photo = photo;
    p.Name = IsStandardStream(photo) ? kStdinName : fs::path(photo).filename().string();
    const std::string stem = IsStandardStream(photo) ? "stdin" : fs::path(photo).stem().string();
    // A photo found in a folder keeps its subfolders below each output folder.
    const auto below = [&](const std::string& aFolder) {
      return in.SubFolder.empty() ? fs::path(aFolder) : fs::path(aFolder) / in.SubFolder;
    };
    if (!folder) {
      p.Outputs.push_back(aOpt.Out);
    } else if (!aOpt.AllStyles) {
      p.Outputs.push_back((below(aOpt.Out) / (stem + "." + ext)).string());
    } else {
      for (const TStylePreset& s : kStyles) {
        char index[8];
        std::snprintf(index, sizeof index, "%02d", s.Index);
        p.Outputs.push_back(
            (below(aOpt.Out) / (stem + "-" + index + "-" + Slug(s.Name) + "." + ext)).string());
      }
    }
    if (!aOpt.ExportLayers.empty()) {
      p.LayersDir = alone ? aOpt.ExportLayers : (below(aOpt.ExportLayers) / stem).string();
      for (int i = 0; i < kConvertedLayerCount; ++i)
        p.Others.push_back((fs::path(p.LayersDir) / LayerFileName(i)).string());
      p.Others.push_back((fs::path(p.LayersDir) / "layers.tsv").string());
    }
    if (!aOpt.Sheet.empty()) {
      if (alone) {
        p.Sheet = aOpt.Sheet;
      } else {  // sheet.png -> sheet-<photo>.png
        const fs::path s(aOpt.Sheet);
        p.Sheet = (below(s.parent_path().string()) /
                   (s.stem().string() + "-" + stem + s.extension().string()))
                      .string();
      }
      p.Others.push_back(p.Sheet);
    }
    outputs.insert(outputs.end(), p.Others.begin(), p.Others.end());
    outputs.insert(outputs.end(), p.Outputs.begin(), p.Outputs.end());
    plans.push_back(std::move(p));
  }
  CheckOutputsAgainstInputs(inputs, outputs);
  return plans;
}

// True when every file aPlan writes is there under its final name (a
// temporary never counts: it is renamed only once complete).
bool OutputsExist(const TPhotoPlan& aPlan) {
  std::error_code ec;
  for (const std::vector<std::string>* files : {&aPlan.Outputs, &aPlan.Others})
    for (const std::string& f : *files)
      if (!fs::is_regular_file(f, ec)) return false;
  return true;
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
  if (const int status = CheckInputs(aOpt.Photos); status != kExitOk) return status;
  const auto started = std::chrono::steady_clock::now();
  const size_t committedBefore = CommittedSaves();
  std::mutex mutex;  // guards the results and the admission below
  std::condition_variable admitted;
  // The progress line the watcher's clock redraws, while there is one.
  std::mutex barMutex;
  TProgressBar* ticking = nullptr;
  // Before any thread: from here a signal stops the batch instead of
  // ending the process (a second one still ends it at once).
  TStopWatcher watcher(
      [&](int) {
        std::lock_guard lock(mutex);
        admitted.notify_all();
      },
      [&] {
        std::lock_guard lock(barMutex);
        if (ticking) ticking->Tick();
      });

  const int style = aOpt.AllStyles ? 0 : FindLook(aOpt.Style);
  TInputOptions inputOptions = aOpt.Inputs;
  inputOptions.Args = aOpt.Photos;
  const TInputList list = ExpandInputs(inputOptions, {aOpt.Out, aOpt.ExportLayers}, aOpt.Verbose);
  const std::vector<TPhotoPlan> all = Plan(aOpt, list);

  TBatchTally tally;
  tally.Photos = all.size();
  tally.Failed = list.Unreadable;
  std::vector<const TPhotoPlan*> todo;
  for (const TPhotoPlan& p : all) {
    if (aOpt.SkipExisting && OutputsExist(p)) {
      ++tally.Skipped;
      if (aOpt.Verbose) PrintNote(p.Name + ": skipped, its outputs are there");
    } else {
      todo.push_back(&p);
    }
  }
  const size_t count = todo.size();
  const auto plan = [&](size_t i) -> const TPhotoPlan& { return *todo[i]; };

  // Folders first: a photo whose folder cannot be made fails alone.
  std::vector<char> ready(count, 1);
  for (size_t i = 0; i < count && !StopRequested(); ++i) {
    const TPhotoPlan& p = plan(i);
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
                                size_t(threads), std::max<size_t>(1, count)});
  SetThreadBudget(threads - int(jobs) + 1);
  const int writers = std::max(1, std::min(ThreadBudget(), kStyleCount));

  // Photos start in input order, each only while the estimated memory of
  // the photos in flight fits what is available (one always may start).
  // --jobs given sets the count alone.
  TPhotoMemory model;
  TWriteMemory written = WriteMemory(count == 0 ? 0 : WriteTypeOf(plan(0).Outputs[0]));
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
  if (!aOpt.Resize.Geometry.empty())
    model.ConvertedSize = [&aOpt](uint64_t& aWidth, uint64_t& aHeight) {
      ResizedSize(aOpt.Resize, aWidth, aHeight);
    };
  const bool memoryGate = aOpt.Jobs <= 0;
  const uint64_t available = AvailableMemory();
  if (aOpt.Verbose)
    PrintNote(std::to_string(count) + (count == 1 ? " photo" : " photos") + " on " +
              std::to_string(threads) + (threads == 1 ? " thread" : " threads") + ", at most " +
              std::to_string(jobs) + " at once" +
              (memoryGate ? " while their memory fits " + Mib(available) : ""));

  struct TResult {
    bool Done = false;
    bool Ok = false;
    bool Warned = false;
    std::string Error;
  };
  std::vector<TResult> results(count);
  {
    auto bar = std::make_unique<TProgressBar>(aOpt.Quiet, count);
    TJobMeter meter(*bar, count);
    {
      std::lock_guard lock(barMutex);
      ticking = bar.get();
    }
    size_t reported = 0;  // results[0 .. reported) have been reported, in input order
    size_t next = 0;      // the next photo to start
    size_t inFlight = 0;
    uint64_t inFlightBytes = 0;
    std::vector<uint64_t> pixels(count, 0);

    // Takes the next photo when it may start; false when none is left or
    // the batch is stopping.
    auto admit = [&](size_t& aIndex, uint64_t& aBytes) {
      std::unique_lock lock(mutex);
      for (;;) {
        if (next >= count || StopRequested()) return false;
        uint64_t w = 0, h = 0;
        if (PeekPictureSize(plan(next).Photo, w, h)) pixels[next] = w * h;
        aBytes = memoryGate ? EstimatePhotoBytes(plan(next).Photo, model) : 0;
        if (inFlight == 0 || inFlightBytes + aBytes <= available) break;
        admitted.wait(lock);
      }
      aIndex = next++;
      ++inFlight;
      inFlightBytes += aBytes;
      if (aOpt.Verbose)
        PrintNote(plan(aIndex).Name + ": started, " + std::to_string(inFlight) + " in flight" +
                  (memoryGate ? ", " + Mib(inFlightBytes) + " of " + Mib(available) : ""));
      return true;
    };

    auto runOne = [&](size_t i, uint64_t aBytes) {
      std::string error;
      bool ok = false, warned = false;
      if (ready[i]) {
        try {
          ok = ConvertPhoto(aOpt, style, plan(i), i, pixels[i], writers, meter, error, warned);
        } catch (const std::bad_alloc&) {
          error = FileError(plan(i).Photo, "not enough memory");
        } catch (const std::exception& e) {
          error = FileError(plan(i).Photo, e.what());
        }
      }
      // A photo cut short by a stop is not done, and its error (the cut
      // itself) is not one to report.
      const bool stopped = !ok && StopRequested();
      meter.Done(i);
      if (!stopped) bar->JobDone();
      std::lock_guard lock(mutex);
      --inFlight;
      inFlightBytes -= aBytes;
      admitted.notify_all();
      results[i] = {!stopped, ok, warned, stopped ? std::string() : error};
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
    // The errors of photos done after one that a stop cut short.
    std::lock_guard lock(mutex);
    for (; reported < results.size(); ++reported)
      if (results[reported].Done && !results[reported].Ok && !results[reported].Error.empty())
        PrintError(results[reported].Error);
    std::lock_guard tickLock(barMutex);
    ticking = nullptr;
  }  // the progress line is cleared here

  // Every save has ended by now, each removing its own temporary; this
  // catches one that could not.
  const int signal = StopSignal();
  if (signal) RemoveLiveTemporaries();
  for (size_t i = 0; i < count; ++i) {
    const TResult& r = results[i];
    if (!r.Done) {
      ++tally.NotDone;
    } else if (!r.Ok) {
      ++tally.Failed;
    }
    if (r.Warned) ++tally.Warned;
  }
  // Every file of the batch, those of photos that failed or were stopped
  // half way included, is written through a safe save.
  tally.Files = CommittedSaves() - committedBefore;
  // A look written to standard output is a file of the batch too.
  if (count == 1 && results[0].Ok && IsStandardStream(plan(0).Outputs[0])) ++tally.Files;
  if (!aOpt.Quiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    PrintNote(BatchSummary(tally, seconds, signal));
  }
  if (signal) return StopExitStatus(signal);
  return tally.Failed ? kExitFailed : kExitOk;
}

}  // namespace

TCommand AddConvert(CLI::App& aApp) {
  auto opt = std::make_shared<TConvertOptions>();
  CLI::App* sub = aApp.add_subcommand(
      "convert", "Turn photos into comic looks, as Start Conversion and Save do in the window");
  sub->add_option(
      "PHOTO", opt->Photos,
      "Photos to convert ('-': standard input); a folder gives the pictures in it (found by their "
      "content; hidden files left out), sorted by name");
  AddInputOptions(*sub, opt->Inputs);
  sub->add_flag("--skip-existing", opt->SkipExisting,
                "Leave a photo alone when every file it writes is already there (a stopped "
                "batch goes on where it was)");
  sub->add_option("-o,--output", opt->Out,
                  "Output file for one photo and one look ('-': standard output, with "
                  "--format); else a folder (created if missing)")
      ->required();
  auto* style =
      sub->add_option("-s,--style", opt->Style,
                      "Look: index " + StyleIndexRange() +
                          ", name as 'quenbrill styles' lists them (case ignored) or "
                          "the slug of the --all-styles file names (cartoon-colours)")
          ->default_str("0")
          ->check([](const std::string& aValue) -> std::string {
            if (FindLook(aValue) >= 0) return "";
            return "no look '" + aValue + "' (give an index, a name or a slug: " + LookList() + ")";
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
  AddResizeOptions(*sub, opt->Resize);
  sub->add_option("-j,--jobs", opt->Jobs,
                  "Photos converted at once, at most the threads (default: as many as the "
                  "threads, while the photos' memory fits the memory available)")
      ->check(CLI::Range(1, 1024));
  AddMaxPixelsOption(*sub);
  sub->add_option("--threads", opt->Threads,
                  "Threads for photos, strips and writers together (default: the CPUs this "
                  "process may use, or QUENBRILL_THREADS)")
      ->check(CLI::Range(1, 4096));
  auto* format = sub->add_option("-f,--format", opt->Format,
                                 "Format of standard output (-o -) and of the files written "
                                 "into an output folder: " +
                                     WritableFormatList("", ", "))
                     ->default_str("png");
  AddWriteOptions(*sub, opt->Write);
  sub->add_flag("-q,--quiet", opt->Quiet, "No progress line and no summary line at the end");
  sub->add_flag("-v,--verbose", opt->Verbose,
                "Say on standard error when each photo starts, with the photos in flight and "
                "their estimated memory");
  sub->add_flag("--no-auto-orient", opt->NoAutoOrient,
                "Keep the picture as stored, not turned upright by its EXIF or TIFF "
                "orientation");
  sub->add_flag("--strip", opt->Strip, kStripHelp);
  AddStrictOption(*sub, opt->Strict);
  sub->footer(
      "A batch ends with a summary line on standard error (not with --quiet).\n"
      "SIGINT, SIGTERM or SIGHUP stops a batch: no new photo starts, the running ones stop\n"
      "and leave no temporary, finished files stay, and the exit status is 130, 143 or 129.\n"
      "A second signal ends it at once.");
  return {sub, [opt, format] {
            opt->FormatGiven = format->count() > 0;
            opt->Write.Format = opt->Format;
            return RunConvert(*opt);
          }};
}

}  // namespace qbcli
