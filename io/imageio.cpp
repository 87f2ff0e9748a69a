// TImageIO: the per-image parameters, and the load and save frames every
// codec runs in (progress, abort flag, resolution, errors, and the
// write-beside-then-rename path that never destroys an old file). The
// formats themselves are the registry's (io/registry.cpp).
#include "io/imageio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <istream>
#include <iterator>
#include <ostream>

#include "io/codec.h"
#include "io/safesave.h"
#include "layers/imageview.h"

namespace {

constexpr int kDefaultDpi = 300;  // used wherever a file gives no resolution

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holds for bytes above 127 where char is signed.
std::string Lower(std::string aText) {
  for (char& c : aText) c = char(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

// Local time, not UTC. With a four-digit year the text is 19 characters plus the terminator, well
// inside the 32-byte buffer.
std::string TodayText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The normalisation works on the text alone: "/a/b/../c.bmp" becomes "/a/c.bmp" without resolving
// links. If the current folder cannot be determined, the name comes back as given, so an error
// message can still be built.
std::string FullPath(const std::string& aFileName) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(aFileName, ec);
  return ec ? aFileName : p.lexically_normal().string();
}

std::string BaseName(const std::string& aFileName) {
  const size_t slash = aFileName.find_last_of('/');
  return slash == std::string::npos ? aFileName : aFileName.substr(slash + 1);
}

// Reads the whole file; raises EFOpenError when it cannot be opened or read.
std::vector<uint8_t> ReadWholeFile(const std::string& aFileName) {
  // Takes the error number by value, so the calls made while building the message cannot change
  // it. It throws, so nothing after a call to it runs; each caller closes the descriptor first.
  auto fail = [&](int aErr) {
    throw EFOpenError("Cannot open file \"" + FullPath(aFileName) + "\". " + std::strerror(aErr));
  };
  const int fd = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  struct stat st {};
  // On Linux a directory can be opened read-only, so it is refused here as EISDIR. When fstat
  // itself fails, st is still all zero, the directory test is false and errno is used, saved
  // before close can overwrite it.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    fail(err);
  }
  std::vector<uint8_t> data;
  // The size is only a hint for reserving memory, taken from regular files because pipes and
  // devices report no useful one. The loop below reads until end of file, so a file that has grown
  // since fstat is still read to its end.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && !ReserveOutput(data, size_t(st.st_size))) {
    ::close(fd);
    fail(ENOMEM);
  }
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail(err);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

// The returned pointer is either a literal or the text of a registry row. The registry is built
// once and handed out const, so the pointer stays usable after the call.
const char* FormatName(int aFileType) {
  const TFileFormatInfo* f = FindFileFormatByType(aFileType);
  return f ? f->FullName.c_str() : "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress

bool TProgressRecord::Step(int aDone) {
  // With 800 rows and per1 = 100.0 / 800 = 0.125, row 7 gives 0.875, cut to 0, and row 8 gives 1.
  // The callback thus runs about once per percent instead of once per row. fLast starts at -1, so
  // a first value of 0 is reported too.
  const int percent = int(per1 * aDone);
  if (percent != fLast) {
    fLast = percent;
    if (OnProgress) OnProgress(percent);
  }
  // Read after the callback, so a cancel made inside OnProgress already stops the codec at this
  // step. A null Aborting means the work cannot be cancelled.
  return !(Aborting && *Aborting);
}

std::string ExtractFileExt(const std::string& aFileName) {
  // The folder part is removed before looking for the dot; otherwise "scans.old/page" would yield
  // ".old/page" instead of an empty extension.
  const std::string base = BaseName(aFileName);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return "";
  return Lower(base.substr(dot));
}

// ---------------------------------------------------------------------------
// TIOParams

TIOParams::TIOParams(TImageIO* aImageIO) : fImageIO(aImageIO) { SetDefaultParams(); }

// Goes through the private constructor, because the public one calls this method and would recurse
// without end. The assignment overwrites fImageIO as well, hence the saved copy. Width and Height
// stay 0 when there is no owner or its view has no current layer.
void TIOParams::SetDefaultParams() {
  TImageIO* keep = fImageIO;
  *this = TIOParams(nullptr, 0);
  fImageIO = keep;
  if (fImageIO && fImageIO->Raster()) {
    Width = fImageIO->Raster()->Width();
    Height = fImageIO->Raster()->Height();
  }
}

// The unnamed int only tells this overload apart from the public constructor.
TIOParams::TIOParams(TImageIO* aImageIO, int) : fImageIO(aImageIO) {
  // The member initialisers hold every default; only what is computed goes here.
  DpiX = DpiY = kDefaultDpi;
  TGA_Date = TodayText();
}

void TIOParams::ResetInfo() {
  EXIF_Data.clear();
  EXIF_Orientation = 0;
  IPTC_Data.clear();
  XMP_Data.clear();
  ICC_Data.clear();
  Annotations.clear();
  JPEG_MarkerList.clear();
  GIF_Comments.clear();
  // Keys and values are two separate lists, so they are emptied together to keep them the same
  // length.
  PNG_TextKeys.clear();
  PNG_TextValues.clear();
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
}

void TIOParams::Assign(const TIOParams& aSource) {
  if (&aSource == this) return;
  // The back pointer belongs to this object, not to the settings. Copying it would make a later
  // SetDefaultParams take its size from the other object's raster.
  TImageIO* keep = fImageIO;
  *this = aSource;
  fImageIO = keep;
}

// The EXIF block is kept as it came from the file. Its embedded thumbnail
// (IFD1) would show the old picture after an edit, so the link to it from
// IFD0 is cut; the rest of the block stays as it is.
void TIOParams::UpdateEXIFThumbnail() {
  std::vector<uint8_t>& e = EXIF_Data;
  size_t base = 0;
  // The block may or may not start with the six-byte JPEG prefix. Offsets inside EXIF count from
  // the TIFF header after it, so everything below is relative to base.
  if (e.size() >= 6 && std::memcmp(e.data(), "Exif\0\0", 6) == 0) base = 6;
  if (e.size() < base + 8) return;
  const uint8_t* t = e.data() + base;
  const size_t n = e.size() - base;
  bool le;
  if (t[0] == 'I' && t[1] == 'I')
    le = true;
  else if (t[0] == 'M' && t[1] == 'M')
    le = false;
  else
    return;
  // These readers check no bounds; the tests before each call guarantee that the bytes exist.
  auto u16 = [&](size_t o) -> uint32_t {
    return le ? uint32_t(t[o] | t[o + 1] << 8) : uint32_t(t[o] << 8 | t[o + 1]);
  };
  auto u32 = [&](size_t o) -> uint32_t {
    return le ? (u16(o) | u16(o + 2) << 16) : (u16(o) << 16 | u16(o + 2));
  };
  const uint32_t ifd0 = u32(4);
  // The first 8 bytes are the TIFF header, so a directory cannot start inside them. The sum is
  // done in 64 bits so that an offset near 4 GB cannot wrap around and pass the test.
  if (ifd0 < 8 || uint64_t(ifd0) + 2 > n) return;
  const uint32_t count = u16(ifd0);
  // A directory is a 2-byte count, 12 bytes per entry, then the 4-byte offset of the next
  // directory. With ifd0 = 8 and 2 entries, next is 8 + 2 + 24 = 34 and bytes 34 to 37 are
  // cleared. Zero means "no next directory" in either byte order.
  const uint64_t next = uint64_t(ifd0) + 2 + uint64_t(count) * 12;
  if (next + 4 > n) return;
  uint8_t* p = e.data() + base + next;
  p[0] = p[1] = p[2] = p[3] = 0;
}

// ---------------------------------------------------------------------------
// TImageIO

TImageIO::TImageIO() {
  // Set in the body rather than passed to Params' constructor: Params is declared before fRaster
  // and fImageView, so querying Raster() during its construction would read members not yet
  // initialised.
  Params.fImageIO = this;
  Params.SetDefaultParams();
}

// The raster is borrowed, not owned: it must outlive this object or be replaced through
// AttachRaster or AttachImageView.
TImageIO::TImageIO(TRaster* aRaster) : fRaster(aRaster) {
  Params.fImageIO = this;
  Params.SetDefaultParams();
}

TImageIO::~TImageIO() = default;

void TImageIO::AttachRaster(TRaster* aRaster) {
  fRaster = aRaster;
  fImageView = nullptr;
}

// Passing null returns to the object's own raster, not to one attached earlier with AttachRaster.
void TImageIO::AttachImageView(TImageView* aView) {
  fImageView = aView;
  if (aView)
    fRaster = nullptr;
  else
    fRaster = &fOwnRaster;
}

// Resolved anew at each call, so a change of the view's current layer is followed. Null means
// there is nothing to read into or write from, and callers test for it before using the result.
TRaster* TImageIO::Raster() {
  if (fImageView) return fImageView->CurrentLayer() ? fImageView->Bitmap() : nullptr;
  return fRaster;
}

void TImageIO::ReportProgress(int aPercent) {
  if (OnProgress)
    OnProgress(aPercent);
  else if (fImageView && fImageView->OnProgress)
    fImageView->OnProgress(aPercent);
}

// Runs after failures and cancels too, so an OnFinishWork handler has to ask Aborting() whether
// the work succeeded. The paths that leave by an exception do not reach it.
void TImageIO::Finish() {
  ReportProgress(100);
  if (OnFinishWork)
    OnFinishWork();
  else if (fImageView && fImageView->OnFinishWork)
    fImageView->OnFinishWork();
}

// Only records the failure; it neither throws nor ends the frame, so the caller still has to
// return and see that Finish runs. An empty name gives, for example, "(memory): the image is
// empty".
void TImageIO::Fail(const std::string& aWhere, const std::string& aCause) {
  fAborting = true;
  fLastError = (aWhere.empty() ? std::string("(memory)") : aWhere) + ": " + aCause;
}

TProgressRecord TImageIO::MakeProgress() {
  TProgressRecord p;
  // The record points back into this object: the callback captures this and Aborting is the
  // address of fAborting. SetAborting(true) is therefore seen by the next Step, and the record
  // must not outlive the object.
  p.OnProgress = [this](int aPercent) { ReportProgress(aPercent); };
  p.Sender = this;
  p.Aborting = &fAborting;
  return p;
}

// Decodes bytes already in memory with aCodec, then settles what every
// load ends with: the error if any, the default resolution, the file name
// and type in Params, the attached view told, the end event.
void TImageIO::ReadFrame(TBytes aData, int aFileType, const TCodec& aCodec,
                         const std::string& aFileName) {
  // Not null here, because BeginFrame has already checked it.
  TRaster* target = Raster();
  // BeginFrame left the flag true; it has to be cleared before the codec runs, or the first Step
  // would report a cancel.
  fAborting = false;
  Params.ReadWarning.clear();
  TProgressRecord progress = MakeProgress();
  std::string cause;
  TCodecJob job{Params, progress, cause};
  // The codec decodes into a fresh raster: a file refused at its header
  // leaves the caller's picture (and its alpha channel) as it was.
  TRaster fresh;
  aCodec.Read(aData, fresh, job);
  // A picture decoded in part is kept even when the read then fails or is cancelled; the old one
  // stays only if the codec produced nothing.
  if (!fresh.IsEmpty()) *target = std::move(fresh);
  // A raised flag without a cause means someone cancelled. A cause without the flag is also a
  // failure, and Fail then raises the flag.
  if (fAborting)
    Fail(aFileName, cause.empty() ? "cancelled" : cause);
  else if (!cause.empty())
    Fail(aFileName, cause);
  // Values of 0 or 1 count as no resolution: a file giving 1 x 1 ends up at 300 x 300.
  if (Params.DpiX < 2) Params.DpiX = kDefaultDpi;
  if (Params.DpiY < 2) Params.DpiY = kDefaultDpi;
  Params.FileName = aFileName;
  Params.FileType = aFileType;
  if (fImageView) {
    fImageView->SetDPI(Params.DpiX, Params.DpiY);
    fImageView->Update();
  }
  Finish();
}

// Starts each load or save in the failed state, so an exception thrown before the codec runs
// leaves Aborting() true. When it returns false, the error is set and Finish has already run, so
// callers simply return.
bool TImageIO::BeginFrame(const std::string& aFileName) {
  fAborting = true;
  fLastError.clear();
  if (!Raster()) {
    fLastError = (aFileName.empty() ? std::string("(memory)") : aFileName) + ": no image attached";
    Finish();
    return false;
  }
  return true;
}

void TImageIO::LoadFileWith(const std::string& aFileName, int aFileType,
                            std::vector<uint8_t>* aData) {
  if (!BeginFrame(aFileName)) return;
  const TCodec* codec = FindCodec(aFileType);
  // Refused before ResetInfo and before the file is opened, so an unsupported type leaves the
  // metadata in Params untouched.
  if (!codec || !codec->Read) {
    Fail(aFileName, std::string("reading ") + FormatName(aFileType) + " files is not supported");
    Finish();
    return;
  }
  Params.ResetInfo();
  std::vector<uint8_t> own;
  if (!aData) {
    own = ReadWholeFile(aFileName);  // raises EFOpenError
    aData = &own;
  }
  ReadFrame(TBytes(aData->data(), aData->size()), aFileType, *codec, aFileName);
}

void TImageIO::LoadFromFile(const std::string& aFileName) {
  if (!Raster()) return;
  fLastError.clear();
  if (aFileName.empty()) {
    Fail(aFileName, "no file name");
    Finish();
    return;
  }
  // Tested before the extension, since an address ending in ".png" would otherwise be taken for a
  // local path and fail as a missing file.
  if (aFileName.find("://") != std::string::npos) {
    Fail(aFileName, "network addresses are not supported");
    Finish();
    return;
  }
  const TFileFormatInfo* info = FindFileFormat(ExtractFileExt(aFileName));
  if (!info) {
    Fail(aFileName, "unknown file extension");
    Finish();
    return;
  }
  LoadFileWith(aFileName, info->FileType);
}

void TImageIO::LoadFromFileFormat(const std::string& aFileName, int aFileType) {
  if (!Raster()) return;
  LoadFileWith(aFileName, aFileType);
}

// Unlike LoadFromFileByContent, this accepts a weak signature as well, so the content can override
// the extension for PCX and TGA too. When no codec is found, LoadFromFile reads the file a second
// time by its extension.
void TImageIO::LoadFromFileAuto(const std::string& aFileName) {
  if (!Raster()) return;
  if (aFileName.empty()) {
    LoadFromFile(aFileName);
    return;
  }
  std::vector<uint8_t> data = ReadWholeFile(aFileName);  // raises EFOpenError
  const int type = FindFileFormatByContent(TBytes(data.data(), data.size()));
  const TCodec* codec = type != ioUnknown ? FindCodec(type) : nullptr;
  if (!codec) {
    LoadFromFile(aFileName);
    return;
  }
  if (!BeginFrame(aFileName)) return;
  Params.ResetInfo();
  ReadFrame(TBytes(data.data(), data.size()), type, *codec, aFileName);
}

void TImageIO::LoadFromFileByContent(const std::string& aFileName) {
  if (!Raster()) return;
  // These names must be caught before ReadWholeFile, which would throw EFOpenError instead of
  // recording the error in LastError.
  if (aFileName.empty() || aFileName.find("://") != std::string::npos) {
    LoadFromFile(aFileName);  // refused there, as it words it
    return;
  }
  std::vector<uint8_t> data = ReadWholeFile(aFileName);  // raises EFOpenError
  const int type = FindFileFormatByContent(TBytes(data.data(), data.size()));
  const TFileFormatInfo* found = type != ioUnknown ? FindFileFormatByType(type) : nullptr;
  // A PNG file named "photo.jpg" goes to the PNG codec here. If the bytes match only TGA, whose
  // test is weak, and the name ends in ".pcx", the PCX codec gets it below. Either way the bytes
  // already read are passed on.
  if (found && !found->WeakSignature) {
    LoadFileWith(aFileName, type, &data);
    return;
  }
  const TFileFormatInfo* byName = FindFileFormat(ExtractFileExt(aFileName));
  if (!byName) {
    LoadFromFile(aFileName);  // the unknown extension, refused as there
    return;
  }
  LoadFileWith(aFileName, byName->FileType, &data);
}

void TImageIO::LoadFromMemory(TBytes aData, int aFileType) {
  if (!BeginFrame("")) return;
  // Detection runs only for ioUnknown; a type given by the caller is not checked against the
  // content.
  if (aFileType == ioUnknown) aFileType = FindFileFormatByContent(aData);
  const TCodec* codec = aFileType != ioUnknown ? FindCodec(aFileType) : nullptr;
  if (!codec || !codec->Read) {
    Fail("", aFileType == ioUnknown
                 ? "unknown image format"
                 : std::string("reading ") + FormatName(aFileType) + " files is not supported");
    Finish();
    return;
  }
  Params.ResetInfo();
  ReadFrame(aData, aFileType, *codec, "");
}

void TImageIO::LoadFromStream(std::istream& aStream, int aFileType) {
  // Reads from the stream's current position to its end. The extra parentheses keep the line from
  // being parsed as a function declaration.
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(aStream)),
                            std::istreambuf_iterator<char>());
  LoadFromMemory(TBytes(data.data(), data.size()), aFileType);
}

