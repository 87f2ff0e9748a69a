// TIFF reader and writer through libtiff, on memory: pages, strips and
// tiles, contiguous and planar samples, 1 to 32 bits, grey, palette, RGB,
// CMYK, JPEG YCbCr, with a fallback to libtiff's RGBA reader for the rest.
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/parallel.h"
#include "io/codec.h"
#include "io/exif.h"
#include "io/metadata.h"
#include "proc/quantize.h"

namespace {

// ---- memory I/O and diagnostics -------------------------------------------

struct TMemIO {
  // Out decides the mode of the whole object: when it is null the handle reads Data and Size,
  // otherwise reads, writes and seeks all work on the vector it points to. Neither buffer is owned
  // here, so both must outlive the TIFF handle.
  const uint8_t* Data = nullptr;  // reading
  size_t Size = 0;
  std::vector<uint8_t>* Out = nullptr;  // writing
  // Current file position. It may lie past Length(): a read there returns 0, and a write there
  // grows the output up to its end, with zero bytes filling the gap.
  uint64_t Pos = 0;
  uint64_t Length() const { return Out ? Out->size() : Size; }
};

// Returns fewer bytes than asked near the end and 0 at or past it, which libtiff takes as a short
// read. In writing mode the bytes come from the output produced so far; its data pointer is
// fetched on each call because a resize in WriteProc can move the buffer.
tmsize_t ReadProc(thandle_t aHandle, void* aBuf, tmsize_t aSize) {
  auto* io = static_cast<TMemIO*>(aHandle);
  const uint64_t len = io->Length();
  if (aSize <= 0 || io->Pos >= len) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(aSize), len - io->Pos);
  std::memcpy(aBuf, (io->Out ? io->Out->data() : io->Data) + io->Pos, size_t(n));
  io->Pos += n;
  return tmsize_t(n);
}

// Copies the bytes in at Pos and grows the vector when the end lies past its size, so an overwrite
// in the middle, such as a patched directory offset, leaves the length alone. A handle opened for
// reading has no Out and gets -1.
tmsize_t WriteProc(thandle_t aHandle, void* aBuf, tmsize_t aSize) {
  auto* io = static_cast<TMemIO*>(aHandle);
  if (!io->Out || aSize < 0) return -1;
  const uint64_t end = io->Pos + uint64_t(aSize);
  if (end > GetMaxRasterBytes() + (uint64_t(1) << 24)) return -1;  // runaway output
  if (end > io->Out->size()) io->Out->resize(size_t(end));
  std::memcpy(io->Out->data() + io->Pos, aBuf, size_t(aSize));
  io->Pos = end;
  return aSize;
}

toff_t SeekProc(thandle_t aHandle, toff_t aOffset, int aWhence) {
  auto* io = static_cast<TMemIO*>(aHandle);
  uint64_t base = aWhence == SEEK_CUR ? io->Pos : aWhence == SEEK_END ? io->Length() : 0;
  const uint64_t pos = base + aOffset;
  // Offsets are unsigned, so a backward seek arrives as a huge value whose sum wraps: from 100, an
  // offset of -4 gives 96. That wrap is accepted because the offset is at least 2^63; a wrap from
  // a smaller, truly forward offset is refused.
  if (pos < base && aOffset < (uint64_t(1) << 63)) return toff_t(-1);  // wrapped
  io->Pos = pos;
  return pos;
}

// Nothing to release: the memory belongs to whoever filled in the TMemIO.
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t aHandle) { return static_cast<TMemIO*>(aHandle)->Length(); }
// Returning 0 tells libtiff that the data cannot be mapped, so it goes through ReadProc instead.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// libtiff's messages go here instead of standard error.
struct TLog {
  // The first error message is kept and later ones are dropped, since later errors are often
  // consequences of the first. Cause() turns it into the text of an abort.
  std::string First;
  // Set by every error, including those for which the libtiff call still reports success. Read
  // uses it to warn about a picture that did come out, Write to refuse the file.
  bool Failed = false;
  std::string Damage;  // the first warning of a decoder about its data
};

int ErrorHandler(TIFF*, void* aUser, const char* aModule, const char* aFormat, va_list aArgs) {
  auto* log = static_cast<TLog*>(aUser);
  if (log && log->First.empty()) {
    char buf[512];
    // The module name and message are formatted at once because the argument list is valid just
    // for this call. Text beyond 511 characters is cut, not overrun.
    std::vsnprintf(buf, sizeof buf, aFormat, aArgs);
    log->First = aModule && *aModule ? std::string(aModule) + ": " + buf : std::string(buf);
  }
  if (log) log->Failed = true;
  // A nonzero result marks the message as handled, so libtiff does not pass it on to its global
  // handler.
  return 1;
}

// Most warnings are harmless (unknown tags, odd but readable fields); those
// of the decoders and of the JPEG library say that the data is damaged.
int WarningHandler(TIFF*, void* aUser, const char* aModule, const char* aFormat, va_list aArgs) {
  auto* log = static_cast<TLog*>(aUser);
  if (!log || !log->Damage.empty() || !aModule) return 1;
  const std::string module = aModule;
  // The decision rests on the module name alone: a name containing "Decode", or exactly "JPEGLib",
  // counts as damage. Anything else is swallowed, as is every warning after the first one kept.
  if (module.find("Decode") == std::string::npos && module != "JPEGLib") return 1;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, aFormat, aArgs);
  log->Damage = module + ": " + buf;
  return 1;
}

// The few messages libtiff still reports without a handle go nowhere.
void SilenceGlobalHandlers() {
  // The initialiser of a function-local static runs once, even when several threads open files at
  // the same time. The handlers are global to libtiff, so this silences every user of the library
  // in the process.
  static const bool once = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)once;
}

// Lets unique_ptr close the handle on every return path. TIFFClose can still write pending data
// and report errors, so the TMemIO and TLog behind the handle must be declared before the pointer
// and thereby destroyed after it.
struct TTiffCloser {
  void operator()(TIFF* aTif) const { TIFFClose(aTif); }
};
using TTiffPtr = std::unique_ptr<TIFF, TTiffCloser>;

// Returns null when libtiff rejects the data, with the reason in aLog. The handle keeps the
// addresses of aIO and aLog for its callbacks, so neither may move or go away before it is closed.
TTiffPtr OpenTiff(TMemIO& aIO, const char* aMode, TLog& aLog) {
  SilenceGlobalHandlers();
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, ErrorHandler, &aLog);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, WarningHandler, &aLog);
  // Caps any single allocation libtiff makes on account of header fields at the program's own
  // raster limit. The clamp to INT64_MAX keeps the value positive once it is converted to the
  // signed tmsize_t.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts,
                                      tmsize_t(std::min<uint64_t>(GetMaxRasterBytes(), INT64_MAX)));
  TIFF* tif = TIFFClientOpenExt("memory", aMode, &aIO, ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, MapProc, UnmapProc, opts);
  // The options are needed just for the open call; libtiff has taken over the handlers and the
  // limit by then.
  TIFFOpenOptionsFree(opts);
  return TTiffPtr(tif);
}

std::string Cause(const TLog& aLog, const char* aFallback) {
  return aLog.First.empty() ? std::string(aFallback) : aLog.First;
}

bool Sniff(TBytes aData) {
  if (aData.size() < 8) return false;
  const uint8_t* p = aData.data();
  const bool ii = p[0] == 'I' && p[1] == 'I', mm = p[0] == 'M' && p[1] == 'M';
  if (!ii && !mm) return false;
  // The magic number is read in the byte order the first two letters announce: 42 marks classic
  // TIFF and 43 BigTIFF. For "II" followed by bytes 42 and 0 the sum is 42 | 0 << 8 = 42. Nothing
  // past these four bytes is examined.
  const int magic = ii ? p[2] | p[3] << 8 : p[2] << 8 | p[3];
  return magic == 42 || magic == 43;
}

// ---- reading ----------------------------------------------------------------

