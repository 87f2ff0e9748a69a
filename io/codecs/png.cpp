// PNG reader and writer over libpng. libpng leaves on error by longjmp, so
// every call into it sits in a small function holding only plain-C locals.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/parallel.h"
#include "io/codec.h"
#include "io/deflate.h"
#include "io/exif.h"
#include "io/metadata.h"

namespace {

// Plain data shared with libpng's callbacks.
struct TPngIO {
  const uint8_t* Data;
  size_t Size;
  size_t Pos;
  std::vector<uint8_t>* Out;
  char Error[200];
  int Warnings;
  char Damage[200] = {};  // the first warning that means damaged data (reading)
};

void OnError(png_structp aPng, png_const_charp aMessage) {
  TPngIO* io = static_cast<TPngIO*>(png_get_error_ptr(aPng));
  if (io && !io->Error[0]) std::snprintf(io->Error, sizeof io->Error, "%s", aMessage);
  png_longjmp(aPng, 1);
}

void OnWarning(png_structp aPng, png_const_charp aMessage) {
  TPngIO* io = static_cast<TPngIO*>(png_get_error_ptr(aPng));
  if (!io) return;
  ++io->Warnings;
  // A bad checksum on a chunk libpng skips, or image data past the
  // picture's end, are damage; other warnings (profiles, unknown chunks) are
  // not.
  const bool damage = std::strstr(aMessage, "CRC error") || std::strstr(aMessage, "Too much") ||
                      std::strstr(aMessage, "xtra compressed data");
  if (damage && !io->Damage[0]) std::snprintf(io->Damage, sizeof io->Damage, "%s", aMessage);
}

void OnRead(png_structp aPng, png_bytep aDest, size_t aCount) {
  TPngIO* io = static_cast<TPngIO*>(png_get_io_ptr(aPng));
  if (io->Size - io->Pos < aCount) {
    png_error(aPng, "truncated file");
    return;
  }
  std::memcpy(aDest, io->Data + io->Pos, aCount);
  io->Pos += aCount;
}

void OnWrite(png_structp aPng, png_bytep aData, size_t aCount) {
  TPngIO* io = static_cast<TPngIO*>(png_get_io_ptr(aPng));
  bool ok = true;
  try {
    io->Out->insert(io->Out->end(), aData, aData + aCount);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(aPng, "out of memory");
}

void OnFlush(png_structp) {}

// Row access for the row loops: where row y of the current pass goes or
// comes from, and what to do after it (false: stop).
struct TRowHooks {
  uint8_t* (*Row)(void* aCtx, int aPass, int aY);
  bool (*After)(void* aCtx, int aPass, int aY);
  void* Ctx;
};

int ReadInfo(png_structp aPng, png_infop aInfo) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  png_read_info(aPng, aInfo);
  return 1;
}

int UpdateInfo(png_structp aPng, png_infop aInfo, int* aPasses) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  *aPasses = png_set_interlace_handling(aPng);
  png_read_update_info(aPng, aInfo);
  return 1;
}

// 1 done, 2 stopped by the hooks, 0 libpng error.
int ReadRows(png_structp aPng, int aHeight, int aPasses, const TRowHooks* aHooks) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  for (int pass = 0; pass < aPasses; ++pass)
    for (int y = 0; y < aHeight; ++y) {
      png_read_row(aPng, aHooks->Row(aHooks->Ctx, pass, y), nullptr);
      if (!aHooks->After(aHooks->Ctx, pass, y)) return 2;
    }
  return 1;
}

constexpr char kXmpKey[] = "XML:com.adobe.xmp";

// The eXIf chunk into EXIF_Data, with the "Exif\0\0" prefix the JPEG
// reader leaves, so that every writer gets the same form.
void TakeExif(png_structp aPng, png_infop aInfo, TIOParams& p) {
#ifdef PNG_eXIf_SUPPORTED
  png_bytep exif = nullptr;
  png_uint_32 exifLen = 0;
  if (png_get_eXIf_1(aPng, aInfo, &exifLen, &exif) && exif && exifLen >= 8) {
    static constexpr uint8_t kPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
    p.EXIF_Data.assign(kPrefix, kPrefix + 6);
    p.EXIF_Data.insert(p.EXIF_Data.end(), exif, exif + exifLen);
  }
#else
  (void)aPng, (void)aInfo, (void)p;
#endif
}

int ReadEnd(png_structp aPng, png_infop aInfo) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  png_read_end(aPng, aInfo);
  return 1;
}

bool Sniff(TBytes aData) { return aData.size() >= 8 && png_sig_cmp(aData.data(), 0, 8) == 0; }

// The bytes libpng gets: the file up to the first chunk that claims more
// data than is left. libpng sizes its buffer from a chunk's stated length
// before it reads it (for ancillary chunks a length over its limit is only
// a warning), so a forged length would cost that much memory first; cut
// there, the file is simply truncated at a chunk boundary.
size_t UsableLength(TBytes aData) {
  size_t at = 8;
  while (at < aData.size()) {
    // A chunk cut short, even inside its own header, ends what libpng sees:
    // its length field alone can claim gigabytes.
    if (aData.size() - at < 12) return at;
    const uint64_t len = uint64_t(aData[at]) << 24 | uint64_t(aData[at + 1]) << 16 |
                         uint64_t(aData[at + 2]) << 8 | aData[at + 3];
    if (len + 12 > aData.size() - at) return at;
    at += size_t(len) + 12;
  }
  return aData.size();
}

