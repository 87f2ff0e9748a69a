// Error lines, the progress bar, output checks and file helpers of the command line.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "cli/cli.h"
#include "core/parallel.h"
#include "io/codec.h"
#include "io/exif.h"
#include "io/imageio.h"
#include "io/metadata.h"
#include "io/safesave.h"

namespace qbcli {

namespace {
std::mutex gErrorMutex;
TProgressBar* gActiveBar = nullptr;
}  // namespace

void SetActiveProgressBar(TProgressBar* aBar) {
  std::lock_guard lock(gErrorMutex);
  gActiveBar = aBar;
}

void PrintError(const std::string& aText) {
  std::lock_guard lock(gErrorMutex);
  if (gActiveBar) gActiveBar->Clear();
  std::fprintf(stderr, "quenbrill: %s\n", aText.c_str());
  std::fflush(stderr);
}

void PrintNote(const std::string& aText) { PrintError(aText); }

std::string FileError(const std::string& aFile, const std::string& aCause) {
  const std::string name = fs::path(aFile).filename().string();
  if (aCause.find(aFile) != std::string::npos ||
      (!name.empty() && aCause.find(name) != std::string::npos))
    return aCause;
  return aFile + ": " + aCause;
}

// ---- progress bar ------------------------------------------------------------------

TProgressBar::TProgressBar(bool aQuiet, size_t aTotal)
    : fShown(!aQuiet && isatty(STDERR_FILENO) == 1), fTotal(aTotal) {
  if (fShown) SetActiveProgressBar(this);
}

TProgressBar::~TProgressBar() {
  if (!fShown) return;
  SetActiveProgressBar(nullptr);
  Clear();
}

void TProgressBar::Update(const std::string& aName, const char* aPhase, int aPercent) {
  if (!fShown) return;
  std::lock_guard lock(fMutex);
  const bool changed = aName != fName || fPhase != aPhase;
  fName = aName;
  fPhase = aPhase;
  fPercent = std::max(fPercent, std::clamp(aPercent, 0, 100));
  Draw(changed);
}

void TProgressBar::JobDone() {
  if (!fShown) return;
  std::lock_guard lock(fMutex);
  ++fDone;
  Draw(true);
}

void TProgressBar::Clear() {
  if (!fShown) return;
  // PrintError calls this holding its own lock; nothing takes the two locks
  // in the other order.
  std::lock_guard lock(fMutex);
  if (fDrawn) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    fDrawn = false;
  }
}

void TProgressBar::Draw(bool aForce) {
  const auto now = std::chrono::steady_clock::now();
  if (!aForce && fDrawn && now - fLast < std::chrono::milliseconds(80)) return;
  fLast = now;
  std::string name = fName;
  if (name.size() > 32) name = "..." + name.substr(name.size() - 29);
  constexpr int kCells = 24;
  const int filled = fPercent * kCells / 100;
  std::string bar(size_t(filled), '#');
  bar.append(size_t(kCells - filled), '-');
  if (fTotal > 1)
    std::fprintf(stderr, "\r\033[K[%zu/%zu] %s %s [%s] %3d%%", fDone, fTotal, name.c_str(),
                 fPhase.c_str(), bar.c_str(), fPercent);
  else
    std::fprintf(stderr, "\r\033[K%s %s [%s] %3d%%", name.c_str(), fPhase.c_str(), bar.c_str(),
                 fPercent);
  std::fflush(stderr);
  fDrawn = true;
}

// ---- the job's figure ---------------------------------------------------------------

TJobMeter::TJobMeter(TProgressBar& aBar, size_t aPhotos)
    : fBar(aBar), fPhotos(aPhotos), fNames(aPhotos), fPhases(aPhotos, "") {}

void TJobMeter::Begin(size_t aPhoto, const std::string& aName, std::vector<double> aShares) {
  std::lock_guard lock(fMutex);
  fNames[aPhoto] = aName;
  fPhotos[aPhoto].Begin(std::move(aShares), nullptr);
  Show(aPhoto);
}