// Encodes the attached bitmap with the codec of aFileType into aOut.
// Aborting tells whether it worked; LastError names aFileName.
bool TImageIO::Encode(int aFileType, const std::string& aFileName, std::vector<uint8_t>& aOut,
                      bool aTo24Bit) {
  const TCodec* codec = FindCodec(aFileType);
  if (!codec || !codec->Write) {
    Fail(aFileName, std::string("writing ") + FormatName(aFileType) + " files is not supported");
    return false;
  }
  const TRaster* source = Raster();
  // Raster() is not tested for null here, so callers must have passed BeginFrame first.
  if (source->IsEmpty()) {
    Fail(aFileName, "the image is empty");
    return false;
  }
  TRaster converted;
  // Pictures already in 24-bit or 1-bit form are used as they are; others are converted into a
  // local copy, so the caller's raster is unchanged. The copy is declared outside this block
  // because source points to it until the codec has finished.
  if (aTo24Bit && source->PixelFormat() != pf24RGB && source->PixelFormat() != pf1g) {
    if (!ConvertRaster(*source, converted, pf24RGB)) {
      Fail(aFileName, "out of memory converting the image");
      return false;
    }
    source = &converted;
  }
  // Cleared only now that the refusals above are past: each of them returns with the flag raised.
  fAborting = false;
  TProgressRecord progress = MakeProgress();
  std::string cause;
  TCodecJob job{Params, progress, cause};
  aOut.clear();
  codec->Write(*source, aOut, job);
  if (fAborting) {
    Fail(aFileName, cause.empty() ? "cancelled" : cause);
    // Drops a half-written encoding, so that SaveToMemory returns an empty vector on failure.
    aOut.clear();
    return false;
  }
  return true;
}