enum TMode { mBits1, mIndex, mGrey, mBGR, mGreyA, mBGRA };

// A 16-bit alpha sample in the 8-bit alpha channel, rounded as the
// conversion from 16 to 8 bits rounds (no ties: 257 is odd).
inline uint8_t Alpha8(unsigned aValue) { return uint8_t((aValue + 128) / 257); }

struct TReadState {
  TRaster* Out;
  TCodecJob* Job;
  TMode Mode;
  int Width, Height, Passes;
  bool Interlaced;
  int Bytes;                  // per sample: 1, or 2 for 16-bit samples (in native order)
  std::vector<uint8_t> Temp;  // rows with alpha: one row, or the whole image if interlaced
  size_t TempRow;
};

uint8_t* ReadRowPtr(void* aCtx, int, int aY) {
  TReadState& s = *static_cast<TReadState*>(aCtx);
  if (s.Mode == mGreyA || s.Mode == mBGRA)
    return s.Temp.data() + (s.Interlaced ? size_t(aY) * s.TempRow : 0);
  return s.Out->ScanLine(aY);
}

void SplitAlphaRow(TReadState& s, int aY) {
  const uint8_t* src = s.Temp.data() + (s.Interlaced ? size_t(aY) * s.TempRow : 0);
  uint8_t* dst = s.Out->ScanLine(aY);
  uint8_t* a = s.Out->AlphaChannel()->ScanLine(aY);
  if (s.Bytes == 2) {
    // Colour samples as they are, the alpha rounded to 8 bits.
    const size_t colour = s.Mode == mGreyA ? 2 : 6, pixel = colour + 2;
    for (int x = 0; x < s.Width; ++x, src += pixel, dst += colour) {
      std::memcpy(dst, src, colour);
      uint16_t v;
      std::memcpy(&v, src + colour, 2);
      a[x] = Alpha8(v);
    }
    return;
  }
  if (s.Mode == mGreyA) {
    for (int x = 0; x < s.Width; ++x) {
      dst[x] = src[2 * x];
      a[x] = src[2 * x + 1];
    }
  } else {
    for (int x = 0; x < s.Width; ++x) {
      dst[3 * x] = src[4 * x];
      dst[3 * x + 1] = src[4 * x + 1];
      dst[3 * x + 2] = src[4 * x + 2];
      a[x] = src[4 * x + 3];
    }
  }
}

bool ReadAfterRow(void* aCtx, int aPass, int aY) {
  TReadState& s = *static_cast<TReadState*>(aCtx);
  if (!s.Interlaced && (s.Mode == mGreyA || s.Mode == mBGRA)) SplitAlphaRow(s, aY);
  return s.Job->Progress.Step(aPass * s.Height + aY + 1);
}

uint32_t BackgroundOf(png_structp aPng, png_infop aInfo, int aColorType, int aDepth) {
  png_color_16p bg = nullptr;
  if (!png_get_bKGD(aPng, aInfo, &bg) || !bg) return 0;
  if (aColorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(aPng, aInfo, &pal, &n) && bg->index < n)
      return uint32_t(pal[bg->index].red) << 16 | uint32_t(pal[bg->index].green) << 8 |
             pal[bg->index].blue;
    return 0;
  }
  auto to8 = [&](uint32_t v) -> uint32_t {
    if (aDepth == 16) return v >> 8;
    if (aDepth < 8) return v * 255 / ((1u << aDepth) - 1);
    return v & 255;
  };
  if (!(aColorType & PNG_COLOR_MASK_COLOR)) {
    const uint32_t g = to8(bg->gray);
    return g << 16 | g << 8 | g;
  }
  return to8(bg->red) << 16 | to8(bg->green) << 8 | to8(bg->blue);
}