// Row-by-row sample access: unpacks aCount samples of aBits each from a
// row as libtiff left it (8/16/24/32-bit samples in host order, other sizes
// as a bit stream, most significant bit first).
void UnpackSamples(const uint8_t* aSrc, int aBits, size_t aCount, uint32_t* aOut) {
  switch (aBits) {
    case 8:
      for (size_t i = 0; i < aCount; ++i) aOut[i] = aSrc[i];
      return;
    case 16:
      for (size_t i = 0; i < aCount; ++i) {
        uint16_t v;
        // memcpy rather than a pointer cast, since a row inside a byte buffer need not be aligned
        // for the wider type.
        std::memcpy(&v, aSrc + 2 * i, 2);
        aOut[i] = v;
      }
      return;
    case 24:
      for (size_t i = 0; i < aCount; ++i) {
        const uint8_t* p = aSrc + 3 * i;
        aOut[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      }
      return;
    case 32:
      for (size_t i = 0; i < aCount; ++i) std::memcpy(&aOut[i], aSrc + 4 * i, 4);
      return;
    default: {
      // The bit counter runs on across samples, so they may straddle bytes. With 4 bits, the byte
      // 0xA7 gives 10 and then 7; with 12 bits, the second sample starts in the middle of the
      // second byte. Each call starts at bit 0, so the caller must pass the start of a row, where
      // libtiff pads to a whole byte.
      uint64_t bit = 0;
      for (size_t i = 0; i < aCount; ++i) {
        uint32_t v = 0;
        for (int b = 0; b < aBits; ++b, ++bit)
          v = v << 1 | ((aSrc[bit >> 3] >> (7 - (bit & 7))) & 1);
        aOut[i] = v;
      }
    }
  }
}

// A sample of aBits scaled to 0..255.
struct TScale {
  // The largest value of a sample, and never 0 as long as there is at least one bit. It is 64 bits
  // wide because the shift for 32-bit samples and the product with 255 would not fit in 32.
  uint64_t Max;
  explicit TScale(int aBits) : Max(aBits >= 32 ? 0xFFFFFFFFull : (uint64_t(1) << aBits) - 1) {}
  // Adding half of Max rounds to nearest. For 4 bits, Max is 15 and a sample of 7 becomes (7 * 255
  // + 7) / 15 = 119; 0 and Max map exactly to 0 and 255, and for 8 bits the result is the sample
  // itself.
  uint8_t operator()(uint32_t v) const { return uint8_t((uint64_t(v) * 255 + Max / 2) / Max); }
};

// A 16-bit sample in 8 bits, rounded as the conversion from 16 to 8 bits
// rounds (the same as TScale(16)).
inline uint8_t Round16To8(unsigned aValue) { return uint8_t((aValue + 128) / 257); }

inline void Put16(uint8_t* aAt, uint16_t aValue) { std::memcpy(aAt, &aValue, 2); }
inline uint16_t Get16(const uint8_t* aAt) {
  uint16_t v;
  std::memcpy(&v, aAt, 2);
  return v;
}

// Divides the colour by the alpha with rounding: colour 64 at alpha 128 gives (16320 + 64) / 128 =
// 128. Fully transparent pixels have no colour to recover and become black, which also avoids the
// division by zero. The clamp catches colours larger than their alpha.
uint8_t Unpremultiply(uint8_t aColor, uint8_t aAlpha) {
  if (aAlpha == 0) return 0;
  return uint8_t(std::min(255, (aColor * 255 + aAlpha / 2) / aAlpha));
}

enum TColorKind { ckGrey, ckPalette, ckRGB, ckCMYK };

struct TLayout {
  uint32_t Width = 0, Height = 0;
  // The initial values are the ones TIFF assumes for absent tags, so a page that leaves them out
  // still gets a usable layout. Read fills the fields from the directory first and then derives
  // Kind, Channels and AlphaIndex from them.
  uint16_t Bits = 1, Samples = 1, Photometric = PHOTOMETRIC_MINISBLACK,
           Planar = PLANARCONFIG_CONTIG;
  uint16_t Compression = COMPRESSION_NONE, SampleFormat = SAMPLEFORMAT_UINT, Orientation = 1;
  TColorKind Kind = ckGrey;
  int Channels = 1;     // colour samples per pixel
  // Counted from the first sample of the pixel, so an RGB file with one extra sample has its alpha
  // at 3. In a planar file the same number is the plane to decode.
  int AlphaIndex = -1;  // sample index of the alpha, -1 for none
  bool Associated = false;
  bool MinIsWhite = false;
};

int MapCompression(uint16_t aCompression, uint32_t aG3Options) {
  switch (aCompression) {
    case COMPRESSION_NONE:
      return ioTIFF_UNCOMPRESSED;
    case COMPRESSION_CCITTRLE:
      return ioTIFF_CCITT1D;
    case COMPRESSION_CCITTFAX3:
      // Group 3 has one compression code for both variants; the option bit tells them apart.
      // ReadParams passes 0 when the tag is absent, which selects the one-dimensional form.
      return aG3Options & GROUP3OPT_2DENCODING ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case COMPRESSION_CCITTFAX4:
      return ioTIFF_G4FAX;
    case COMPRESSION_LZW:
      return ioTIFF_LZW;
    case COMPRESSION_OJPEG:
      return ioTIFF_OLDJPEG;
    case COMPRESSION_JPEG:
      return ioTIFF_JPEG;
    case COMPRESSION_PACKBITS:
      return ioTIFF_PACKBITS;
    case COMPRESSION_ADOBE_DEFLATE:
      return ioTIFF_ZIP;
    case COMPRESSION_DEFLATE:
      return ioTIFF_DEFLATE;
    default:
      return ioTIFF_UNKNOWN;
  }
}

int MapPhotometric(uint16_t aPhotometric) {
  switch (aPhotometric) {
    case PHOTOMETRIC_MINISWHITE:
      return ioTIFF_WHITEISZERO;
    case PHOTOMETRIC_MINISBLACK:
      return ioTIFF_BLACKISZERO;
    case PHOTOMETRIC_PALETTE:
      return ioTIFF_RGBPALETTE;
    case PHOTOMETRIC_MASK:
      return ioTIFF_TRANSPMASK;
    case PHOTOMETRIC_SEPARATED:
      return ioTIFF_CMYK;
    case PHOTOMETRIC_YCBCR:
      return ioTIFF_YCBCR;
    case PHOTOMETRIC_CIELAB:
      return ioTIFF_CIELAB;
    default:
      return ioTIFF_RGB;
  }
}

std::string GetText(TIFF* aTif, uint32_t aTag) {
  const char* s = nullptr;
  // A missing tag and an empty string give the same result, which is why Write leaves out empty
  // texts.
  return TIFFGetField(aTif, aTag, &s) == 1 && s ? std::string(s) : std::string();
}

// Fills the parameters the directory carries.
void ReadParams(TIFF* aTif, const TLayout& aL, TIOParams& aPar) {
  aPar.Width = aPar.OriginalWidth = int(aL.Width);
  aPar.Height = aPar.OriginalHeight = int(aL.Height);
  aPar.BitsPerSample = aL.Bits;
  aPar.SamplesPerPixel = aL.Samples;
  uint32_t g3 = 0;
  TIFFGetField(aTif, TIFFTAG_GROUP3OPTIONS, &g3);
  aPar.TIFF_Compression = TIOTIFFCompression(MapCompression(aL.Compression, g3));
  aPar.TIFF_Photometric = TIOTIFFPhotometric(MapPhotometric(aL.Photometric));
  aPar.TIFF_PlanarConf = aL.Planar;
  aPar.TIFF_Orientation = aL.Orientation;
  aPar.TIFF_ByteOrder = TIFFIsBigEndian(aTif) ? ioBigEndian : ioLittleEndian;
  uint16_t fill = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(aTif, TIFFTAG_FILLORDER, &fill);
  aPar.TIFF_FillOrder = fill;
  aPar.TIFF_DocumentName = GetText(aTif, TIFFTAG_DOCUMENTNAME);
  aPar.TIFF_ImageDescription = GetText(aTif, TIFFTAG_IMAGEDESCRIPTION);
  aPar.TIFF_PageName = GetText(aTif, TIFFTAG_PAGENAME);
  uint16_t page = 0, pages = 0;
  if (TIFFGetField(aTif, TIFFTAG_PAGENUMBER, &page, &pages) == 1) {
    aPar.TIFF_PageNumber = page;
    aPar.TIFF_PageCount = pages;
  } else {
    // -1 marks a page without the tag; Write omits the tag for a negative page number, so its
    // absence survives a round trip.
    aPar.TIFF_PageNumber = aPar.TIFF_PageCount = -1;
  }
  // Resolution in dots per inch; none (or no unit) leaves 0 for the default.
  float xres = 0, yres = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(aTif, TIFFTAG_RESOLUTIONUNIT, &unit);
  // Converts the stored resolution to inches: 100 pixels per centimetre become 254 dpi. With no
  // absolute unit the factor is 0, so both values end up 0 even though the file has numbers.
  const double factor = unit == RESUNIT_INCH ? 1.0 : unit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
  aPar.DpiX = aPar.DpiY = 0;
  if (TIFFGetField(aTif, TIFFTAG_XRESOLUTION, &xres) == 1 && std::isfinite(xres) && xres > 0)
    aPar.DpiX = int(std::min(1e6, std::nearbyint(xres * factor)));
  if (TIFFGetField(aTif, TIFFTAG_YRESOLUTION, &yres) == 1 && std::isfinite(yres) && yres > 0)
    aPar.DpiY = int(std::min(1e6, std::nearbyint(yres * factor)));
  // One usable axis stands in for the other, so the two values are either both zero or both
  // nonzero.
  if (aPar.DpiX && !aPar.DpiY) aPar.DpiY = aPar.DpiX;
  if (aPar.DpiY && !aPar.DpiX) aPar.DpiX = aPar.DpiY;
  float xpos = 0, ypos = 0;
  // The position is stored in resolution units, so multiplying it by the raw resolution gives
  // pixels and the unit cancels out: 2 inches at 300 per inch is 600. Without a positive
  // resolution there is nothing to convert with and the result is 0.
  aPar.TIFF_XPos =
      TIFFGetField(aTif, TIFFTAG_XPOSITION, &xpos) == 1 && std::isfinite(xpos) && xres > 0
          ? int(std::clamp(double(xpos) * xres, -1e9, 1e9))
          : 0;
  aPar.TIFF_YPos =
      TIFFGetField(aTif, TIFFTAG_YPOSITION, &ypos) == 1 && std::isfinite(ypos) && yres > 0
          ? int(std::clamp(double(ypos) * yres, -1e9, 1e9))
          : 0;
}

// The camera's tags of a TIFF directory that an EXIF block's IFD0 carries
// too; the rest of a TIFF directory describes the pixels.
constexpr uint16_t kCameraTags[] = {0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x8298};

// Bytes of a custom field's value of aCount units.
size_t FieldBytes(TIFF* aTif, uint32_t aTag, uint32_t aCount) {
  // libtiff counts a field in units of its declared type, not in bytes: a count of 10 in a field
  // declared as 32-bit values means 40 bytes. An unknown field, or a type without a width, is
  // taken as bytes.
  const TIFFField* f = TIFFFieldWithTag(aTif, aTag);
  const int width = f ? TIFFDataWidth(TIFFFieldDataType(f)) : 1;
  return size_t(aCount) * size_t(width > 0 ? width : 1);
}

// The metadata of the directory: ICC profile, XMP, IPTC (kept as the
// Photoshop block the JPEG reader keeps) and an EXIF block made of its
// EXIF and GPS directories and the camera's tags.
void ReadMetadata(TIFF* aTif, TBytes aData, TIOParams& aPar) {
  uint32_t n = 0;
  void* d = nullptr;
  // The pointer libtiff returns belongs to the handle, so the bytes are copied out here. The same
  // two variables serve the next tags, each guarded by its own return value.
  if (TIFFGetField(aTif, TIFFTAG_ICCPROFILE, &n, &d) == 1 && d && n) {
    const auto* b = static_cast<const uint8_t*>(d);
    aPar.ICC_Data.assign(b, b + n);
  }
  if (TIFFGetField(aTif, TIFFTAG_XMLPACKET, &n, &d) == 1 && d && n) {
    const auto* b = static_cast<const uint8_t*>(d);
    aPar.XMP_Data.assign(b, b + n);
  }
  if (TIFFGetField(aTif, TIFFTAG_RICHTIFFIPTC, &n, &d) == 1 && d && n) {
    const auto* b = static_cast<const uint8_t*>(d);
    aPar.IPTC_Data = PhotoshopBlockOfIptc(
        std::vector<uint8_t>(b, b + FieldBytes(aTif, TIFFTAG_RICHTIFFIPTC, n)));
  }
  TExifTree tree;
  // The EXIF data is parsed from the file bytes themselves, starting at the directory libtiff
  // currently stands on. Read must therefore have selected the page before this call.
  if (!ReadExifTree(aData.data(), aData.size(), tree, TIFFCurrentDirOffset(aTif), kCameraTags))
    return;
  if (!tree.Exif.empty() || !tree.Gps.empty()) aPar.EXIF_Data = MakeExifBlock(tree);
}

// Everything libtiff's RGBA reader understands (YCbCr, Lab, old JPEG, ...).
void ReadViaRGBA(TIFF* aTif, const TLayout& aL, TRaster& aOut, TCodecJob& aJob, TLog& aLog) {
  char msg[1024] = "";
  if (!TIFFRGBAImageOK(aTif, msg)) {
    aJob.Abort(std::string("unsupported TIFF layout: ") + msg);
    return;
  }
  const int w = int(aL.Width), h = int(aL.Height);
  // Checked as a 32-bit picture, although the result is 24-bit, because the intermediate buffer
  // below takes four bytes per pixel.
  if (!CheckHeader(w, h, pf32RGB, aJob)) return;
  // Which extra sample the RGBA reader treats as alpha, by its own rule: the
  // first extra sample when it is marked as alpha, an unmarked one when there
  // are more than three samples, and the fourth sample of an RGB file
  // without extra-sample information.
  uint16_t extra = 0, *info = nullptr, spp = 1, photometric = 0;
  TIFFGetFieldDefaulted(aTif, TIFFTAG_EXTRASAMPLES, &extra, &info);
  TIFFGetFieldDefaulted(aTif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  const bool hasPhotometric = TIFFGetField(aTif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  int alphaKind = 0;
  if (extra >= 1 && info) {
    if (info[0] == EXTRASAMPLE_UNSPECIFIED && spp > 3) alphaKind = EXTRASAMPLE_ASSOCALPHA;
    if (info[0] == EXTRASAMPLE_ASSOCALPHA || info[0] == EXTRASAMPLE_UNASSALPHA) alphaKind = info[0];
  } else if (extra == 0 && spp == 4 && hasPhotometric && photometric == PHOTOMETRIC_RGB) {
    alphaKind = EXTRASAMPLE_ASSOCALPHA;
  }
  // Rows as stored: asking for the file's own orientation makes the reader
  // flip nothing; orientation is applied afterwards like on every path.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(aTif, TIFFTAG_ORIENTATION, &orientation);
  std::vector<uint32_t> pixels;
  try {
    pixels.assign(size_t(w) * size_t(h), 0);
  } catch (const std::bad_alloc&) {
    aJob.Abort("not enough memory for " + std::to_string(w) + "x" + std::to_string(h));
    return;
  }
  // The last argument tells libtiff not to stop at a strip it cannot read. The call can then
  // succeed with parts of the zeroed buffer unfilled; the log still records the error, and Read
  // turns it into a warning.
  const int ok =
      TIFFReadRGBAImageOriented(aTif, uint32_t(w), uint32_t(h), pixels.data(), orientation, 0);
  const bool alpha = alphaKind != 0;
  // Unassociated alpha comes back premultiplied; associated alpha stays as stored.
  const bool unpremultiply = alphaKind == EXTRASAMPLE_UNASSALPHA;
  if (!ok) {
    aJob.Abort(Cause(aLog, "cannot decode the TIFF image"));
    return;
  }
  if (!aOut.Allocate(w, h, pf24RGB)) {
    aJob.Abort("not enough memory for " + std::to_string(w) + "x" + std::to_string(h));
    return;
  }
  TRaster* a = alpha ? aOut.AlphaChannel() : nullptr;
  for (int y = 0; y < h; ++y) {
    const uint32_t* p = pixels.data() + size_t(y) * w;
    uint8_t* d = aOut.ScanLine(y);
    uint8_t* ad = a ? a->ScanLine(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      const uint32_t v = p[x];
      uint8_t r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v);
      if (ad) {
        const uint8_t av = uint8_t(TIFFGetA(v));
        ad[x] = av;
        // The alpha must be taken from the same pixel before the colours are divided by it.
        // Associated alpha skips this step, so those colours stay multiplied.
        if (unpremultiply)
          r = Unpremultiply(r, av), g = Unpremultiply(g, av), b = Unpremultiply(b, av);
      }
      d[3 * x] = b, d[3 * x + 1] = g, d[3 * x + 2] = r;
    }
  }
  if (!aJob.Progress.Step(h)) aJob.Abort("cancelled");
}

// False when the strips or tiles cannot hold the image the header claims,
// so that a forged size is refused before anything is allocated. Each
// codec gets a bound on how many bytes one stored byte can become.
bool PlausibleData(TIFF* aTif, const TLayout& aL, uint64_t aFileSize) {
  const bool tiled = TIFFIsTiled(aTif);
  uint64_t* counts = nullptr;
  if (TIFFGetField(aTif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 ||
      !counts)
    return false;
  const uint32_t n = tiled ? TIFFNumberOfTiles(aTif) : TIFFNumberOfStrips(aTif);
  uint64_t stored = 0;
  // The counts come from the file, so each is capped at 2^40 before it is added; one absurd value
  // then cannot wrap the sum.
  for (uint32_t i = 0; i < n; ++i) stored += std::min<uint64_t>(counts[i], uint64_t(1) << 40);
  // libtiff makes up counts it finds bogus; the data cannot exceed the file.
  stored = std::min(stored, aFileSize);
  const uint64_t rowBytes = (uint64_t(aL.Width) * aL.Samples * aL.Bits + 7) / 8;
  // Floating point because the product can exceed 64 bits with a large width, height and depth.
  // Small rounding does not matter for a plausibility bound.
  const long double need = (long double)rowBytes * aL.Height;
  switch (aL.Compression) {
    case COMPRESSION_NONE:
      return (long double)stored >= need;
    case COMPRESSION_PACKBITS:
      // In PackBits two bytes can stand for at most 128, hence 64 per stored byte. A 1000x1000
      // grey picture of 8 bits needs 1,000,000 bytes and so at least 15,625 stored ones.
      return (long double)stored * 64 >= need;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return (long double)stored * 1100 >= need;
    case COMPRESSION_LZW:
      return (long double)stored * 4096 >= need;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      return (long double)stored * 4096 >= need;
    // A fax row takes at least one bit, however wide.
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      // The width plays no part, so just the height is bounded: 1000 rows need at least 124 stored
      // bytes, as 124 * 8 + 8 = 1000.
      return stored * 8 + 8 >= aL.Height;
    default:
      return true;
  }
}

// Strips or tiles of the usual layouts, decoded band by band.
void ReadNative(TIFF* aTif, const TLayout& aL, TRaster& aOut, TCodecJob& aJob, TLog& aLog) {
  const int w = int(aL.Width), h = int(aL.Height);
  TIOParams& par = aJob.Params;

  // Palette: 16-bit entries, or 8-bit ones from old writers.
  std::vector<TRGB> palette;
  if (aL.Kind == ckPalette) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (TIFFGetField(aTif, TIFFTAG_COLORMAP, &r, &g, &b) != 1 || !r || !g || !b) {
      aJob.Abort("palette image without a colour map");
      return;
    }
    // Read has already refused palettes of more than 8 bits, so n is at most 256 and matches the
    // length of libtiff's colour map arrays.
    const int n = 1 << aL.Bits;
    bool wide = false;
    // A single entry above 255 proves that the map uses the 16-bit range, and then the high byte
    // is taken from every entry. If none exceeds 255, the values are used as they are, since
    // shifting them would turn the whole palette black.
    for (int i = 0; i < n; ++i) wide |= r[i] > 255 || g[i] > 255 || b[i] > 255;
    const int shift = wide ? 8 : 0;
    for (int i = 0; i < n; ++i)
      palette.push_back(
          TRGB{uint8_t(b[i] >> shift), uint8_t(g[i] >> shift), uint8_t(r[i] >> shift)});
    par.ColorMap = palette;
    par.ColorMapCount = n;
  }
  const bool hasAlpha = aL.AlphaIndex >= 0;
  // Bilevel images stay 1-bit (and so do two-colour black and white palettes).
  bool bilevel = false, invertBits = false;
  // A set bit means white in the 1-bit raster, so files that store white as 0 are inverted. A
  // 1-bit palette of two other colours stays a palette image, and one with alpha does not take the
  // 1-bit route.
  if (aL.Bits == 1 && !hasAlpha) {
    if (aL.Kind == ckGrey)
      bilevel = true, invertBits = aL.MinIsWhite;
    else if (aL.Kind == ckPalette) {
      const TRGB black{0, 0, 0}, white{255, 255, 255};
      if (palette[0] == black && palette[1] == white)
        bilevel = true;
      else if (palette[0] == white && palette[1] == black)
        bilevel = true, invertBits = true;
    }
  }
  // 16-bit grey and RGB samples are kept as they are: grey in pf16g where
  // the native buffer is asked for, else in pf48RGB, as 8-bit grey goes to
  // pf8g and is widened to pf24RGB. A picture too large for the buffer
  // limit at 16 bits is read at 8.
  const TPixelFormat deepFormat = aL.Kind == ckGrey && par.IsNativePixelFormat ? pf16g : pf48RGB;
  // The limit is divided by the height instead of multiplying the row size, so nothing can
  // overflow. When the test fails, the format falls to an 8-bit one and the general loop below
  // scales the samples down.
  const bool deep = aL.Bits == 16 && (aL.Kind == ckGrey || aL.Kind == ckRGB) &&
                    uint64_t(RasterRowBytes(w, deepFormat)) <= GetMaxRasterBytes() / uint64_t(h);
  const TPixelFormat format = deep                   ? deepFormat
                              : bilevel              ? pf1g
                              : aL.Kind == ckGrey    ? pf8g
                              : aL.Kind == ckPalette ? pf8p
                                                     : pf24RGB;
  if (!CheckHeader(w, h, format, aJob)) return;

  const bool separate = aL.Planar == PLANARCONFIG_SEPARATE && aL.Samples > 1;
  const int planes = separate ? aL.Samples : 1;
  const int inPlane = separate ? 1 : aL.Samples;
  const bool tiled = TIFFIsTiled(aTif);
  uint32_t tileW = uint32_t(w), bandH = 0;
  if (tiled) {
    TIFFGetField(aTif, TIFFTAG_TILEWIDTH, &tileW);
    TIFFGetField(aTif, TIFFTAG_TILELENGTH, &bandH);
    // Tiles are copied side by side as whole bytes, so a tile row must end on a byte boundary.
    // One-bit tiles 20 pixels wide would fail, while 16 or 32 pass.
    if (tileW == 0 || bandH == 0 || (uint64_t(tileW) * inPlane * aL.Bits) % 8 != 0) {
      aJob.Abort("invalid TIFF tile size");
      return;
    }
  } else {
    TIFFGetFieldDefaulted(aTif, TIFFTAG_ROWSPERSTRIP, &bandH);
    if (bandH == 0 || bandH > uint32_t(h)) bandH = uint32_t(h);
  }
  // A tile may reach past the image; bands never do.
  const uint64_t bandRows = std::min<uint32_t>(bandH, uint32_t(h));
  const uint64_t tilesAcross = tiled ? (uint64_t(w) + tileW - 1) / tileW : 1;
  // A tiled row keeps the padding of the last tile: 1000 RGB pixels of 8 bits in tiles of 256 take
  // 4 * 768 = 3072 bytes instead of 3000. The conversion stops at the image width and so ignores
  // the excess. Rows of strips round up to a whole byte.
  const uint64_t rowBytes = tiled ? tilesAcross * (uint64_t(tileW) * inPlane * aL.Bits / 8)
                                  : (uint64_t(w) * inPlane * aL.Bits + 7) / 8;
  const uint64_t bandBytes = rowBytes * bandRows;
  if (bandBytes == 0 || bandBytes * planes > GetMaxRasterBytes()) {
    aJob.Abort("TIFF strips or tiles too large");
    return;
  }
  // libtiff's own idea of the size, which for JPEG depends on the colour mode Read has set before.
  // A tile is decoded into a buffer of this size first.
  const tmsize_t unitSize = tiled ? TIFFTileSize(aTif) : TIFFStripSize(aTif);
  if (unitSize <= 0 || uint64_t(unitSize) > GetMaxRasterBytes()) {
    aJob.Abort(Cause(aLog, "invalid TIFF strip or tile size"));
    return;
  }

  if (!aOut.Allocate(w, h, format)) {
    aJob.Abort("not enough memory for " + std::to_string(w) + "x" + std::to_string(h));
    return;
  }
  if (format == pf8p) {
    // The raster gets a full table of 256 entries even when the file defines fewer; indices of
    // fewer than 8 bits cannot reach the added ones.
    palette.resize(256);
    aOut.SetPalette(palette.data(), 256);
  }
  TRaster* alpha = hasAlpha ? aOut.AlphaChannel() : nullptr;

  // Planes of samples that are neither colour nor alpha are not decoded.
  auto needPlane = [&](int p) { return !separate || p < aL.Channels || p == aL.AlphaIndex; };
  // Bands are read a group at a time (about 4 MiB of samples, less under a
  // lower pixel cap), then the group's rows are converted on the pool.
  const uint64_t groupBytes = std::min<uint64_t>(uint64_t(4) << 20, GetMaxRasterBytes() / planes);
  // With strips of 16 rows of 3000 bytes, a band takes 48,000 bytes and a group 87 bands, or 1392
  // rows. At least one band is read however large it is. A group is a multiple of the band height
  // unless it covers the whole image, so every group starts on a strip or tile boundary.
  const uint64_t groupBands = std::max<uint64_t>(1, groupBytes / bandBytes);
  const uint64_t groupRows = std::min<uint64_t>(groupBands * bandRows, uint64_t(h));
  std::vector<std::vector<uint8_t>> band(planes);
  std::vector<uint8_t> unit;
  try {
    for (int p = 0; p < planes; ++p)
      if (needPlane(p)) band[p].assign(size_t(std::max(bandBytes, rowBytes * groupRows)), 0);
    unit.assign(size_t(unitSize), 0);
  } catch (const std::bad_alloc&) {
    aJob.Abort("not enough memory for the TIFF strips");
    return;
  }
  const TScale scale(aL.Bits);
  aJob.Progress.per1 = 100.0 / h;

  const bool bytes = !separate && !bilevel && aL.Bits == 8 &&
                     (aL.Kind == ckRGB || aL.Kind == ckGrey) &&
                     aL.Samples >= (aL.Kind == ckRGB ? 3 : 1);
  // Rows [aY0, aY1) of the group starting at row aFirst into aOut. False
  // when out of memory.
  auto convertRows = [&](uint32_t aFirst, int aY0, int aY1) -> bool {
    // Scratch rows belong to one call because several calls run at once on the pool. They share
    // the band buffers just for reading, and each writes its own rows of aOut and of the alpha
    // raster.
    std::vector<uint32_t> samples, planeSamples;
    try {
      samples.assign(size_t(w) * aL.Samples, 0);
      planeSamples.assign(separate ? size_t(w) : 0, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int y = aY0; y < aY1; ++y) {
      // Band buffers hold the current group alone, so the row is counted from the group's first
      // row.
      const uint64_t r = uint64_t(y) - aFirst;
      if (bytes) {
        // 8-bit samples side by side: read in place (the scale is the identity).
        const uint8_t* s = band[0].data() + r * rowBytes;
        uint8_t* d = aOut.ScanLine(y);
        uint8_t* ad = alpha ? alpha->ScanLine(y) : nullptr;
        const int n = aL.Samples;
        if (aL.Kind == ckRGB) {
          // Samples come as R, G, B and the raster stores B, G, R. The step n jumps over extra
          // samples.
          for (int x = 0; x < w; ++x, s += n, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
        } else {
          const uint8_t flip = aL.MinIsWhite ? 255 : 0;
          for (int x = 0; x < w; ++x, s += n) d[x] = uint8_t(s[0] ^ flip);
        }
        if (ad) {
          const uint8_t* sa = band[0].data() + r * rowBytes + aL.AlphaIndex;
          for (int x = 0; x < w; ++x, sa += n) ad[x] = *sa;
        }
        continue;
      }
      if (separate) {
        for (int p = 0; p < planes; ++p) {
          if (!needPlane(p)) continue;
          UnpackSamples(band[p].data() + r * rowBytes, aL.Bits, size_t(w), planeSamples.data());
          // Interleaves the planes so that the code below sees one layout for planar and
          // contiguous files. Slots of skipped planes keep their zero and are not read.
          for (int x = 0; x < w; ++x) samples[size_t(x) * aL.Samples + p] = planeSamples[x];
        }
      } else {
        UnpackSamples(band[0].data() + r * rowBytes, aL.Bits, samples.size(), samples.data());
      }
      uint8_t* d = aOut.ScanLine(y);
      uint8_t* ad = alpha ? alpha->ScanLine(y) : nullptr;
      const uint32_t* s = samples.data();
      const int n = aL.Samples;
      if (bilevel) {
        // The bits are set with OR below, so the row has to start at zero; this also clears the
        // padding after the last pixel.
        std::memset(d, 0, aOut.Rowlen());
        for (int x = 0; x < w; ++x)
          if ((s[x * n] != 0) != invertBits) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        continue;
      }
      if (deep) {
        for (int x = 0; x < w; ++x) {
          const uint32_t* px = s + size_t(x) * n;
          // The alpha raster has 8 bits per pixel even when the colours keep 16, so alpha is
          // reduced here.
          if (ad) ad[x] = Round16To8(px[aL.AlphaIndex]);
          if (aL.Kind == ckRGB) {
            for (int c = 0; c < 3; ++c) Put16(d + 6 * size_t(x) + 2 * c, uint16_t(px[2 - c]));
            continue;
          }
          const uint16_t g = uint16_t(aL.MinIsWhite ? 65535 - px[0] : px[0]);
          if (format == pf16g) {
            Put16(d + 2 * size_t(x), g);
          } else {
            for (int c = 0; c < 3; ++c) Put16(d + 6 * size_t(x) + 2 * c, g);
          }
        }
        continue;
      }
      for (int x = 0; x < w; ++x) {
        const uint32_t* px = s + size_t(x) * n;
        const uint8_t a = ad ? scale(px[aL.AlphaIndex]) : 255;
        if (ad) ad[x] = a;
        switch (aL.Kind) {
          case ckGrey: {
            uint8_t g = scale(px[0]);
            if (aL.MinIsWhite) g = uint8_t(255 - g);
            d[x] = g;
            break;
          }
          case ckPalette:
            // An index, not an intensity: scaling it as the other kinds are scaled would point at
            // the wrong palette entry.
            d[x] = uint8_t(px[0]);
            break;
          case ckRGB:
          case ckCMYK: {
            uint8_t r, g, b;
            if (aL.Kind == ckRGB) {
              r = scale(px[0]), g = scale(px[1]), b = scale(px[2]);
            } else {
              // Ink is subtractive, so each colour is what its own ink and the black leave over.
              // With cyan and black both 51, k is 204 and red becomes (204 * 204 + 127) / 255 =
              // 163.
              const int k = 255 - scale(px[3]);
              r = uint8_t(((255 - scale(px[0])) * k + 127) / 255);
              g = uint8_t(((255 - scale(px[1])) * k + 127) / 255);
              b = uint8_t(((255 - scale(px[2])) * k + 127) / 255);
            }
            d[3 * x] = b, d[3 * x + 1] = g, d[3 * x + 2] = r;
            break;
          }
        }
      }
    }
    return true;
  };
  // Converts rows [aFirst, aEnd) of the group read so far; false (aborted)
  // when out of memory.
  auto convertGroup = [&](uint32_t aFirst, uint32_t aEnd) {
    // Set from several pool threads, hence atomic. The abort is issued once, after ParallelFor has
    // returned, instead of from each thread.
    std::atomic<bool> noMemory{false};
    ParallelFor(int(aFirst), int(aEnd), RowGrain(aOut.Rowlen()), [&](int aY0, int aY1) {
      if (!convertRows(aFirst, aY0, aY1)) noMemory = true;
    });
    if (noMemory) aJob.Abort("out of memory");
    return !noMemory;
  };

  for (uint32_t g0 = 0; g0 < uint32_t(h); g0 += uint32_t(groupRows)) {
    const uint32_t gEnd = std::min<uint32_t>(uint32_t(h), g0 + uint32_t(groupRows));
    for (uint32_t y0 = g0; y0 < gEnd; y0 += uint32_t(bandRows)) {
      const uint32_t rows = std::min<uint32_t>(uint32_t(bandRows), uint32_t(h) - y0);
      const uint64_t at = uint64_t(y0 - g0) * rowBytes;
      for (int p = 0; p < planes; ++p) {
        if (!needPlane(p)) continue;
        bool ok = true;
        if (!tiled) {
          const uint32_t strip = TIFFComputeStrip(aTif, y0, uint16_t(p));
          // The last strip of the image can be shorter than a full band. With 100 rows in strips
          // of 64, the group buffer holds 100 rows and the second strip may fill just 36 of them.
          const uint64_t room = std::min<uint64_t>(bandBytes, band[p].size() - at);
          ok = TIFFReadEncodedStrip(aTif, strip, band[p].data() + at, tmsize_t(room)) >= 0;
          if (!ok) aJob.Abort(Cause(aLog, "cannot decode a TIFF strip"));
        } else {
          const uint64_t tileRowBytes = uint64_t(tileW) * inPlane * aL.Bits / 8;
          for (uint64_t t = 0; t < tilesAcross && ok; ++t) {
            const uint32_t tile = TIFFComputeTile(aTif, uint32_t(t * tileW), y0, 0, uint16_t(p));
            ok = TIFFReadEncodedTile(aTif, tile, unit.data(), unitSize) >= 0;
            if (!ok) {
              aJob.Abort(Cause(aLog, "cannot decode a TIFF tile"));
              break;
            }
            // Each tile row lands beside the same row of the tile to its left, which makes the
            // band look like a strip of padded width. Rows of a bottom tile that lie below the
            // image are not copied.
            for (uint32_t r = 0; r < rows; ++r)
              std::memcpy(band[p].data() + at + r * rowBytes + t * tileRowBytes,
                          unit.data() + uint64_t(r) * tileRowBytes, size_t(tileRowBytes));
          }
        }
        if (!ok) {
          // Keeps the part of the picture decoded so far: earlier groups are already in aOut, and
          // this adds the complete bands of the current one. The range is empty when the first
          // band of the group failed.
          convertGroup(g0, y0);  // the bands read before this one
          return;
        }
      }
    }
    if (!convertGroup(g0, gEnd)) return;
    if (!aJob.Progress.Step(int(gEnd))) {
      aJob.Abort("cancelled");
      return;
    }
  }
}

void Read(TBytes aData, TRaster& aOut, TCodecJob& aJob) {
  // io and log are declared before the handle because closing it can still use both; locals are
  // destroyed in reverse order.
  TMemIO io;
  io.Data = aData.data();
  io.Size = aData.size();
  TLog log;
  // The "m" asks libtiff not to map the file, in keeping with MapProc.
  TTiffPtr tif = OpenTiff(io, "rm", log);
  if (!tif) {
    aJob.Abort(Cause(log, "not a TIFF file"));
    return;
  }
  TIOParams& par = aJob.Params;
  const int count = int(std::min<tdir_t>(TIFFNumberOfDirectories(tif.get()), INT_MAX));
  par.ImageCount = par.TIFF_ImageCount = count;
  const int index = par.ImageIndex;
  if (index < 0 || index >= count) {
    aJob.Abort("image index " + std::to_string(index) + " out of range (" + std::to_string(count) +
               " pages)");
    return;
  }
  // Opening has already loaded the first directory, so just later pages need a switch. Everything
  // below reads the tags of the page selected here.
  if (index != 0 && !TIFFSetDirectory(tif.get(), tdir_t(index))) {
    aJob.Abort(Cause(log, "cannot read the TIFF page"));
    return;
  }
  TIFF* t = tif.get();

  TLayout l;
  if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.Width) != 1 ||
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.Height) != 1) {
    aJob.Abort("TIFF page without an image size");
    return;
  }
  if (l.Width == 0 || l.Height == 0 || l.Width > INT_MAX || l.Height > INT_MAX) {
    aJob.Abort("invalid image size " + std::to_string(l.Width) + "x" + std::to_string(l.Height));
    return;
  }
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.Bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.Samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.Planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.Compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.SampleFormat);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &l.Orientation);
  // A page without this tag is guessed from its sample count: three or more samples are taken as
  // RGB, fewer as grey with 0 as black.
  if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.Photometric) != 1)
    l.Photometric = l.Samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // Parameters and metadata are filled before the pixels are checked, so a page refused below has
  // still reported its size, tags and profile.
  ReadParams(t, l, par);
  ReadMetadata(t, aData, par);
  par.ImageCount = par.TIFF_ImageCount = count;
  if (l.Samples == 0 || l.Samples > 16) {
    aJob.Abort("unsupported number of samples per pixel: " + std::to_string(l.Samples));
    return;
  }
  if (l.SampleFormat == SAMPLEFORMAT_IEEEFP || l.SampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP ||
      l.SampleFormat == SAMPLEFORMAT_COMPLEXINT) {
    aJob.Abort("floating-point and complex TIFF samples are not supported");
    return;
  }

  // Has to come before either reader, since both allocate the full picture from the header's size.
  if (!PlausibleData(t, l, aData.size())) {
    aJob.Abort("image data too short for " + std::to_string(l.Width) + "x" +
               std::to_string(l.Height) + " (truncated or forged size)");
    return;
  }

  // Which path: the native band reader for the usual layouts, libtiff's
  // RGBA reader for the others.
  bool native = (l.Bits >= 1 && l.Bits <= 16) || l.Bits == 24 || l.Bits == 32;
  uint16_t inkSet = INKSET_CMYK;
  TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkSet);
  switch (l.Photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      l.Kind = ckGrey, l.Channels = 1, l.MinIsWhite = l.Photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_PALETTE:
      l.Kind = ckPalette, l.Channels = 1;
      if (l.Bits > 8) {
        aJob.Abort("palette images of more than 8 bits are not supported");
        return;
      }
      break;
    case PHOTOMETRIC_RGB:
      l.Kind = ckRGB, l.Channels = 3;
      break;
    case PHOTOMETRIC_SEPARATED:
      l.Kind = ckCMYK, l.Channels = 4;
      // Other ink sets do not have the four fixed inks that the conversion in ReadNative assumes.
      native &= inkSet == INKSET_CMYK;
      break;
    case PHOTOMETRIC_YCBCR:
      // JPEG data converts itself to RGB; other YCbCr goes through RGBA.
      l.Kind = ckRGB, l.Channels = 3;
      native &= l.Compression == COMPRESSION_JPEG && l.Planar == PLANARCONFIG_CONTIG && l.Bits == 8;
      // Makes the JPEG codec deliver full-size RGB samples instead of subsampled YCbCr. It must be
      // set before ReadNative asks for the strip or tile size, because that size changes with it.
      if (native) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      break;
    default:
      native = false;
  }
  if (l.Compression == COMPRESSION_OJPEG) native = false;
  if (native && l.Samples < l.Channels) {
    aJob.Abort("too few samples per pixel (" + std::to_string(l.Samples) + ") for the photometric");
    return;
  }
  if (native) {
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) == 1 && extra) {
      // Takes the first extra sample marked as alpha. For RGB with five samples, where the first
      // extra one is unspecified and the second is alpha, the index is 3 + 1 = 4. The second
      // condition keeps the index inside the pixel when the tag lists more extras than there are
      // samples.
      for (int i = 0; i < extraCount && l.Channels + i < l.Samples; ++i)
        if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
          l.AlphaIndex = l.Channels + i;
          l.Associated = extra[i] == EXTRASAMPLE_ASSOCALPHA;
          break;
        }
    }
    if (l.Kind == ckPalette) l.AlphaIndex = -1;
    ReadNative(t, l, aOut, aJob, log);
  } else {
    ReadViaRGBA(t, l, aOut, aJob, log);
  }
  // After a failure the rows decoded so far stay in aOut as stored, without being turned and
  // without the final step below.
  if (aJob.Aborting() || aOut.IsEmpty()) return;

  if (par.TIFF_EnableAdjustOrientation && l.Orientation != 1) {
    if (!ApplyOrientation(aOut, l.Orientation)) {
      aJob.Abort("not enough memory to turn the image");
      return;
    }
    // Orientations 5 to 8 swap the sides, so the size is taken from the turned picture.
    // OriginalWidth and OriginalHeight keep the stored one.
    par.Width = aOut.Width();
    par.Height = aOut.Height();
  }
  // A picture came out, but libtiff complained on the way (the RGBA reader
  // goes on past a strip it cannot read) or a decoder warned.
  if (log.Failed) aJob.Warn("damaged data: " + log.First);
  if (!log.Damage.empty()) aJob.Warn("damaged data: " + log.Damage);
  FinishDecodedImage(aOut, aJob);
}