std::vector<uint8_t> TImageIO::SaveToMemory(int aFileType) {
  std::vector<uint8_t> out;
  if (!BeginFrame("")) return out;
  if (Encode(aFileType, "", out, false)) Params.FileType = aFileType;
  Finish();
  return out;
}

void TImageIO::SaveToStream(std::ostream& aStream, int aFileType) {
  std::vector<uint8_t> out = SaveToMemory(aFileType);
  // The error and the end event were already dealt with in SaveToMemory, and nothing has been
  // written to the stream.
  if (fAborting) return;
  aStream.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  aStream.flush();
  if (!aStream) Fail("", "writing to the stream failed");
}

// The save frame. The picture is encoded into memory and written to a
// temporary file beside the target, which replaces the target only once it
// is complete and synced: a failure or a cancel leaves the old file intact
// (io/safesave.h says how links and unwritable folders are handled).
void TImageIO::SaveFileWith(const std::string& aFileName, int aFileType, bool aTo24Bit) {
  if (!BeginFrame(aFileName)) return;
  const std::string full = FullPath(aFileName);
  const TCodec* codec = FindCodec(aFileType);
  // Encode makes the same test, but here it comes before Open, so an unsupported format never
  // touches the target's folder.
  if (!codec || !codec->Write) {
    Fail(aFileName, std::string("writing ") + FormatName(aFileType) + " files is not supported");
    Finish();
    return;
  }
  // Open first, so that a target that cannot be written is reported as a
  // create error before any work is done.
  TSafeSave save;
  // This exit skips Finish: the caller gets the exception instead of the end event, and Aborting()
  // stays true from BeginFrame.
  if (!save.Open(full))
    throw EFCreateError("Cannot create file \"" + full + "\". " + std::strerror(save.Error()));

  std::vector<uint8_t> bytes;
  // Encode has already recorded its own error, so only the temporary file is left to drop.
  if (!Encode(aFileType, aFileName, bytes, aTo24Bit)) {
    save.Discard();
  } else if (!save.Commit(bytes.data(), bytes.size())) {
    // The stage separates a failure to put the finished file in place from one while writing it.
    const std::string what =
        save.Stage() == TSafeSave::ssReplace ? "cannot replace the file" : "write failed";
    Fail(aFileName, what + ": " + std::strerror(save.Error()));
  }
  Params.FileName = aFileName;
  Params.FileType = aFileType;
  Finish();
}