void Read(TBytes aData, TRaster& aOut, TCodecJob& aJob) {
  TIOParams& p = aJob.Params;
  if (!Sniff(aData)) {
    aJob.Abort("not a PNG file");
    return;
  }
  TPngIO io{aData.data(), UsableLength(aData), 0, nullptr, {0}, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    aJob.Abort("out of memory");
    return;
  }
  struct TCleanup {
    png_structp* P;
    png_infop* I;
    ~TCleanup() { png_destroy_read_struct(P, I, nullptr); }
  } cleanup{&png, &info};
  png_set_read_fn(png, &io, OnRead);
  // Bound what a forged file can make libpng allocate before any check of ours.
  const uint64_t cap = GetMaxRasterBytes();
  const png_uint_32 maxDim = png_uint_32(std::min<uint64_t>(cap, 0x7fffffffu));
  png_set_user_limits(png, maxDim, maxDim);
  png_set_chunk_malloc_max(png, png_alloc_size_t(std::min<uint64_t>(cap, 64u << 20)));
  png_set_chunk_cache_max(png, 1000);

  if (!ReadInfo(png, info)) {
    aJob.Abort(io.Error[0] ? io.Error : "invalid PNG header");
    return;
  }
  png_uint_32 w32 = 0, h32 = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &w32, &h32, &depth, &colorType, &interlace, nullptr, nullptr);
  const int w = int(std::min<png_uint_32>(w32, 0x7fffffff)),
            h = int(std::min<png_uint_32>(h32, 0x7fffffff));
  p.Width = p.OriginalWidth = w;
  p.Height = p.OriginalHeight = h;
  p.BitsPerSample = depth;
  p.SamplesPerPixel = png_get_channels(png, info);
  p.PNG_Interlaced = interlace != PNG_INTERLACE_NONE;
  p.ImageCount = 1;
  p.DpiX = p.DpiY = 0;  // none in the file: the default resolution
  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
    p.DpiX = int(std::nearbyint(double(resX) * 0.0254));
    p.DpiY = int(std::nearbyint(double(resY) * 0.0254));
  }
  if (png_get_valid(png, info, PNG_INFO_bKGD))
    p.PNG_Background = BackgroundOf(png, info, colorType, depth);
  png_charp iccName = nullptr;
  png_bytep icc = nullptr;
  png_uint_32 iccLen = 0;
  int iccComp = 0;
  if (png_get_iCCP(png, info, &iccName, &iccComp, &icc, &iccLen) && icc)
    p.ICC_Data.assign(icc, icc + iccLen);
  TakeExif(png, info, p);
  p.EXIF_Orientation = ReadJpegExifOrientation(p.EXIF_Data);

  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool alpha = trns || (colorType & PNG_COLOR_MASK_ALPHA);
  p.ColorMap.clear();
  p.ColorMapCount = 0;
  png_colorp pal = nullptr;
  int palCount = 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_get_PLTE(png, info, &pal, &palCount);
    for (int i = 0; i < palCount; ++i)
      p.ColorMap.push_back(TRGB{pal[i].blue, pal[i].green, pal[i].red});
    p.ColorMapCount = palCount;
  }
  // A two-entry black and white palette is a 1-bit picture like 1-bit grey.
  bool invert = false;
  bool bw = false;
  if (colorType == PNG_COLOR_TYPE_GRAY && depth == 1 && !trns) bw = true;
  if (colorType == PNG_COLOR_TYPE_PALETTE && depth == 1 && !trns && palCount == 2) {
    const TRGB black{0, 0, 0}, white{255, 255, 255};
    if (p.ColorMap[0] == black && p.ColorMap[1] == white) bw = true;
    if (p.ColorMap[0] == white && p.ColorMap[1] == black) bw = invert = true;
  }
  const bool grey = !(colorType & PNG_COLOR_MASK_COLOR);
  // 16-bit samples are kept: grey in pf16g where the native buffer is asked
  // for, else in pf48RGB, as 8-bit grey goes to pf8g or pf24RGB. A picture
  // too large for the buffer limit at 16 bits is read at 8.
  const TPixelFormat deepFormat = grey && p.IsNativePixelFormat ? pf16g : pf48RGB;
  const bool deep = depth == 16 && uint64_t(RasterRowBytes(w, deepFormat)) <=
                                       GetMaxRasterBytes() / uint64_t(std::max(h, 1));
  TMode mode;
  TPixelFormat format;
  if (bw) {
    mode = mBits1, format = pf1g;
  } else if (colorType == PNG_COLOR_TYPE_PALETTE && !trns && p.IsNativePixelFormat) {
    mode = mIndex, format = pf8p;
  } else if (grey && p.IsNativePixelFormat) {
    mode = alpha ? mGreyA : mGrey, format = deep ? pf16g : pf8g;
  } else {
    mode = alpha ? mBGRA : mBGR, format = deep ? pf48RGB : pf24RGB;
  }
  if (!CheckHeader(w, h, format, aJob)) return;

  switch (mode) {
    case mBits1:
      break;
    case mIndex:
      png_set_packing(png);
      break;
    case mGrey:
    case mGreyA:
      png_set_expand(png);  // 1, 2, 4 bits to 8; tRNS to alpha (of 16 bits for 16-bit samples)
      break;
    case mBGR:
    case mBGRA:
      png_set_expand(png);  // palette to RGB, low bit depths to 8, tRNS to alpha
      if (grey) png_set_gray_to_rgb(png);
      png_set_bgr(png);
      break;
  }
  if (depth == 16 && !deep) png_set_scale_16(png);  // rounded, as the conversion rounds
  if (deep && std::endian::native == std::endian::little) png_set_swap(png);
  int passes = 1;
  if (!UpdateInfo(png, info, &passes)) {
    aJob.Abort(io.Error[0] ? io.Error : "invalid PNG header");
    return;
  }
  const size_t rowBytes = png_get_rowbytes(png, info);
  const int bytes = deep ? 2 : 1;
  const size_t expected = mode == mBits1   ? size_t(w + 7) / 8
                          : mode == mBGR   ? size_t(w) * 3 * bytes
                          : mode == mGreyA ? size_t(w) * 2 * bytes
                          : mode == mBGRA  ? size_t(w) * 4 * bytes
                                           : size_t(w) * bytes;
  if (rowBytes != expected) {
    aJob.Abort("unexpected PNG row layout");
    return;
  }
  TReadState state{&aOut, &aJob, mode, w, h, passes, passes > 1, bytes, {}, rowBytes};
  try {
    if (mode == mGreyA || mode == mBGRA)
      state.Temp.assign(state.Interlaced ? rowBytes * size_t(h) : rowBytes, 0);
  } catch (const std::bad_alloc&) {
    aJob.Abort("out of memory");
    return;
  }
  if (!aOut.Allocate(w, h, format)) {
    aJob.Abort("out of memory");
    return;
  }
  if (format == pf8p) {
    TRGB lut[256] = {};
    for (int i = 0; i < palCount && i < 256; ++i) lut[i] = p.ColorMap[size_t(i)];
    aOut.SetPalette(lut, 256);
  }
  if (alpha && !aOut.AlphaChannel()) {
    aJob.Abort("out of memory");
    return;
  }
  // Interlaced passes merge into what the rows hold; a short file leaves
  // black rather than undefined memory.
  const int grain = RowGrain(aOut.Rowlen());
  ParallelFor(0, h, grain, [&](int aY0, int aY1) {
    for (int y = aY0; y < aY1; ++y) std::memset(aOut.ScanLine(y), 0, aOut.Rowlen());
  });

  aJob.Progress.per1 = 100.0 / (double(h) * passes);
  const TRowHooks hooks{ReadRowPtr, ReadAfterRow, &state};
  const int rc = ReadRows(png, h, passes, &hooks);
  if (state.Interlaced && (mode == mGreyA || mode == mBGRA))
    ParallelFor(0, h, grain, [&](int aY0, int aY1) {
      for (int y = aY0; y < aY1; ++y) SplitAlphaRow(state, y);
    });
  if (invert)
    ParallelFor(0, h, grain, [&](int aY0, int aY1) {
      for (int y = aY0; y < aY1; ++y) {
        uint8_t* r = aOut.ScanLine(y);
        for (size_t i = 0; i < rowBytes; ++i) r[i] = uint8_t(~r[i]);
      }
    });
  if (aOut.HasAlphaChannel()) aOut.AlphaChannel()->SyncFull();
  if (rc == 0) {
    aJob.Abort(io.Error[0] ? io.Error : "corrupt PNG data");
    return;
  }
  if (rc == 2) return;  // cancelled
  // Every row is in; what libpng warned of on the way or found after the
  // image data is told.
  const bool ended = ReadEnd(png, info);
  if (io.Damage[0]) aJob.Warn(std::string("damaged data: ") + io.Damage);
  if (!ended)
    aJob.Warn(std::strcmp(io.Error, "truncated file") == 0
                  ? std::string("truncated: the file ends after the image data")
                  : std::string("damaged data after the image: ") + io.Error);
  if (ended) {
    png_textp text = nullptr;
    int count = 0;
    if (png_get_text(png, info, &text, &count) > 0)
      for (int i = 0; i < count; ++i) {
        // libpng gives an iTXt chunk's length in itxt_length.
        const bool itxt = text[i].compression >= PNG_ITXT_COMPRESSION_NONE;
        const size_t length = itxt ? text[i].itxt_length : text[i].text_length;
        std::string value = text[i].text ? std::string(text[i].text, length) : std::string();
        if (text[i].key && std::strcmp(text[i].key, kXmpKey) == 0) {
          if (p.XMP_Data.empty()) p.XMP_Data.assign(value.begin(), value.end());
          continue;
        }
        p.PNG_TextKeys.emplace_back(text[i].key ? text[i].key : "");
        p.PNG_TextValues.push_back(std::move(value));
      }
    if (p.EXIF_Data.empty()) TakeExif(png, info, p);  // an eXIf chunk after the image data
  }
  // PNG has no flag of its own: the JPEG one turns eXIf photos upright too.
  if (p.JPEG_EnableAdjustOrientation && p.EXIF_Orientation >= 2 &&
      !TurnUprightByExif(aOut, p, p.EXIF_Orientation))
    aJob.Abort("not enough memory to turn the image");
}