void TJobMeter::Seek(size_t aPhoto, size_t aStep, const char* aPhase) {
  std::lock_guard lock(fMutex);
  fPhotos[aPhoto].Seek(aStep);
  fPhases[aPhoto] = aPhase;
  Show(aPhoto);
}

void TJobMeter::Report(size_t aPhoto, int aPercent) {
  std::lock_guard lock(fMutex);
  fPhotos[aPhoto].Report(aPercent);
  Show(aPhoto);
}

void TJobMeter::Done(size_t aPhoto) {
  std::lock_guard lock(fMutex);
  // A photo that failed half way still counts whole: the batch moves on.
  if (!fPhotos[aPhoto].Active()) fPhotos[aPhoto].Begin({1}, nullptr);
  fPhotos[aPhoto].Finish();
  Show(aPhoto);
}

void TJobMeter::Show(size_t aPhoto) {
  double sum = 0;
  for (const TStepProgress& p : fPhotos) sum += p.Fraction();
  fBar.Update(fNames[aPhoto], fPhases[aPhoto],
              int(std::floor(sum * 100.0 / double(fPhotos.size()) + 1e-9)));
}

// ---- names and outputs ----------------------------------------------------------------

std::string Slug(const std::string& aText) {
  std::string out;
  bool dash = false;
  for (unsigned char c : aText) {
    if (std::isalnum(c)) {
      if (dash && !out.empty()) out += '-';
      out += char(std::tolower(c));
      dash = false;
    } else {
      dash = true;
    }
  }
  return out;
}

bool IsBuiltFormat(int aFileType) {
  const TFileFormatInfo* f = FindFileFormatByType(aFileType);
  return f && f->Codec;
}

namespace {
// A row the command line writes: listed as writable and built with a writer.
bool Writable(const TFileFormatInfo* aFormat) {
  return aFormat && aFormat->CanWrite && aFormat->Codec && aFormat->Codec->Write;
}
}  // namespace

bool CanWriteExtension(const std::string& aFileName) {
  return Writable(FindSaveFormat(ExtractFileExt(aFileName)).Format);
}