void TImageIO::SaveToFile(const std::string& aFileName) {
  if (!Raster()) return;
  fLastError.clear();
  if (aFileName.empty()) {
    Fail(aFileName, "no file name");
    Finish();
    return;
  }
  const TSaveFormat save = FindSaveFormat(ExtractFileExt(aFileName));
  // A direct extension is written from the raster's own pixel format. Whether that format has a
  // writer is left to SaveFileWith, while the other path checks CanWrite itself below.
  if (save.Direct) {
    SaveFileWith(aFileName, save.Format->FileType, false);
    return;
  }
  const TFileFormatInfo* info = save.Format;
  if (!info || !info->CanWrite) {
    Fail(aFileName, info ? std::string("writing ") + info->FullName + " files is not supported"
                         : std::string("unknown file extension"));
    Finish();
    return;
  }
  // Extensions that the registry lists but not among the row's
  // SaveExtensions (".xif", ".pix"): written in their format from 24-bit
  // (or 1-bit) pixels.
  SaveFileWith(aFileName, info->FileType, true);
}

// The per-format methods fix the codec and ignore the extension, so a BMP can be saved under any
// name. With no bitmap attached they record "no image attached" and fire the end event, where
// LoadFromFile and SaveToFile return silently.
void TImageIO::LoadFromFileBMP(const std::string& aFileName) { LoadFileWith(aFileName, ioBMP); }
void TImageIO::SaveToFileBMP(const std::string& aFileName) {
  SaveFileWith(aFileName, ioBMP, false);
}
void TImageIO::LoadFromFilePCX(const std::string& aFileName) { LoadFileWith(aFileName, ioPCX); }
void TImageIO::SaveToFilePCX(const std::string& aFileName) {
  SaveFileWith(aFileName, ioPCX, false);
}
void TImageIO::LoadFromFileTGA(const std::string& aFileName) { LoadFileWith(aFileName, ioTGA); }
void TImageIO::SaveToFileTGA(const std::string& aFileName) {
  SaveFileWith(aFileName, ioTGA, false);
}
void TImageIO::LoadFromFileGIF(const std::string& aFileName) { LoadFileWith(aFileName, ioGIF); }
void TImageIO::SaveToFileGIF(const std::string& aFileName) {
  SaveFileWith(aFileName, ioGIF, false);
}
void TImageIO::LoadFromFileTIFF(const std::string& aFileName) { LoadFileWith(aFileName, ioTIFF); }
void TImageIO::SaveToFileTIFF(const std::string& aFileName) {
  SaveFileWith(aFileName, ioTIFF, false);
}
void TImageIO::LoadFromFileJpeg(const std::string& aFileName) { LoadFileWith(aFileName, ioJPEG); }
void TImageIO::SaveToFileJpeg(const std::string& aFileName) {
  SaveFileWith(aFileName, ioJPEG, false);  // the codec converts what it cannot take
}
void TImageIO::LoadFromFilePNG(const std::string& aFileName) { LoadFileWith(aFileName, ioPNG); }
void TImageIO::SaveToFilePNG(const std::string& aFileName) {
  SaveFileWith(aFileName, ioPNG, false);
}