// ---------------------------------------------------------------------------
// Writing

// How rows are laid out for PNG, and row aY so laid out (below).
enum TRowLayout : int;
void PngRow(const TRaster& aIn, TRowLayout aLayout, int aY, size_t aBytes, uint8_t* aDst);

struct TWriteState {
  const TRaster* In;
  TCodecJob* Job;
  int Height;
  TRowLayout Layout;
  bool Copy;                  // the rows go to libpng as they are
  size_t RowBytes;            // of a PNG row
  std::vector<uint8_t> Temp;  // the row as PNG stores it, unless copied
};

uint8_t* WriteRowPtr(void* aCtx, int, int aY) {
  TWriteState& s = *static_cast<TWriteState*>(aCtx);
  if (s.Copy) return const_cast<uint8_t*>(s.In->ScanLine(aY));
  PngRow(*s.In, s.Layout, aY, s.RowBytes, s.Temp.data());
  return s.Temp.data();
}

bool WriteAfterRow(void* aCtx, int aPass, int aY) {
  TWriteState& s = *static_cast<TWriteState*>(aCtx);
  return s.Job->Progress.Step(aPass * s.Height + aY + 1);
}

// 1 done, 2 stopped, 0 libpng error.
int WriteAll(png_structp aPng, png_infop aInfo, int aHeight, const TRowHooks* aHooks,
             TCodecJob* aJob) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  png_write_info(aPng, aInfo);
  const int passes = png_set_interlace_handling(aPng);
  aJob->Progress.per1 = 100.0 / (double(aHeight) * passes);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < aHeight; ++y) {
      png_write_row(aPng, aHooks->Row(aHooks->Ctx, pass, y));
      if (!aHooks->After(aHooks->Ctx, pass, y)) return 2;
    }
  png_write_end(aPng, aInfo);
  return 1;
}