std::string WritableFormatList(const std::string& aPrefix, const std::string& aLastSeparator) {
  std::vector<std::string> names;
  for (const TFileFormatInfo& f : FileFormatRegistry()) {
    if (!Writable(&f)) continue;
    std::string first = f.Extensions.substr(0, f.Extensions.find(';'));
    for (char& c : first) c = char(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(aPrefix + first);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? aLastSeparator : ", ";
    out += names[i];
  }
  return out;
}

void CheckOutputExtension(const std::string& aFileName) {
  if (CanWriteExtension(aFileName)) return;
  const std::string ext = ExtractFileExt(aFileName);
  throw TUsageError(aFileName + ": " +
                    (ext.empty() ? std::string("no file extension to choose the output format")
                                 : "cannot write the format of extension '" + ext + "'") +
                    " (use " + WritableFormatList(".", " or ") + ")");
}

void CheckOutputsAgainstInputs(const std::vector<std::string>& aInputs,
                               const std::vector<std::string>& aOutputs) {
  std::set<std::string> seen;
  for (const std::string& out : aOutputs) {
    const std::string key = fs::weakly_canonical(fs::absolute(out)).string();
    if (!seen.insert(key).second)
      throw TUsageError(out + ": two results would be written to this same file");
    std::error_code ec;
    if (!fs::exists(out, ec)) continue;
    for (const std::string& in : aInputs) {
      if (fs::equivalent(in, out, ec))
        throw TUsageError(out + ": refusing to overwrite the input file " + in);
    }
  }
}

// ---- files --------------------------------------------------------------------------

bool LoadImage(const std::string& aFileName, TRaster& aRaster, std::string& aError,
               const TPercentFn& aProgress, bool aAutoOrient) {
  TImageIO io(&aRaster);
  return LoadImage(aFileName, io, aError, aProgress, aAutoOrient);
}

bool LoadImage(const std::string& aFileName, TImageIO& aIO, std::string& aError,
               const TPercentFn& aProgress, bool aAutoOrient) {
  const std::string ext = ExtractFileExt(aFileName);
  const TFileFormatInfo* f = ext.empty() ? nullptr : FindFileFormat(ext);
  if (!f) {
    aError = FileError(aFileName, ext.empty() ? "no file extension to tell its format"
                                              : "unknown file extension '" + ext + "'");
    return false;
  }
  if (!f->CanRead) {
    aError = FileError(aFileName, "cannot read " + f->FullName + " files");
    return false;
  }
  if (aProgress) aIO.OnProgress = aProgress;
  aIO.Params.JPEG_EnableAdjustOrientation = aAutoOrient;
  aIO.Params.TIFF_EnableAdjustOrientation = aAutoOrient;
  try {
    aIO.LoadFromFile(aFileName);
  } catch (const std::exception& e) {
    aIO.OnProgress = nullptr;
    aError = FileError(aFileName, e.what());
    return false;
  }
  aIO.OnProgress = nullptr;
  if (aIO.Aborting() || aIO.Raster()->IsEmpty()) {
    std::string cause = aIO.LastError().empty() ? "cannot read the file" : aIO.LastError();
    if (cause.find("pixels, more than the limit of") != std::string::npos)
      cause += "; raise it with --max-pixels";
    aError = FileError(aFileName, cause);
    return false;
  }
  return true;
}

int ReadTypeOf(const std::string& aFileName) {
  const std::string ext = ExtractFileExt(aFileName);
  const TFileFormatInfo* f = ext.empty() ? nullptr : FindFileFormat(ext);
  return f ? f->FileType : 0;
}

int WriteTypeOf(const std::string& aFileName) {
  const TFileFormatInfo* f = FindSaveFormat(ExtractFileExt(aFileName)).Format;
  return f ? f->FileType : 0;
}

void AddMaxPixelsOption(CLI::App& aSub) {
  aSub.add_option_function<uint64_t>(
          "--max-pixels", [](const uint64_t& aPixels) { SetMaxPixels(aPixels); },
          "Refuse pictures of more than N pixels, at their header (default " +
              std::to_string(kDefaultMaxPixels) + ", 16384 x 16384; 0: no limit)")
      ->type_name("N");
}

int UseThreads(int aThreads) {
  if (aThreads > 0) SetThreadBudget(aThreads);
  return ThreadBudget();
}

const char* const kStripHelp =
    "Leave out the photo's EXIF, ICC profile, XMP, IPTC and comments (its resolution is kept)";

bool SaveImage(TRaster& aRaster, const std::string& aFileName, std::string& aError,
               const TPercentFn& aProgress, const TIOParams* aSource, bool aStrip) {
  TImageIO io(&aRaster);
  if (aSource) {
    CopyPhotoMetadata(*aSource, io.Params, aStrip);
    WriteExifPixelSize(io.Params.EXIF_Data, aRaster.Width(), aRaster.Height());  // after a turn
  }
  if (aProgress) io.OnProgress = aProgress;
  try {
    io.SaveToFile(aFileName);
  } catch (const std::exception& e) {
    aError = FileError(aFileName, e.what());
    return false;
  }
  if (io.Aborting()) {
    aError =
        FileError(aFileName, io.LastError().empty() ? "cannot write the file" : io.LastError());
    return false;
  }
  return true;
}

bool WriteTextFile(const std::string& aFileName, const std::string& aText, std::string& aError) {
  TSafeSave::TStage stage = TSafeSave::ssNone;
  int err = 0;
  if (SafeWriteFile(aFileName, reinterpret_cast<const uint8_t*>(aText.data()), aText.size(), stage,
                    err))
    return true;
  const char* what = stage == TSafeSave::ssCreate    ? "cannot create the file"
                     : stage == TSafeSave::ssReplace ? "cannot replace the file"
                                                     : "write failed";
  aError = FileError(aFileName, std::string(what) + ": " + std::strerror(err));
  return false;
}

}  // namespace qbcli