// The stream methods hold the complete file in memory in both directions. The type is fixed by the
// method, so PNG bytes given to this one still go to the BMP codec.
void TImageIO::LoadFromStreamBMP(std::istream& aStream) { LoadFromStream(aStream, ioBMP); }
void TImageIO::SaveToStreamBMP(std::ostream& aStream) { SaveToStream(aStream, ioBMP); }
void TImageIO::LoadFromStreamPCX(std::istream& aStream) { LoadFromStream(aStream, ioPCX); }
void TImageIO::SaveToStreamPCX(std::ostream& aStream) { SaveToStream(aStream, ioPCX); }
void TImageIO::LoadFromStreamTGA(std::istream& aStream) { LoadFromStream(aStream, ioTGA); }
void TImageIO::SaveToStreamTGA(std::ostream& aStream) { SaveToStream(aStream, ioTGA); }
void TImageIO::LoadFromStreamGIF(std::istream& aStream) { LoadFromStream(aStream, ioGIF); }
void TImageIO::SaveToStreamGIF(std::ostream& aStream) { SaveToStream(aStream, ioGIF); }
void TImageIO::LoadFromStreamTIFF(std::istream& aStream) { LoadFromStream(aStream, ioTIFF); }
void TImageIO::SaveToStreamTIFF(std::ostream& aStream) { SaveToStream(aStream, ioTIFF); }
void TImageIO::LoadFromStreamJpeg(std::istream& aStream) { LoadFromStream(aStream, ioJPEG); }
void TImageIO::SaveToStreamJpeg(std::ostream& aStream) { SaveToStream(aStream, ioJPEG); }
void TImageIO::LoadFromStreamPNG(std::istream& aStream) { LoadFromStream(aStream, ioPNG); }
void TImageIO::SaveToStreamPNG(std::ostream& aStream) { SaveToStream(aStream, ioPNG); }