// The metadata of a write, as plain data for the function below.
struct TPngMeta {
  const uint8_t* Icc;
  png_uint_32 IccLen;
  const uint8_t* Exif;
  png_uint_32 ExifLen;
  const char* Xmp;
  size_t XmpLen;
};

// Sets the iCCP, eXIf and XMP iTXt chunks of aMeta that are present. 1
// done, 0 libpng error.
int SetMetadataChunks(png_structp aPng, png_infop aInfo, const TPngMeta* aMeta) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  if (aMeta->Icc && aMeta->IccLen >= 132)
    png_set_iCCP(aPng, aInfo, "ICC profile", PNG_COMPRESSION_TYPE_BASE, aMeta->Icc, aMeta->IccLen);
#ifdef PNG_eXIf_SUPPORTED
  if (aMeta->Exif && aMeta->ExifLen >= 8)
    png_set_eXIf_1(aPng, aInfo, aMeta->ExifLen, const_cast<png_bytep>(aMeta->Exif));
#endif
  if (aMeta->Xmp) {
    png_text t;
    std::memset(&t, 0, sizeof t);
    t.compression = PNG_ITXT_COMPRESSION_NONE;
    t.key = const_cast<char*>("XML:com.adobe.xmp");
    t.text = const_cast<char*>(aMeta->Xmp);
    t.itxt_length = aMeta->XmpLen;
    t.lang = const_cast<char*>("");
    t.lang_key = const_cast<char*>("");
    png_set_text(aPng, aInfo, &t, 1);
  }
  return 1;
}

// The chunks before the image data only. 1 done, 0 libpng error.
int WriteHeader(png_structp aPng, png_infop aInfo) {
  if (setjmp(png_jmpbuf(aPng))) return 0;
  png_write_info(aPng, aInfo);
  return 1;
}

// How the rows of a picture become the bytes of a PNG row.
enum TRowLayout : int {
  rlCopy,       // the row's bytes as they are (1-bit, indices, grey)
  rlGreyAlpha,  // grey and alpha interleaved
  rlRGB,        // blue, green, red to red, green, blue
  rlRGBA,       // the same with the alpha byte after each pixel
  rlGrey16,     // native 16-bit to big-endian
  rlRGB16,      // 16-bit blue, green, red to big-endian red, green, blue
  rlGreyA16,    // 16-bit grey and the alpha byte widened to 16 bits
  rlRGBA16      // 16-bit red, green, blue and the alpha byte widened to 16 bits
};

inline void PutBE16(uint8_t* aAt, unsigned aValue) {
  aAt[0] = uint8_t(aValue >> 8), aAt[1] = uint8_t(aValue);
}

// Row aY of aIn as PNG stores it, aBytes long, into aDst.
void PngRow(const TRaster& aIn, TRowLayout aLayout, int aY, size_t aBytes, uint8_t* aDst) {
  const uint8_t* s = aIn.ScanLine(aY);
  const int w = aIn.Width();
  switch (aLayout) {
    case rlCopy:
      std::memcpy(aDst, s, aBytes);
      break;
    case rlGreyAlpha: {
      const uint8_t* a = aIn.AlphaChannelOrNull()->ScanLine(aY);
      for (int x = 0; x < w; ++x) aDst[2 * x] = s[x], aDst[2 * x + 1] = a[x];
      break;
    }
    case rlRGB:
      for (int x = 0; x < w; ++x, s += 3, aDst += 3) aDst[0] = s[2], aDst[1] = s[1], aDst[2] = s[0];
      break;
    case rlRGBA: {
      const uint8_t* a = aIn.AlphaChannelOrNull()->ScanLine(aY);
      for (int x = 0; x < w; ++x, s += 3, aDst += 4)
        aDst[0] = s[2], aDst[1] = s[1], aDst[2] = s[0], aDst[3] = a[x];
      break;
    }
    case rlGrey16:
      for (int x = 0; x < w; ++x) {
        uint16_t v;
        std::memcpy(&v, s + 2 * x, 2);
        PutBE16(aDst + 2 * x, v);
      }
      break;
    case rlRGB16:
      for (int x = 0; x < w; ++x, s += 6, aDst += 6) {
        uint16_t bgr[3];
        std::memcpy(bgr, s, 6);
        for (int c = 0; c < 3; ++c) PutBE16(aDst + 2 * c, bgr[2 - c]);
      }
      break;
    case rlGreyA16: {
      const uint8_t* a = aIn.AlphaChannelOrNull()->ScanLine(aY);
      for (int x = 0; x < w; ++x, s += 2, aDst += 4) {
        uint16_t v;
        std::memcpy(&v, s, 2);
        PutBE16(aDst, v);
        PutBE16(aDst + 2, a[x] * 257u);
      }
      break;
    }
    case rlRGBA16: {
      const uint8_t* a = aIn.AlphaChannelOrNull()->ScanLine(aY);
      for (int x = 0; x < w; ++x, s += 6, aDst += 8) {
        uint16_t bgr[3];
        std::memcpy(bgr, s, 6);
        for (int c = 0; c < 3; ++c) PutBE16(aDst + 2 * c, bgr[2 - c]);
        PutBE16(aDst + 6, a[x] * 257u);
      }
      break;
    }
  }
}

