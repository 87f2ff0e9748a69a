// Error lines, output checks and file helpers of the command line.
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

#include "app/styles.h"
#include "cli/cli.h"
#include "cli/params.h"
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
    if (IsStandardStream(out)) continue;
    const std::string key = fs::weakly_canonical(fs::absolute(out)).string();
    if (!seen.insert(key).second)
      throw TUsageError(out + ": two results would be written to this same file");
    std::error_code ec;
    if (!fs::exists(out, ec)) continue;
    for (const std::string& in : aInputs) {
      if (!IsStandardStream(in) && fs::equivalent(in, out, ec))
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

int ContentTypeOf(const std::string& aFileName) {
  uint8_t head[64];
  const int fd = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ioUnknown;
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return ioUnknown;
  const int type = FindFileFormatByContent(TBytes(head, size_t(n)));
  const TFileFormatInfo* f = FindFileFormatByType(type);
  return f && !f->WeakSignature ? type : ioUnknown;
}

bool LoadImage(const std::string& aFileName, TImageIO& aIO, std::string& aError,
               const TPercentFn& aProgress, bool aAutoOrient, bool aByContent) {
  aIO.Params.JPEG_EnableAdjustOrientation = aAutoOrient;
  aIO.Params.TIFF_EnableAdjustOrientation = aAutoOrient;
  if (IsStandardStream(aFileName)) {
    if (aProgress) aIO.OnProgress = aProgress;
    const bool ok = LoadStandardInput(aIO, aError);
    aIO.OnProgress = nullptr;
    return ok;
  }
  if (std::error_code ec; fs::status(aFileName, ec).type() == fs::file_type::not_found) {
    aError = aFileName + ": no such file";
    return false;
  }
  const std::string ext = ExtractFileExt(aFileName);
  const TFileFormatInfo* f = ext.empty() ? nullptr : FindFileFormat(ext);
  // A file's signature decides its format before its name does.
  if (const int type = ContentTypeOf(aFileName); type != ioUnknown) f = FindFileFormatByType(type);
  if (!f && !aByContent) {
    aError = FileError(aFileName, ext.empty() ? "no file extension to tell its format"
                                              : "unknown file extension '" + ext + "'");
    return false;
  }
  if (f && !f->CanRead && !aByContent) {
    aError = FileError(aFileName, "cannot read " + f->FullName + " files");
    return false;
  }
  if (aProgress) aIO.OnProgress = aProgress;
  try {
    // With aByContent a name that tells nothing still lets the weaker
    // content tests (PCX, TGA) try.
    if (!f)
      aIO.LoadFromFileAuto(aFileName);
    else
      aIO.LoadFromFileByContent(aFileName);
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

bool AcceptReadWarning(const std::string& aFileName, const TIOParams& aParams, bool aStrict,
                       std::string& aError) {
  if (aParams.ReadWarning.empty()) return true;
  const std::string line = FileError(aFileName, aParams.ReadWarning);
  if (aStrict) {
    aError = line;
    return false;
  }
  PrintError(line);
  return true;
}

int ReadTypeOf(const std::string& aFileName) {
  if (const int type = ContentTypeOf(aFileName); type != ioUnknown) return type;
  const std::string ext = ExtractFileExt(aFileName);
  const TFileFormatInfo* f = ext.empty() ? nullptr : FindFileFormat(ext);
  return f ? f->FileType : 0;
}

int WriteTypeOf(const std::string& aFileName) {
  const TFileFormatInfo* f = FindSaveFormat(ExtractFileExt(aFileName)).Format;
  return f ? f->FileType : 0;
}

void AddStrictOption(CLI::App& aSub, bool& aStrict) {
  aSub.add_flag("--strict", aStrict,
                "Count a damaged file that reads only in part (truncated, corrupt data) as "
                "failed: nothing is written for it and the exit status is 1");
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
               const TPercentFn& aProgress, const TWriteOptions* aWrite, const TIOParams* aSource,
               bool aStrip) {
  TImageIO io(&aRaster);
  if (aSource) {
    CopyPhotoMetadata(*aSource, io.Params, aStrip);
    WriteExifPixelSize(io.Params.EXIF_Data, aRaster.Width(), aRaster.Height());  // after a turn
  }
  if (aWrite) aWrite->ApplyTo(io.Params);
  if (aProgress) io.OnProgress = aProgress;
  if (IsStandardStream(aFileName)) {
    const bool ok = SaveToStandardOutput(io, aWrite ? aWrite->Format : std::string(), aError);
    io.OnProgress = nullptr;
    return ok;
  }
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

namespace {
bool HasGlobCharacter(const std::string& aName) {
  return aName.find_first_of("*?[") != std::string::npos;
}
}  // namespace

int CheckInputs(const std::vector<std::string>& aInputs) {
  std::vector<std::string> missing;
  bool stdinSeen = false;
  for (const std::string& in : aInputs) {
    if (IsStandardStream(in)) {
      if (stdinSeen) throw TUsageError("-: standard input can be given only once");
      if (isatty(STDIN_FILENO) == 1)
        throw TUsageError("-: standard input is a terminal; pipe or redirect a picture into it");
      stdinSeen = true;
      continue;
    }
    std::error_code ec;
    if (fs::status(in, ec).type() != fs::file_type::not_found) continue;
    if (HasGlobCharacter(in))
      throw TUsageError(in +
                        ": no such file (a pattern that matched no file reaches the program as "
                        "it is; check the folder and the pattern)");
    missing.push_back(in);
  }
  if (missing.empty() || missing.size() < aInputs.size()) return kExitOk;
  for (const std::string& in : missing) PrintError(in + ": no such file");
  return kExitFailed;
}

void CheckOutputFormat(const std::string& aOutput, const std::string& aFormat) {
  std::string ext = aFormat;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (!aFormat.empty() && !CanWriteExtension("x." + ext))
    throw TUsageError("--format " + aFormat + ": cannot write that format (use " +
                      WritableFormatList("", " or ") + ")");
  if (IsStandardStream(aOutput)) {
    if (aFormat.empty())
      throw TUsageError("-o -: writing standard output needs --format (" +
                        WritableFormatList("", " or ") + ")");
    // As compressors do: a picture's bytes on a terminal only garble it.
    if (isatty(STDOUT_FILENO) == 1)
      throw TUsageError("-o -: standard output is a terminal; redirect it to a file or a pipe");
    return;
  }
  // "-.png" is most likely meant as standard output; a file of that name is
  // still written when given as "./-.png".
  const std::string base = fs::path(aOutput).filename().string();
  if (aOutput == base && base.size() > 2 && base.rfind("-.", 0) == 0)
    throw TUsageError(aOutput + ": for standard output give '-' with --format " + base.substr(2) +
                      "; for a file of this name give ./" + aOutput);
  if (aFormat.empty()) return;
  const TFileFormatInfo* given = FindSaveFormat("." + ext).Format;
  const TFileFormatInfo* named = FindSaveFormat(ExtractFileExt(aOutput)).Format;
  if (named && given && named->FileType != given->FileType)
    throw TUsageError(aOutput + ": --format " + aFormat + " disagrees with the extension " +
                      ExtractFileExt(aOutput) + " (" + named->FullName +
                      "); the extension chooses the format of a file: drop --format or change "
                      "the extension");
}

int FindLook(const std::string& aText) {
  const int index = FindStyle(aText);
  if (index >= 0) return index;
  const std::string slug = Slug(aText);
  if (slug.empty()) return -1;
  for (const TStylePreset& s : kStyles)
    if (Slug(s.Name) == slug) return s.Index;
  return -1;
}

std::string LookList() {
  std::string text;
  for (const TStylePreset& s : kStyles)
    text += (text.empty() ? "" : ", ") + std::to_string(s.Index) + " " + s.Name + " (" +
            Slug(s.Name) + ")";
  return text;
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