// ---- writing ----------------------------------------------------------------

enum TWriteKind { wkBilevel, wkGrey, wkPalette, wkRGB, wkCMYK, wkYCbCr };

// Tells whether any pixel is less than fully opaque; the scan stops at the first one. A missing or
// entirely opaque alpha channel gives false, which spares the file an extra sample that says
// nothing.
bool AlphaUsed(const TRaster& aImg) {
  const TRaster* a = aImg.AlphaChannelOrNull();
  if (!a) return false;
  for (int y = 0; y < a->Height(); ++y) {
    const uint8_t* p = a->ScanLine(y);
    for (int x = 0; x < a->Width(); ++x)
      if (p[x] != 255) return true;
  }
  return false;
}

void Write(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  const TIOParams& par = aJob.Params;
  if (!CheckWritable(aIn, 0, "TIFF", aJob)) return;
  const int w = aIn.Width(), h = aIn.Height();
  const TIOTIFFCompression c = par.TIFF_Compression;
  const bool ccitt =
      c == ioTIFF_CCITT1D || c == ioTIFF_G3FAX1D || c == ioTIFF_G3FAX2D || c == ioTIFF_G4FAX;
  const bool jpeg = c == ioTIFF_JPEG || c == ioTIFF_OLDJPEG;
  const TIOTIFFPhotometric ph = par.TIFF_Photometric;

  // What to write. A compression that cannot hold the pixels (fax codes for
  // colour, JPEG for 1-bit) falls back to lossless LZW rather than change
  // the picture.
  TWriteKind kind;
  // The order matters: a 1-bit raster stays bilevel whatever photometric is asked for, and a
  // palette request under JPEG falls through to the later cases, as JPEG would blur the indices.
  // Whatever matches nothing is written as RGB.
  if (aIn.PixelFormat() == pf1g)
    kind = wkBilevel;
  else if (ph == ioTIFF_RGBPALETTE && !jpeg)
    kind = wkPalette;
  else if (ph == ioTIFF_WHITEISZERO || ph == ioTIFF_BLACKISZERO ||
           (jpeg && par.TIFF_JPEGColorSpace == ioJPEG_GRAYLEV))
    kind = wkGrey;
  else if (ph == ioTIFF_CMYK)
    kind = wkCMYK;
  else if (jpeg && (ph == ioTIFF_YCBCR || par.TIFF_JPEGColorSpace == ioJPEG_YCbCr))
    kind = wkYCbCr;
  else
    kind = wkRGB;
  uint16_t compression;
  switch (c) {
    case ioTIFF_CCITT1D:
      compression = COMPRESSION_CCITTRLE;
      break;
    case ioTIFF_G3FAX1D:
    case ioTIFF_G3FAX2D:
      compression = COMPRESSION_CCITTFAX3;
      break;
    case ioTIFF_G4FAX:
      compression = COMPRESSION_CCITTFAX4;
      break;
    case ioTIFF_LZW:
      compression = COMPRESSION_LZW;
      break;
    case ioTIFF_OLDJPEG:
    case ioTIFF_JPEG:
      compression = COMPRESSION_JPEG;
      break;
    case ioTIFF_PACKBITS:
      compression = COMPRESSION_PACKBITS;
      break;
    case ioTIFF_ZIP:
      compression = COMPRESSION_ADOBE_DEFLATE;
      break;
    case ioTIFF_DEFLATE:
      compression = COMPRESSION_DEFLATE;
      break;
    default:
      compression = COMPRESSION_NONE;
  }
  // Must follow both the choice of kind and the switch above. From here on the code tests jpegOut
  // or compression, not the requested c, because the two can differ.
  if ((ccitt && kind != wkBilevel) || (jpeg && kind == wkBilevel)) compression = COMPRESSION_LZW;
  const bool jpegOut = compression == COMPRESSION_JPEG;
  const bool minIsWhite =
      ph == ioTIFF_WHITEISZERO || (kind == wkBilevel && ph != ioTIFF_BLACKISZERO);

  // 16-bit pictures keep their samples as grey or RGB, unless JPEG
  // compresses them.
  const bool deep = (aIn.PixelFormat() == pf16g || aIn.PixelFormat() == pf48RGB) &&
                    (kind == wkGrey || kind == wkRGB) && !jpegOut;
  // The pixels in the form written: pf1g, pf8g, pf8p, pf24RGB, or pf16g and
  // pf48RGB for 16-bit samples.
  TRaster converted;
  // Points at the input until a conversion is needed, which avoids a copy in the common case. If
  // it is moved to converted, that raster has to live until the last strip is made.
  const TRaster* src = &aIn;
  const TPixelFormat want = deep                ? (kind == wkGrey ? pf16g : pf48RGB)
                            : kind == wkBilevel ? pf1g
                            : kind == wkGrey    ? pf8g
                            : kind == wkPalette ? pf8p
                                                : pf24RGB;
  if (aIn.PixelFormat() != want) {
    if (want == pf8p) {
      TRaster rgb;
      const TRaster* colour = &aIn;
      if (aIn.PixelFormat() != pf24RGB) {
        if (!ConvertRaster(aIn, rgb, pf24RGB)) {
          aJob.Abort("not enough memory to convert to 24 bits");
          return;
        }
        colour = &rgb;
      }
      // The palette is built from 24-bit colours, so other formats pass through a temporary RGB
      // raster first. That temporary can go once the pixels have been mapped into converted.
      const std::vector<TRGB> pal = QuantizePalette(*colour, 256);
      if (pal.empty() || !MapToPalette(*colour, pal, converted)) {
        aJob.Abort("cannot reduce the image to 256 colours");
        return;
      }
    } else if (!ConvertRaster(aIn, converted, want)) {
      aJob.Abort("not enough memory to convert the image");
      return;
    }
    src = &converted;
  }
  const bool alpha =
      (kind == wkGrey || kind == wkRGB || kind == wkCMYK) && !jpegOut && AlphaUsed(aIn);
  // Alpha is fetched from the input even when src points to a converted raster, so it does not
  // depend on the conversion carrying it over.
  const TRaster* alphaSrc = alpha ? aIn.AlphaChannelOrNull() : nullptr;

  const int colourSamples = kind == wkBilevel || kind == wkGrey || kind == wkPalette ? 1
                            : kind == wkCMYK                                         ? 4
                                                                                     : 3;
  const int spp = colourSamples + (alpha ? 1 : 0);
  const int bits = kind == wkBilevel ? 1 : deep ? 16 : 8;
  const bool separate = par.TIFF_PlanarConf == 2 && spp > 1 && !jpegOut;

  aOut.clear();
  TMemIO io;
  io.Out = &aOut;
  TLog log;
  // The letter after "w" sets the byte order of the file, big-endian for "b" and little-endian for
  // "l". Samples are still handed over in host order.
  TTiffPtr tif = OpenTiff(io, par.TIFF_ByteOrder == ioBigEndian ? "wb" : "wl", log);
  if (!tif) {
    aJob.Abort(Cause(log, "cannot start the TIFF file"));
    return;
  }
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spp));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Pixels kept as stored (not turned upright on reading) keep the EXIF
  // orientation that tells viewers how to show them; TIFF viewers read it
  // from this tag.
  const uint16_t orientation = par.EXIF_Orientation >= 2 && par.EXIF_Orientation <= 8
                                   ? uint16_t(par.EXIF_Orientation)
                                   : uint16_t(ORIENTATION_TOPLEFT);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  // The JPEG quality, zlib level, predictor and Group 3 options below belong to a codec, and
  // libtiff knows them just after the compression is set. Moving them above this line would make
  // those calls fail.
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  uint16_t photometric;
  switch (kind) {
    case wkBilevel:
    case wkGrey:
      // makeRow inverts the samples under the same condition. The two must agree, or the picture
      // comes out as a negative.
      photometric = minIsWhite && !jpegOut ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
      break;
    case wkPalette:
      photometric = PHOTOMETRIC_PALETTE;
      break;
    case wkCMYK:
      photometric = PHOTOMETRIC_SEPARATED;
      break;
    case wkYCbCr:
      photometric = PHOTOMETRIC_YCBCR;
      break;
    default:
      photometric = PHOTOMETRIC_RGB;
  }
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  if (kind == wkCMYK) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  if (alpha) {
    // Alpha is declared as unassociated because makeRow writes the colours as they are, not
    // multiplied by it.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
  }
  if (par.TIFF_FillOrder == 2) TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  if (jpegOut) {
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, std::clamp(par.TIFF_JPEGQuality, 1, 100));
    // makeRow supplies RGB rows for this kind as well; with this mode the codec does the
    // conversion to YCbCr itself.
    if (kind == wkYCbCr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (compression == COMPRESSION_CCITTFAX3)
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS,
                 uint32_t(c == ioTIFF_G3FAX2D ? GROUP3OPT_2DENCODING : 0));
  if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) {
    // 0, 1, 2 are fast, normal and best; 3..9 a zlib level.
    const int z = par.TIFF_ZIPCompression;
    // The scale is not monotonic: 1 gives level 6 and 2 gives level 9, while 3 gives level 3.
    // Larger values stop at 9.
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, z <= 0 ? 1 : z == 1 ? 6 : z == 2 ? 9 : std::min(z, 9));
  }
  // Storing differences between neighbours helps smooth samples compress. Palette indices are left
  // out because the distance between two indices says nothing about their colours.
  if ((compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
       compression == COMPRESSION_DEFLATE) &&
      (bits == 8 || bits == 16) && kind != wkPalette)
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (kind == wkPalette) {
    std::vector<uint16_t> r(256, 0), g(256, 0), b(256, 0);
    for (int i = 0; i < std::min(256, src->PaletteLength()); ++i) {
      const TRGB col = src->PaletteBuffer()[i];
      // Multiplying by 257 spreads 0..255 over the whole 16-bit range: 255 becomes 65535 and 128
      // becomes 32896. Reading takes the high byte and gets the same value back, and as any
      // nonzero entry is at least 257, such a map is recognised there as 16-bit.
      r[i] = uint16_t(col.r * 257), g[i] = uint16_t(col.g * 257), b[i] = uint16_t(col.b * 257);
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (par.DpiX > 0 && par.DpiY > 0) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, float(par.DpiX));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, float(par.DpiY));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  if (!par.TIFF_DocumentName.empty())
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, par.TIFF_DocumentName.c_str());
  if (!par.TIFF_ImageDescription.empty())
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, par.TIFF_ImageDescription.c_str());
  if (!par.TIFF_PageName.empty()) TIFFSetField(t, TIFFTAG_PAGENAME, par.TIFF_PageName.c_str());
  if (par.TIFF_PageNumber >= 0)
    TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(std::min(par.TIFF_PageNumber, 65535)),
                 uint16_t(std::clamp(par.TIFF_PageCount, 0, 65535)));
  // Metadata: ICC profile, XMP, IPTC records, and of the EXIF block the
  // camera's tags here; its EXIF and GPS directories follow the file.
  if (!par.ICC_Data.empty())
    TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(par.ICC_Data.size()), par.ICC_Data.data());
  if (!par.XMP_Data.empty())
    TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(par.XMP_Data.size()), par.XMP_Data.data());
  std::vector<uint8_t> iptc = IptcRecords(par.IPTC_Data);
  if (!iptc.empty()) {
    const size_t unit = std::max<size_t>(1, FieldBytes(t, TIFFTAG_RICHTIFFIPTC, 1));
    // The field is counted in units of its declared type, so the records are padded with zeros to
    // a whole unit: 10 bytes with a unit of 4 become 12, written with a count of 3.
    iptc.resize((iptc.size() + unit - 1) / unit * unit, 0);
    TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(iptc.size() / unit), iptc.data());
  }
  TExifTree exif;
  const size_t exifAt = ExifTiffStart(par.EXIF_Data);
  if (exifAt != SIZE_MAX &&
      ReadExifTree(par.EXIF_Data.data() + exifAt, par.EXIF_Data.size() - exifAt, exif)) {
    for (const TExifEntry& e : exif.Ifd0) {
      if (e.Type != 2 || e.Value.empty() ||
          std::find(std::begin(kCameraTags), std::end(kCameraTags), e.Tag) == std::end(kCameraTags))
        continue;
      // The stored value may carry a terminating zero and padding after it, so the text ends at
      // the first zero byte. An empty text is not written.
      const std::string text(e.Value.begin(), std::find(e.Value.begin(), e.Value.end(), 0));
      if (!text.empty()) TIFFSetField(t, e.Tag, text.c_str());
    }
  }
  // libtiff derives the default from the row size and the codec, so the size, depth, samples and
  // compression have to be set by now.
  uint32_t rps = TIFFDefaultStripSize(t, 0);
  if (rps == 0 || rps > uint32_t(h)) rps = uint32_t(h);
  // With the usual 2x2 chroma subsampling a JPEG block row covers 16 picture rows, so strips are
  // rounded up to that: 40 rows become 48. Just the last strip of the image may be shorter.
  if (jpegOut && kind == wkYCbCr) rps = std::min<uint32_t>(uint32_t(h), (rps + 15) / 16 * 16);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);

  // Rows are gathered a group of strips at a time (about 4 MiB), made on
  // the pool, then encoded strip by strip; each plane of a separate layout
  // is its own run of strips.
  const int planes = separate ? spp : 1;
  const int inPlane = separate ? 1 : spp;
  const size_t rowBytes = (size_t(w) * inPlane * bits + 7) / 8;
  const uint32_t stripsPerPlane = (uint32_t(h) + rps - 1) / rps;
  constexpr size_t kGroupBytes = size_t(4) << 20;
  // With rows of 3000 bytes and 2 rows per strip, a group is 4194304 / 6000 = 699 strips. The
  // clamp keeps at least one strip in a group when a single one exceeds the target, and no more
  // than a plane has.
  const uint32_t groupStrips =
      uint32_t(std::clamp<size_t>(kGroupBytes / (rowBytes * rps), 1, stripsPerPlane));
  // Room for the strips as they are (what uncompressed ones take), so that
  // the file does not move as it grows; compressed strips use less of it.
  ReserveOutput(aOut, aOut.size() + rowBytes * size_t(h) * size_t(planes) + 65536);
  std::vector<uint8_t> group;
  try {
    group.assign(rowBytes * std::min<size_t>(size_t(rps) * groupStrips, size_t(h)), 0);
  } catch (const std::bad_alloc&) {
    aJob.Abort("not enough memory for a TIFF strip");
    return;
  }
  // Plane aP of row aY as the file stores it, into aD.
  auto makeRow = [&](int aP, int aY, uint8_t* aD) {
    const uint8_t* sp = src->ScanLine(aY);
    const uint8_t* ap = alphaSrc ? alphaSrc->ScanLine(aY) : nullptr;
    if (kind == wkBilevel) {
      for (size_t i = 0; i < rowBytes; ++i) aD[i] = minIsWhite ? uint8_t(~sp[i]) : sp[i];
      // Clears the bits after the last pixel, which the inversion above may have set. For a width
      // of 10, 0xFF00 >> 2 leaves 0xC0 in the low byte, so two bits of the last byte survive.
      if (w & 7) aD[rowBytes - 1] &= uint8_t(0xFF00 >> (w & 7));
      return;
    }
    if (deep) {  // samples in host order: libtiff puts them in the file's
      uint16_t px[4];
      for (int x = 0; x < w; ++x) {
        int n = 0;
        if (kind == wkGrey) {
          const uint16_t g = Get16(sp + 2 * size_t(x));
          px[n++] = minIsWhite ? uint16_t(65535 - g) : g;
        } else {
          for (int c = 2; c >= 0; --c) px[n++] = Get16(sp + 6 * size_t(x) + 2 * c);
        }
        // 8-bit alpha is widened to match the colours, since all samples of a pixel share one
        // depth here. 255 becomes 65535, and Round16To8 gives back the original value on reading.
        if (ap) px[n++] = uint16_t(ap[x] * 257);
        if (separate)
          Put16(aD + 2 * size_t(x), px[aP]);
        else
          std::memcpy(aD + 2 * size_t(x) * spp, px, 2 * size_t(spp));
      }
      return;
    }
    if ((kind == wkRGB || kind == wkYCbCr) && !separate) {
      for (int x = 0; x < w; ++x, sp += 3, aD += spp) {
        aD[0] = sp[2], aD[1] = sp[1], aD[2] = sp[0];
        if (ap) aD[3] = ap[x];
      }
      return;
    }
    // The whole pixel is built even for a separate layout, where just sample aP is then kept; at
    // most five entries are used, for CMYK with alpha.
    uint8_t px[8];
    for (int x = 0; x < w; ++x) {
      int n = 0;
      if (kind == wkGrey) {
        px[n++] = minIsWhite && !jpegOut ? uint8_t(255 - sp[x]) : sp[x];
      } else if (kind == wkPalette) {
        px[n++] = sp[x];
      } else if (kind == wkCMYK) {
        const int b = sp[3 * x], g = sp[3 * x + 1], rr = sp[3 * x + 2];
        // Black takes up what the brightest channel lacks, and the other inks are relative to that
        // channel. For R, G, B of 200, 100, 50 the result is C 0, M 128, Y 191, K 55, and
        // ReadNative turns it back into 200, 100, 50. Pure black has mx 0 and takes no coloured
        // ink, which also avoids dividing by zero.
        const int mx = std::max({rr, g, b});
        px[n++] = mx ? uint8_t(((mx - rr) * 255 + mx / 2) / mx) : 0;
        px[n++] = mx ? uint8_t(((mx - g) * 255 + mx / 2) / mx) : 0;
        px[n++] = mx ? uint8_t(((mx - b) * 255 + mx / 2) / mx) : 0;
        px[n++] = uint8_t(255 - mx);
      } else {
        px[n++] = sp[3 * x + 2], px[n++] = sp[3 * x + 1], px[n++] = sp[3 * x];
      }
      if (ap) px[n++] = ap[x];
      if (separate)
        aD[x] = px[aP];
      else
        std::memcpy(aD + size_t(x) * spp, px, size_t(spp));
    }
  };
  // Progress counts rows once per plane, so a planar file of three samples and 1000 rows runs to
  // 3000.
  aJob.Progress.per1 = 100.0 / (double(h) * planes);
  int done = 0;
  for (int p = 0; p < planes; ++p) {
    for (uint32_t s0 = 0; s0 < stripsPerPlane; s0 += groupStrips) {
      const uint32_t s1 = std::min(stripsPerPlane, s0 + groupStrips);
      // The end is computed in 64 bits and cut at the height, because the last strip can reach
      // past the image. Every group starts on a strip boundary, as s0 counts whole strips.
      const int y0 = int(s0 * rps), y1 = int(std::min(uint64_t(s1) * rps, uint64_t(h)));
      ParallelFor(y0, y1, RowGrain(rowBytes), [&](int aY0, int aY1) {
        for (int y = aY0; y < aY1; ++y) makeRow(p, y, group.data() + size_t(y - y0) * rowBytes);
      });
      for (uint32_t s = s0; s < s1; ++s) {
        const uint32_t rows = std::min(rps, uint32_t(h) - s * rps);
        // Strips are encoded one after another on this thread, since a handle cannot be shared
        // between threads; just the rows are made in parallel. Numbering runs plane after plane:
        // with 10 strips per plane, strip 4 of plane 2 is number 24. libtiff may swap bytes in the
        // buffer it is given, so group is refilled before each use.
        if (TIFFWriteEncodedStrip(t, p * stripsPerPlane + s,
                                  group.data() + size_t(s - s0) * rps * rowBytes,
                                  tmsize_t(rows * rowBytes)) < 0) {
          aJob.Abort(Cause(log, "cannot encode a TIFF strip"));
          return;
        }
      }
      done += y1 - y0;
      if (!aJob.Progress.Step(done)) {
        aJob.Abort("cancelled");
        return;
      }
    }
  }
  // The log is checked as well because an error can be reported through the handler by a call
  // whose result was not examined, such as the TIFFSetField calls above.
  if (!TIFFWriteDirectory(t) || log.Failed) {
    aJob.Abort(Cause(log, "cannot write the TIFF directory"));
    return;
  }
  // Closing writes whatever is still pending and returns nothing, so the log is the one place
  // where a failure at this stage shows. It also ends libtiff's use of aOut.
  tif.reset();
  if (log.Failed) {
    aJob.Abort(Cause(log, "cannot finish the TIFF file"));
    return;
  }
  // Works on the finished bytes, so it has to come after the handle is closed; an open handle
  // would still hold its own position and offsets in the vector.
  AttachExifToTiff(aOut, exif);
}

}  // namespace

// A const object at namespace scope would be local to this source file without extern. The three
// functions are in the unnamed namespace and are reached from outside through this table, whose
// order must match the fields of TCodec.
extern const TCodec kTIFFCodec = {Sniff, Read, Write};