inline uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One filtered row: the filter type, then aN bytes of aCur filtered against
// aPrev (the row above; zeros for the first row), aBpp bytes per pixel.
void FilterRow(int aType, size_t aBpp, const uint8_t* aCur, const uint8_t* aPrev, size_t aN,
               uint8_t* aDst) {
  *aDst++ = uint8_t(aType);
  const size_t lead = std::min(aBpp, aN);
  switch (aType) {
    case PNG_FILTER_VALUE_NONE:
      std::memcpy(aDst, aCur, aN);
      break;
    case PNG_FILTER_VALUE_SUB:
      std::memcpy(aDst, aCur, lead);
      for (size_t i = lead; i < aN; ++i) aDst[i] = uint8_t(aCur[i] - aCur[i - aBpp]);
      break;
    case PNG_FILTER_VALUE_UP:
      for (size_t i = 0; i < aN; ++i) aDst[i] = uint8_t(aCur[i] - aPrev[i]);
      break;
    case PNG_FILTER_VALUE_AVG:
      for (size_t i = 0; i < lead; ++i) aDst[i] = uint8_t(aCur[i] - (aPrev[i] >> 1));
      for (size_t i = lead; i < aN; ++i)
        aDst[i] = uint8_t(aCur[i] - ((aCur[i - aBpp] + aPrev[i]) >> 1));
      break;
    default:
      for (size_t i = 0; i < lead; ++i) aDst[i] = uint8_t(aCur[i] - aPrev[i]);
      for (size_t i = lead; i < aN; ++i)
        aDst[i] = uint8_t(aCur[i] - Paeth(aCur[i - aBpp], aPrev[i], aPrev[i - aBpp]));
      break;
  }
}

// The filtered stream of a picture, row by row, for the deflate pieces.
struct TFilteredRows {
  const TRaster* In;
  TRowLayout Layout;
  size_t RowBytes;  // of a PNG row, without its filter byte
  size_t Bpp;       // bytes per pixel for the filters (1 below 8 bits)
  int Filter;       // PNG_FILTER_VALUE_*

  void operator()(int aY0, int aY1, uint8_t* aDst) const {
    if (Filter == PNG_FILTER_VALUE_NONE) {
      for (int y = aY0; y < aY1; ++y, aDst += RowBytes + 1) {
        aDst[0] = PNG_FILTER_VALUE_NONE;
        PngRow(*In, Layout, y, RowBytes, aDst + 1);
      }
      return;
    }
    std::vector<uint8_t> rows(2 * RowBytes, 0);  // the row above (zeros above the first) and this
    uint8_t* prev = rows.data();
    uint8_t* cur = rows.data() + RowBytes;
    if (aY0 > 0) PngRow(*In, Layout, aY0 - 1, RowBytes, prev);
    for (int y = aY0; y < aY1; ++y, aDst += RowBytes + 1) {
      PngRow(*In, Layout, y, RowBytes, cur);
      FilterRow(Filter, Bpp, cur, prev, RowBytes, aDst);
      std::swap(prev, cur);
    }
  }
};

void PutBE32(uint8_t* aAt, uint32_t aValue) {
  aAt[0] = uint8_t(aValue >> 24), aAt[1] = uint8_t(aValue >> 16), aAt[2] = uint8_t(aValue >> 8);
  aAt[3] = uint8_t(aValue);
}

constexpr size_t kMaxChunk = size_t(1) << 30;

// Appends aLen bytes of image data to aOut as IDAT chunks (more than one
// only past the chunk size). False when out of memory.
bool AppendImageData(const uint8_t* aData, size_t aLen, std::vector<uint8_t>& aOut) {
  try {
    size_t from = 0;
    do {
      const size_t len = std::min(kMaxChunk, aLen - from);
      const size_t at = aOut.size();
      aOut.resize(at + len + 12);
      uint8_t* d = aOut.data() + at;
      PutBE32(d, uint32_t(len));
      std::memcpy(d + 4, "IDAT", 4);
      if (len > 0) std::memcpy(d + 8, aData + from, len);
      PutBE32(d + 8 + len, uint32_t(crc32(0, d + 4, uInt(len + 4))));
      from += len;
    } while (from < aLen);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Pictures whose filtered stream is at least this long are written with
// the deflate pieces on the pool; smaller ones through libpng alone.
constexpr size_t kPiecesFromBytes = 4 * kDeflatePieceBytes;

// Writes the image data of a non-interlaced picture through the deflate
// pieces, after libpng has written the chunks before it. Returns like
// WriteAll.
int WriteInPieces(png_structp aPng, png_infop aInfo, const TFilteredRows& aRows, int aLevel,
                  std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  if (!WriteHeader(aPng, aInfo)) return 0;
  TDeflateJob job;
  job.Rows = aRows.In->Height();
  job.RowBytes = aRows.RowBytes + 1;
  job.Level = aLevel;
  // As libpng chooses: filtered rows suit the filtered strategy.
  job.Strategy = aRows.Filter == PNG_FILTER_VALUE_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED;
  job.Fill = aRows;
  aJob.Progress.per1 = 100.0 / double(job.Rows);
  job.Progress = [&](int aDone) { return aJob.Progress.Step(aDone); };
  // Room for the whole file from the start, so that it never moves while
  // it grows: each piece of the stream becomes its IDAT chunks as soon as
  // it is its turn. Where that bound cannot be had, half the raw stream,
  // growing past it if need be.
  const size_t bound = DeflateInPiecesBound(job.Rows, job.RowBytes);
  const size_t chunks = size_t(DeflatePieceCount(job.Rows, job.RowBytes)) + bound / kMaxChunk;
  if (!ReserveOutput(aOut, aOut.size() + bound + 12 * chunks + 12) &&
      !ReserveOutput(aOut, aOut.size() + size_t(job.Rows) * job.RowBytes / 2 + 65536)) {
    aJob.Abort("out of memory");
    return 0;
  }
  TDeflateResult rc = DeflateInPieces(
      job, [&](const uint8_t* aData, size_t aLen) { return AppendImageData(aData, aLen, aOut); });
  static constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (rc == TDeflateResult::Done) {
    try {
      aOut.insert(aOut.end(), kIend, kIend + sizeof kIend);
    } catch (const std::bad_alloc&) {
      rc = TDeflateResult::OutOfMemory;
    }
  }
  // A write that did not finish leaves no part of a file behind.
  if (rc != TDeflateResult::Done) std::vector<uint8_t>().swap(aOut);
  switch (rc) {
    case TDeflateResult::Done:
      return 1;
    case TDeflateResult::Stopped:
      return 2;
    case TDeflateResult::OutOfMemory:
      aJob.Abort("out of memory");
      return 0;
    case TDeflateResult::Failed:
      break;
  }
  aJob.Abort("PNG encoder error");
  return 0;
}

void Write(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  TIOParams& p = aJob.Params;
  if (aIn.IsEmpty()) {
    aJob.Abort("the image is empty");
    return;
  }
  // Formats PNG stores as they are; the rest go through 8-bit grey or 24-bit.
  const bool alpha = aIn.HasAlphaChannel();
  TPixelFormat f = aIn.PixelFormat();
  TPixelFormat to = f;
  switch (f) {
    case pf1g:
      to = alpha ? pf8g : pf1g;
      break;
    case pf8p:
      to = alpha ? pf24RGB : pf8p;
      break;
    case pf8g:
    case pf24RGB:
      break;
    case pf16g:
    case pf48RGB:
      break;  // 16-bit samples, an alpha channel widened to 16 bits beside them
    default:
      to = pf24RGB;
      break;
  }
  TRaster converted;
  const TRaster* src = &aIn;
  if (to != f) {
    if (!ConvertRaster(aIn, converted, to)) {
      aJob.Abort("out of memory");
      return;
    }
    src = &converted;
    f = to;
  }
  const bool keepAlpha = alpha && src->HasAlphaChannel();

  int colorType = PNG_COLOR_TYPE_RGB, depth = 8;
  switch (f) {
    case pf1g:
      colorType = PNG_COLOR_TYPE_GRAY, depth = 1;
      break;
    case pf8p:
      colorType = PNG_COLOR_TYPE_PALETTE;
      break;
    case pf8g:
      colorType = keepAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
      break;
    case pf16g:
      colorType = keepAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY, depth = 16;
      break;
    case pf48RGB:
      colorType = keepAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, depth = 16;
      break;
    default:
      colorType = keepAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      break;
  }
  // How the rows become PNG rows: as they are, or built one at a time.
  TRowLayout layout = rlCopy;
  if (f == pf16g) {
    layout = keepAlpha ? rlGreyA16 : rlGrey16;
  } else if (f == pf48RGB) {
    layout = keepAlpha ? rlRGBA16 : rlRGB16;
  } else if (f == pf24RGB) {
    layout = keepAlpha ? rlRGBA : rlRGB;
  } else if (f == pf8g && keepAlpha) {
    layout = rlGreyAlpha;
  }

  TPngIO io{nullptr, 0, 0, &aOut, {0}, 0};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    aJob.Abort("out of memory");
    return;
  }
  struct TCleanup {
    png_structp* P;
    png_infop* I;
    ~TCleanup() { png_destroy_write_struct(P, I); }
  } cleanup{&png, &info};
  png_set_write_fn(png, &io, OnWrite, OnFlush);
  png_set_benign_errors(png, 1);
  png_set_compression_level(png, std::clamp(p.PNG_Compression, 0, 9));
  static constexpr int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                     PNG_FILTER_PAETH};
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilters[std::min<int>(p.PNG_Filter, 4)]);
  png_set_IHDR(png, info, png_uint_32(src->Width()), png_uint_32(src->Height()), depth, colorType,
               p.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  std::vector<png_color> plte;
  if (f == pf8p) {
    // The highest index used, as the maximum of each range's maximum.
    std::atomic<int> highest{0};
    ParallelFor(0, src->Height(), RowGrain(src->Rowlen()), [&](int aY0, int aY1) {
      uint8_t m = 0;
      for (int y = aY0; y < aY1; ++y) {
        const uint8_t* s = src->ScanLine(y);
        for (int x = 0; x < src->Width(); ++x) m = std::max(m, s[x]);
      }
      int seen = highest.load();
      while (m > seen && !highest.compare_exchange_weak(seen, m)) {
      }
    });
    const int maxIndex = highest.load();
    const int n = std::max(src->PaletteLength(), maxIndex + 1);
    for (int i = 0; i < n; ++i) {
      const TRGB c = src->GetPaletteColor(i);
      plte.push_back(png_color{c.r, c.g, c.b});
    }
    png_set_PLTE(png, info, plte.data(), int(plte.size()));
  }
  const png_uint_32 ppmX = png_uint_32(std::max(0.0, std::nearbyint(p.DpiX / 0.0254)));
  const png_uint_32 ppmY = png_uint_32(std::max(0.0, std::nearbyint(p.DpiY / 0.0254)));
  if (ppmX > 0 && ppmY > 0) png_set_pHYs(png, info, ppmX, ppmY, PNG_RESOLUTION_METER);
  // The metadata chunks: iCCP, eXIf (the TIFF structure without the
  // "Exif\0\0" prefix) and XMP as iTXt. A profile libpng finds invalid is
  // left out with a warning.
  const size_t exifAt = ExifTiffStart(p.EXIF_Data);
  const bool xmp = !p.XMP_Data.empty();
  std::string xmpText(p.XMP_Data.begin(), p.XMP_Data.end());
  TPngMeta meta{p.ICC_Data.empty() ? nullptr : p.ICC_Data.data(),
                png_uint_32(std::min<size_t>(p.ICC_Data.size(), 0x7fffffff)),
                exifAt == SIZE_MAX ? nullptr : p.EXIF_Data.data() + exifAt,
                exifAt == SIZE_MAX
                    ? 0
                    : png_uint_32(std::min<size_t>(p.EXIF_Data.size() - exifAt, 0x7fffffff)),
                xmp ? xmpText.c_str() : nullptr,
                xmpText.size()};
  if (!SetMetadataChunks(png, info, &meta)) {
    aJob.Abort(io.Error[0] ? io.Error : "cannot store the PNG metadata");
    return;
  }
  png_color_16 background{};
  if (keepAlpha && f != pf8p) {
    const uint32_t c = p.PNG_Background;
    background.red = uint16_t((c >> 16) & 255);
    background.green = uint16_t((c >> 8) & 255);
    background.blue = uint16_t(c & 255);
    background.gray = uint16_t(GreyOf(background.red, background.green, background.blue));
    if (depth == 16) {  // in the samples' own range
      background.red = uint16_t(background.red * 257);
      background.green = uint16_t(background.green * 257);
      background.blue = uint16_t(background.blue * 257);
      background.gray = uint16_t(background.gray * 257);
    }
    png_set_bKGD(png, info, &background);
  }
  std::vector<png_text> texts;
  const size_t nText = std::min(p.PNG_TextKeys.size(), p.PNG_TextValues.size());
  for (size_t i = 0; i < nText; ++i) {
    if (p.PNG_TextKeys[i].empty() || p.PNG_TextKeys[i].size() > 79) continue;
    if (xmp && p.PNG_TextKeys[i] == kXmpKey) continue;  // written from XMP_Data
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(p.PNG_TextKeys[i].c_str());
    t.text = const_cast<char*>(p.PNG_TextValues[i].c_str());
    t.text_length = p.PNG_TextValues[i].size();
    texts.push_back(t);
  }
  if (!texts.empty()) png_set_text(png, info, texts.data(), int(texts.size()));

  aOut.clear();
  const size_t pngRowBytes = png_get_rowbytes(png, info);
  if (!p.PNG_Interlaced &&
      uint64_t(src->Height()) * (pngRowBytes + 1) >= uint64_t(kPiecesFromBytes)) {
    const size_t bpp =
        std::max<size_t>(1, png_get_bit_depth(png, info) * size_t(png_get_channels(png, info)) / 8);
    const TFilteredRows rows{src, layout, pngRowBytes, bpp, std::min<int>(p.PNG_Filter, 4)};
    const int rc = WriteInPieces(png, info, rows, std::clamp(p.PNG_Compression, 0, 9), aOut, aJob);
    if (rc == 0) aJob.Abort(io.Error[0] ? io.Error : "PNG encoder error");
    if (rc == 2 && !aJob.Aborting()) aJob.Abort("cancelled");
    return;
  }

  TWriteState state{src, &aJob, src->Height(), layout, layout == rlCopy, pngRowBytes, {}};
  if (layout != rlCopy) {
    try {
      state.Temp.assign(pngRowBytes, 0);
    } catch (const std::bad_alloc&) {
      aJob.Abort("out of memory");
      return;
    }
  }
  ReserveOutput(aOut, size_t(src->Height()) * pngRowBytes / 2 + 65536);
  const TRowHooks hooks{WriteRowPtr, WriteAfterRow, &state};
  const int rc = WriteAll(png, info, src->Height(), &hooks, &aJob);
  if (rc == 0) aJob.Abort(io.Error[0] ? io.Error : "PNG encoder error");
  if (rc == 2 && !aJob.Aborting()) aJob.Abort("cancelled");
}

}  // namespace

extern const TCodec kPNGCodec = {Sniff, Read, Write};
