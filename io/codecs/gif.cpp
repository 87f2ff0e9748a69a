// GIF reader and writer through giflib, on memory. Reading composes the
// frames up to the one asked for on the logical screen (frame offsets,
// transparency, disposal); writing makes one GIF89a image.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "io/codec.h"
#include "proc/quantize.h"

namespace {

struct TMemIn {
  const uint8_t* Data;
  size_t Size;
  size_t Pos;
};

int InputFunc(GifFileType* aGif, GifByteType* aBuf, int aLen) {
  auto* in = static_cast<TMemIn*>(aGif->UserData);
  if (aLen <= 0 || in->Pos >= in->Size) return 0;
  const size_t n = std::min(size_t(aLen), in->Size - in->Pos);
  std::memcpy(aBuf, in->Data + in->Pos, n);
  in->Pos += n;
  return int(n);
}

int OutputFunc(GifFileType* aGif, const GifByteType* aBuf, int aLen) {
  auto* out = static_cast<std::vector<uint8_t>*>(aGif->UserData);
  out->insert(out->end(), aBuf, aBuf + aLen);
  return aLen;
}

std::string GifError(int aCode) {
  const char* s = GifErrorString(aCode);
  return s ? std::string(s) : "GIF error " + std::to_string(aCode);
}

struct TGifCloser {
  void operator()(GifFileType* aGif) const {
    int err = 0;
    DGifCloseFile(aGif, &err);
  }
};

bool Sniff(TBytes aData) {
  return aData.size() >= 6 && (std::memcmp(aData.data(), "GIF87a", 6) == 0 ||
                               std::memcmp(aData.data(), "GIF89a", 6) == 0);
}

// A colour table copied out of giflib (whose local tables live only until
// the next image descriptor).
struct TMap {
  std::vector<GifColorType> Colors;
  int Bits = 8;
  int Count() const { return int(Colors.size()); }
  bool operator==(const TMap& a) const {
    return Colors.size() == a.Colors.size() &&
           std::memcmp(Colors.data(), a.Colors.data(), sizeof(GifColorType) * Colors.size()) == 0;
  }
};

TMap CopyMap(const ColorMapObject* aMap) {
  TMap m;
  if (aMap && aMap->Colors && aMap->ColorCount > 0) {
    m.Colors.assign(aMap->Colors, aMap->Colors + std::min(aMap->ColorCount, 256));
    m.Bits = aMap->BitsPerPixel;
  } else {  // files without any colour table get a grey ramp
    for (int i = 0; i < 256; ++i)
      m.Colors.push_back(GifColorType{GifByteType(i), GifByteType(i), GifByteType(i)});
  }
  return m;
}

// The logical screen as RGBA plus, while every drawn frame used the same
// colour map, the palette indices.
struct TCanvas {
  int W = 0, H = 0;
  std::vector<uint8_t> Rgb, Alpha, Index;
  TMap Map;
  bool HasMap = false;
  bool IndexValid = true;
  bool Allocate(int aW, int aH) {
    W = aW, H = aH;
    try {
      Rgb.assign(size_t(aW) * aH * 3, 0);
      Alpha.assign(size_t(aW) * aH, 0);  // uncovered screen is transparent
      Index.assign(size_t(aW) * aH, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  void Clear(int aX, int aY, int aW, int aH) {
    const int x0 = std::max(0, aX), y0 = std::max(0, aY);
    const int x1 = std::min(W, aX + aW), y1 = std::min(H, aY + aH);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t i = size_t(y) * W + x;
        Rgb[3 * i] = Rgb[3 * i + 1] = Rgb[3 * i + 2] = 0;
        Alpha[i] = 0;
        Index[i] = 0;
      }
  }
};

// Row of the image for the n-th row in the file, for interlaced images.
int InterlacedRow(int aN, int aHeight) {
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const int rows =
        aHeight > kStart[pass] ? (aHeight - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (aN < rows) return kStart[pass] + aN * kStep[pass];
    aN -= rows;
  }
  return -1;
}

// Skips the rest of an image's data blocks.
bool SkipImageData(GifFileType* aGif) {
  GifByteType* block = nullptr;
  if (DGifGetCodeNext(aGif, &block) == GIF_ERROR) return false;
  while (block)
    if (DGifGetCodeNext(aGif, &block) == GIF_ERROR) return false;
  return true;
}

enum TDrawResult { drOk, drShort, drTruncated, drDefect };

// The canvas takes the first image's colour table; an image with another
// one makes the canvas's indices meaningless.
void AdoptMap(TCanvas& aCanvas, const TMap& aMap) {
  if (!aCanvas.HasMap) {
    aCanvas.Map = aMap;
    aCanvas.HasMap = true;
  } else if (!(aCanvas.Map == aMap)) {
    aCanvas.IndexValid = false;
  }
}

// Draws pixel index aPx of the image at canvas position (aX, aY): off the
// screen and the transparent index draw nothing. False (with the cause)
// for an index past the colour table.
bool PutPixel(TCanvas& aCanvas, const TMap& aMap, int aX, int aY, int aPx, int aTransparent,
              std::string& aCause) {
  if (aX < 0 || aX >= aCanvas.W || aY < 0 || aY >= aCanvas.H || aPx == aTransparent) return true;
  if (aPx >= aMap.Count()) {
    aCause = "pixel index " + std::to_string(aPx) + " past the " + std::to_string(aMap.Count()) +
             "-colour palette";
    return false;
  }
  const size_t i = size_t(aY) * aCanvas.W + aX;
  const GifColorType& c = aMap.Colors[size_t(aPx)];
  aCanvas.Rgb[3 * i] = c.Blue, aCanvas.Rgb[3 * i + 1] = c.Green, aCanvas.Rgb[3 * i + 2] = c.Red;
  aCanvas.Alpha[i] = 255;
  aCanvas.Index[i] = uint8_t(aPx);
  return true;
}

// Decodes the current image onto the canvas. drShort: the code stream ended
// before the last pixel (the rest stays as it was); drTruncated: the file
// ended inside the image; drDefect: a broken code or a pixel past the palette.
TDrawResult DrawImage(GifFileType* aGif, TCanvas& aCanvas, const TMap& aMap, int aTransparent,
                      std::string& aCause) {
  const GifImageDesc& d = aGif->Image;
  const int w = d.Width, h = d.Height;
  AdoptMap(aCanvas, aMap);
  const uint64_t total = uint64_t(w) * h;
  uint64_t done = 0;
  for (int n = 0; n < h; ++n) {
    const int y = d.Interlace ? InterlacedRow(n, h) : n;
    const int cy = d.Top + y;
    // Rows past the bottom of the screen are never seen: stop decoding.
    if (!d.Interlace && cy >= aCanvas.H) {
      SkipImageData(aGif);
      return drOk;
    }
    for (int x = 0; x < w; ++x) {
      GifPixelType px = 0;
      const bool ok = DGifGetLine(aGif, &px, 1) != GIF_ERROR;
      // giflib reads the trailing blocks after the last pixel; failing there
      // still delivered that pixel.
      if (!ok && done + 1 != total) {
        aCause = GifError(aGif->Error);
        if (aGif->Error == D_GIF_ERR_READ_FAILED) return drTruncated;
        if (aGif->Error == D_GIF_ERR_EOF_TOO_SOON) {
          SkipImageData(aGif);
          return drShort;
        }
        return drDefect;
      }
      ++done;
      if (!PutPixel(aCanvas, aMap, d.Left + x, cy, px, aTransparent, aCause)) return drDefect;
    }
  }
  return drOk;
}

// ---- minimum code sizes of 9 to 11 ---------------------------------------------------
// giflib refuses an image whose LZW minimum code size is above 8, although
// the format allows codes of up to 12 bits and such files exist (their
// pixel values above 255 cannot be shown, but the others can). Those images
// are decoded here, straight from the file's bytes; the record structure
// around them stays giflib's.

// The minimum code size at aCodeSizeAt when giflib stopped just after
// reading it there and it is one giflib refuses but the format allows;
// else 0.
int WideCodeSize(const TMemIn& aIn, size_t aCodeSizeAt) {
  if (aCodeSizeAt >= aIn.Size || aIn.Pos != aCodeSizeAt + 1) return 0;
  const int size = aIn.Data[aCodeSizeAt];
  return size >= 9 && size <= 11 ? size : 0;
}

// The data sub-blocks of one image, read byte by byte from the file.
class TBlockReader {
 public:
  explicit TBlockReader(TMemIn& aIn) : fIn(aIn) {}
  // The next data byte; false at the block terminator (fEnded) or at the
  // end of the file (fTruncated).
  bool Next(uint8_t& aByte) {
    while (fLeft == 0) {
      if (fEnded || fTruncated) return false;
      if (fIn.Pos >= fIn.Size) {
        fTruncated = true;
        return false;
      }
      fLeft = fIn.Data[fIn.Pos++];
      if (fLeft == 0) {
        fEnded = true;
        return false;
      }
    }
    if (fIn.Pos >= fIn.Size) {
      fTruncated = true;
      return false;
    }
    aByte = fIn.Data[fIn.Pos++];
    --fLeft;
    return true;
  }
  // Reads on to the block terminator. False when the file ends first.
  bool SkipRest() {
    uint8_t b;
    while (Next(b)) {
    }
    return !fTruncated;
  }
  bool Truncated() const { return fTruncated; }

 private:
  TMemIn& fIn;
  int fLeft = 0;
  bool fEnded = false, fTruncated = false;
};

enum TLzwEnd { leFull, leEndCode, leNoData, leTruncated, leBadCode };

// Decodes LZW codes of a minimum code size aCodeSize (2..11) into aOut
// (its size is the image's pixel count), codes of at most 12 bits; a full
// code table stops growing until the next clear code. Returns why decoding
// stopped; aCount is the number of pixels decoded.
TLzwEnd DecodeLzw(TBlockReader& aBlocks, int aCodeSize, std::vector<uint16_t>& aOut,
                  size_t& aCount) {
  constexpr int kMaxCodes = 4096;
  const int clear = 1 << aCodeSize, end = clear + 1;
  std::vector<uint16_t> prefix(kMaxCodes), suffix(kMaxCodes), first(kMaxCodes);
  std::vector<uint16_t> stack;
  stack.reserve(kMaxCodes);
  for (int c = 0; c < clear; ++c) suffix[size_t(c)] = first[size_t(c)] = uint16_t(c);
  int width = aCodeSize + 1, next = clear + 2, prev = -1;
  uint32_t bits = 0;
  int nbits = 0;
  aCount = 0;
  while (aCount < aOut.size()) {
    while (nbits < width) {
      uint8_t b;
      if (!aBlocks.Next(b)) return aBlocks.Truncated() ? leTruncated : leNoData;
      bits |= uint32_t(b) << nbits;
      nbits += 8;
    }
    const int code = int(bits & ((1u << width) - 1));
    bits >>= width;
    nbits -= width;
    if (code == clear) {
      width = aCodeSize + 1, next = clear + 2, prev = -1;
      continue;
    }
    if (code == end) return leEndCode;
    int emit;  // the code whose string is output
    if (prev < 0) {
      if (code >= clear) return leBadCode;  // the first code after a clear is a pixel
      emit = code;
    } else if (code < next) {
      emit = code;
      if (next < kMaxCodes) {
        prefix[size_t(next)] = uint16_t(prev), suffix[size_t(next)] = first[size_t(code)];
        first[size_t(next)] = first[size_t(prev)];
        ++next;
      }
    } else if (code == next && next < kMaxCodes) {  // the string being defined
      prefix[size_t(next)] = uint16_t(prev), suffix[size_t(next)] = first[size_t(prev)];
      first[size_t(next)] = first[size_t(prev)];
      emit = next++;
    } else {
      return leBadCode;
    }
    if (next == (1 << width) && width < 12) ++width;
    prev = code;
    stack.clear();
    for (int c = emit; c >= clear; c = prefix[size_t(c)]) stack.push_back(suffix[size_t(c)]);
    stack.push_back(uint16_t(emit < clear ? emit : first[size_t(emit)]));
    for (size_t i = stack.size(); i-- > 0 && aCount < aOut.size();) aOut[aCount++] = stack[i];
  }
  return leFull;
}

// The current image (its descriptor read by giflib, the file at its first
// data sub-block) decoded here with minimum code size aCodeSize and drawn
// onto the canvas, with the results DrawImage gives. The file is left after
// the image's block terminator.
TDrawResult DrawWideImage(const GifImageDesc& d, TMemIn& aIn, int aCodeSize, TCanvas& aCanvas,
                          const TMap& aMap, int aTransparent, std::string& aCause) {
  AdoptMap(aCanvas, aMap);
  const int w = d.Width, h = d.Height;
  std::vector<uint16_t> pixels;
  try {
    pixels.resize(size_t(w) * size_t(h));
  } catch (const std::bad_alloc&) {
    aCause = "not enough memory for the image";
    return drDefect;
  }
  TBlockReader blocks(aIn);
  size_t count = 0;
  const TLzwEnd why = DecodeLzw(blocks, aCodeSize, pixels, count);
  if (why == leBadCode) {
    aCause = "broken LZW code in the image data";
    return drDefect;
  }
  size_t n = 0;
  for (int row = 0; row < h && n < count; ++row) {
    const int y = d.Interlace ? InterlacedRow(row, h) : row;
    for (int x = 0; x < w && n < count; ++x, ++n)
      if (!PutPixel(aCanvas, aMap, d.Left + x, d.Top + y, pixels[n], aTransparent, aCause))
        return drDefect;
  }
  const bool whole = count == pixels.size();
  if (why == leTruncated || !blocks.SkipRest()) {
    if (whole) return drOk;  // the next record read reports the cut
    aCause = "the file ends inside the image data";
    return drTruncated;
  }
  if (!whole) {
    aCause = "image data ended early";
    return drShort;
  }
  return drOk;
}

void Read(TBytes aData, TRaster& aOut, TCodecJob& aJob) {
  TMemIn in{aData.data(), aData.size(), 0};
  int err = 0;
  std::unique_ptr<GifFileType, TGifCloser> guard(DGifOpen(&in, InputFunc, &err));
  GifFileType* gif = guard.get();
  if (!gif) {
    aJob.Abort(GifError(err));
    return;
  }
  const int sw = gif->SWidth, sh = gif->SHeight;
  if (!CheckHeader(sw, sh, pf32RGB, aJob)) return;
  TIOParams& par = aJob.Params;
  const int target = par.ImageIndex;
  if (target < 0) {
    aJob.Abort("image index " + std::to_string(target) + " out of range");
    return;
  }
  par.GIF_Version = std::string(reinterpret_cast<const char*>(aData.data()), 6);
  par.GIF_WinWidth = sw;
  par.GIF_WinHeight = sh;
  par.GIF_Ratio = gif->AspectByte;
  par.GIF_Background = 0;
  if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
    const GifColorType& c = gif->SColorMap->Colors[gif->SBackGroundColor];
    par.GIF_Background = uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
  }
  par.GIF_Comments.clear();

  TCanvas canvas;
  if (!canvas.Allocate(sw, sh)) {
    aJob.Abort("not enough memory for " + std::to_string(sw) + "x" + std::to_string(sh));
    return;
  }
  std::vector<uint8_t> savedRgb, savedAlpha, savedIndex;
  bool savedValid = false;

  // A frame is the run of images up to one that has a delay (or up to the
  // last image): images without a delay between them are shown together.
  // An opaque image over the whole screen begins a new frame.
  GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  int prevDisposal = DISPOSAL_UNSPECIFIED, prevX = 0, prevY = 0, prevW = 0, prevH = 0;
  int frame = 0;                 // frame of the next image
  bool frameHasImage = false;    // the frame 'frame' has begun
  bool done = false;             // the frame asked for is on the canvas
  bool stopped = false;          // the stream broke; reading stops
  std::string failCause;         // why the stream broke
  bool truncatedTarget = false;  // the file ends inside the frame asked for
  int images = 0;                // image descriptors met
  int imagesRead = 0;            // images whose data was read to its end
  std::string shortCause;        // an image whose data ended early, drawn in part
  TMap targetMap;
  GraphicsControlBlock targetGcb = gcb;
  bool targetInterlaced = false;
  aJob.Progress.per1 = 100.0 / (target + 1);

  GifRecordType type = UNDEFINED_RECORD_TYPE;
  while (!stopped && type != TERMINATE_RECORD_TYPE) {
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      failCause = GifError(gif->Error);
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
        failCause = GifError(gif->Error);
        break;
      }
      std::string comment;
      bool first = true;
      while (ext) {
        if (code == GRAPHICS_EXT_FUNC_CODE && first && ext[0] >= 4)
          DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        if (code == COMMENT_EXT_FUNC_CODE)
          comment.append(reinterpret_cast<const char*>(ext + 1), ext[0]);
        first = false;
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
          failCause = GifError(gif->Error);
          stopped = true;
          break;
        }
      }
      if (code == COMMENT_EXT_FUNC_CODE && !done) par.GIF_Comments.push_back(comment);
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    ++images;
    // The descriptor's 9 bytes and its local colour table come before the
    // minimum code size.
    const size_t descAt = in.Pos;
    int wideCodeSize = 0;  // set when the image data is decoded here
    if (DGifGetImageDesc(gif) == GIF_ERROR) {
      const uint8_t flags = descAt + 8 < in.Size ? in.Data[descAt + 8] : 0;
      const size_t localMap = flags & 0x80 ? size_t(3) << ((flags & 7) + 1) : 0;
      wideCodeSize = WideCodeSize(in, descAt + 9 + localMap);
      if (wideCodeSize == 0) {
        failCause = GifError(gif->Error);
        break;
      }
    }
    const GifImageDesc d = gif->Image;
    const TMap map = CopyMap(d.ColorMap ? d.ColorMap : gif->SColorMap);
    // An opaque image over the whole screen would hide everything before
    // it in the frame: it starts a frame of its own.
    const bool covers = d.Left <= 0 && d.Top <= 0 && d.Left + d.Width >= sw &&
                        d.Top + d.Height >= sh && gcb.TransparentColor == NO_TRANSPARENT_COLOR;
    if (frameHasImage && covers) {
      if (frame == target) done = true;
      ++frame;
      frameHasImage = false;
    }
    if (done || d.Width <= 0 || d.Height <= 0) {
      // Not drawn: frames after the one asked for, and empty images.
      if (wideCodeSize != 0) {
        TBlockReader blocks(in);
        if (!blocks.SkipRest()) {
          stopped = true;
          failCause = "truncated GIF data (the file ends inside the image data)";
        }
      } else {
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) stopped = true;
        while (!stopped && block)
          if (DGifGetCodeNext(gif, &block) == GIF_ERROR) stopped = true;
        if (stopped) failCause = GifError(gif->Error);
      }
    } else {
      if (!CheckHeader(d.Width, d.Height, pf8p, aJob)) return;
      // The previous image's disposal, then this image.
      if (prevDisposal == DISPOSE_BACKGROUND) {
        canvas.Clear(prevX, prevY, prevW, prevH);
      } else if (prevDisposal == DISPOSE_PREVIOUS && savedValid) {
        canvas.Rgb = savedRgb, canvas.Alpha = savedAlpha, canvas.Index = savedIndex;
      }
      if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
        savedRgb = canvas.Rgb, savedAlpha = canvas.Alpha, savedIndex = canvas.Index;
        savedValid = true;
      }
      std::string cause;
      const TDrawResult drawn =
          wideCodeSize != 0
              ? DrawWideImage(d, in, wideCodeSize, canvas, map, gcb.TransparentColor, cause)
              : DrawImage(gif, canvas, map, gcb.TransparentColor, cause);
      if (drawn == drDefect) {
        aJob.Abort(cause);
        return;
      }
      if (drawn == drShort && shortCause.empty() && !done)
        shortCause =
            "damaged data: the image data of image " + std::to_string(images) + " ends early";
      if (drawn == drTruncated) {
        // The file ends inside this image: the frame asked for is shown as
        // far as it goes, but the read fails.
        failCause = "truncated GIF data (" + cause + ")";
        truncatedTarget = frame == target;
        stopped = true;
      }
      prevDisposal = gcb.DisposalMode, prevX = d.Left, prevY = d.Top, prevW = d.Width,
      prevH = d.Height;
    }
    if (!done && frame == target) targetMap = map, targetGcb = gcb, targetInterlaced = d.Interlace;
    frameHasImage = true;
    if (!stopped) ++imagesRead;
    if (gcb.DelayTime > 0 && !stopped) {
      if (frame == target) done = true;
      ++frame;
      frameHasImage = false;
    }
    gcb = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    if (!done && !aJob.Progress.Step(frame)) {
      aJob.Abort("cancelled");
      return;
    }
  }
  // The last frame ends with the file (or where the stream broke).
  if (!done && frame == target && frameHasImage) done = true;
  const int frames = frame + (frameHasImage ? 1 : 0);
  par.ImageCount = frames;
  par.GIF_ImageCount = images;
  if (!done) {
    aJob.Abort(frames == 0
                   ? (failCause.empty() ? std::string("no image in the GIF file") : failCause)
               : !failCause.empty() && target >= frames
                   ? failCause
                   : "image index " + std::to_string(target) + " out of range (" +
                         std::to_string(frames) + " frames)");
    return;
  }

  // The frame asked for came out; what broke on the way is told.
  if (!shortCause.empty()) aJob.Warn(shortCause);
  if (!failCause.empty() && !truncatedTarget) {
    const bool cut = failCause.rfind("truncated", 0) == 0 ||
                     failCause.find(GifError(D_GIF_ERR_READ_FAILED)) != std::string::npos;
    aJob.Warn(!cut ? "damaged data: " + failCause
              : images > imagesRead
                  ? "truncated: the file ends inside image " + std::to_string(images)
                  : "truncated: the file ends after image " + std::to_string(imagesRead));
  }
  par.GIF_ImageIndex = target;
  par.GIF_XPos = par.GIF_YPos = 0;  // the picture is the whole screen
  par.GIF_DelayTime = targetGcb.DelayTime;
  par.GIF_Interlaced = targetInterlaced;
  par.GIF_Action = targetGcb.DisposalMode == DISPOSE_DO_NOT       ? ioGIF_DontRemove
                   : targetGcb.DisposalMode == DISPOSE_BACKGROUND ? ioGIF_DrawBackground
                   : targetGcb.DisposalMode == DISPOSE_PREVIOUS   ? ioGIF_RestorePrev
                                                                  : ioGIF_None;
  const int tIndex = targetGcb.TransparentColor;
  par.GIF_FlagTranspColor = tIndex >= 0 && tIndex < targetMap.Count();
  par.GIF_TranspColor = 0;
  if (par.GIF_FlagTranspColor) {
    const GifColorType& c = targetMap.Colors[tIndex];
    par.GIF_TranspColor = uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
  }
  par.Width = par.OriginalWidth = sw;
  par.Height = par.OriginalHeight = sh;
  par.DpiX = par.DpiY = 0;
  par.BitsPerSample = std::max(1, targetMap.Bits);
  par.SamplesPerPixel = 1;
  par.ColorMapCount = targetMap.Count();
  par.ColorMap.clear();
  for (int i = 0; i < targetMap.Count(); ++i) {
    const GifColorType& c = targetMap.Colors[i];
    par.ColorMap.push_back(TRGB{c.Blue, c.Green, c.Red});
  }

  const bool transparent =
      std::any_of(canvas.Alpha.begin(), canvas.Alpha.end(), [](uint8_t a) { return a != 255; });
  const TMap& cmap = canvas.HasMap ? canvas.Map : targetMap;
  const bool indexed = canvas.IndexValid;
  bool bilevel = false, whiteIsOne = true;
  if (indexed && cmap.Count() == 2) {
    const GifColorType &c0 = cmap.Colors[0], &c1 = cmap.Colors[1];
    const bool b0 = !c0.Red && !c0.Green && !c0.Blue,
               w0 = c0.Red == 255 && c0.Green == 255 && c0.Blue == 255;
    const bool b1 = !c1.Red && !c1.Green && !c1.Blue,
               w1 = c1.Red == 255 && c1.Green == 255 && c1.Blue == 255;
    if (b0 && w1)
      bilevel = true;
    else if (w0 && b1)
      bilevel = true, whiteIsOne = false;
  }
  const TPixelFormat format = bilevel ? pf1g : indexed && par.IsNativePixelFormat ? pf8p : pf24RGB;
  if (!aOut.Allocate(sw, sh, format)) {
    aJob.Abort("not enough memory for " + std::to_string(sw) + "x" + std::to_string(sh));
    return;
  }
  if (format == pf8p) {
    std::vector<TRGB> pal(256);
    for (int i = 0; i < cmap.Count() && i < 256; ++i)
      pal[i] = TRGB{cmap.Colors[i].Blue, cmap.Colors[i].Green, cmap.Colors[i].Red};
    aOut.SetPalette(pal.data(), 256);
  }
  for (int y = 0; y < sh; ++y) {
    uint8_t* d = aOut.ScanLine(y);
    const size_t row = size_t(y) * sw;
    if (format == pf1g) {
      std::memset(d, 0, aOut.Rowlen());
      for (int x = 0; x < sw; ++x)
        if (canvas.Alpha[row + x] && (canvas.Index[row + x] == 1) == whiteIsOne)
          d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (format == pf8p) {
      std::memcpy(d, canvas.Index.data() + row, sw);
    } else {
      std::memcpy(d, canvas.Rgb.data() + row * 3, size_t(sw) * 3);
    }
  }
  if (transparent) {
    TRaster* a = aOut.AlphaChannel();
    for (int y = 0; y < sh; ++y)
      std::memcpy(a->ScanLine(y), canvas.Alpha.data() + size_t(y) * sw, sw);
    a->SyncFull();
  }
  if (truncatedTarget)
    aJob.Abort(failCause);
  else if (!aJob.Progress.Step(target + 1))
    aJob.Abort("cancelled");
}

// ---- writer ---------------------------------------------------------------

void Write(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  const TIOParams& par = aJob.Params;
  if (!CheckWritable(aIn, 0, "GIF", aJob)) return;
  const int w = aIn.Width(), h = aIn.Height();
  const int xpos = std::max(0, par.GIF_XPos), ypos = std::max(0, par.GIF_YPos);
  const int sw = std::max(par.GIF_WinWidth, w + xpos), sh = std::max(par.GIF_WinHeight, h + ypos);
  if (sw > 65535 || sh > 65535) {
    aJob.Abort("image too large for GIF (at most 65535 x 65535)");
    return;
  }

  // Transparent pixels: alpha below half, and the colour asked to be transparent.
  const TRaster* alpha = aIn.AlphaChannelOrNull();
  const bool keyColour = par.GIF_FlagTranspColor;
  const TRGB key = RGBOf(par.GIF_TranspColor);
  std::vector<uint8_t> clear;  // 1 = transparent
  bool anyClear = false;
  TRaster rgb;
  const TRaster* colour = &aIn;
  auto need24 = [&]() -> bool {
    if (colour != &aIn || aIn.PixelFormat() == pf24RGB) return true;
    if (!ConvertRaster(aIn, rgb, pf24RGB)) return false;
    rgb.RemoveAlphaChannel();
    colour = &rgb;
    return true;
  };
  if (alpha || keyColour) {
    if (keyColour && !need24()) {
      aJob.Abort("not enough memory to convert to 24 bits");
      return;
    }
    clear.assign(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = alpha ? alpha->ScanLine(y) : nullptr;
      const uint8_t* c = keyColour ? colour->ScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        bool t = a && a[x] < 128;
        if (c && c[3 * x] == key.b && c[3 * x + 1] == key.g && c[3 * x + 2] == key.r) t = true;
        if (t) clear[size_t(y) * w + x] = 1, anyClear = true;
      }
    }
  }

  // Palette and indices: 1-bit as two colours, palette bitmaps as they are,
  // everything else through the quantiser; one entry kept for transparency.
  std::vector<TRGB> palette;
  TRaster mapped;
  const TRaster* indices = nullptr;
  const TPixelFormat f = aIn.PixelFormat();
  if (f == pf1g) {
    palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  } else if (f == pf8p && aIn.PaletteLength() > 0 && (!anyClear || aIn.PaletteLength() < 256)) {
    palette.assign(aIn.PaletteBuffer(), aIn.PaletteBuffer() + aIn.PaletteLength());
    indices = &aIn;
  } else {
    if (!need24()) {
      aJob.Abort("not enough memory to convert to 24 bits");
      return;
    }
    palette = QuantizePalette(*colour, anyClear ? 255 : 256);
    if (palette.empty() || !MapToPalette(*colour, palette, mapped)) {
      aJob.Abort("cannot reduce the image to 256 colours");
      return;
    }
    indices = &mapped;
  }
  int transparentIndex = NO_TRANSPARENT_COLOR;
  if (anyClear) {
    transparentIndex = int(palette.size());
    palette.push_back(keyColour ? key : TRGB{});
  }
  int bits = 1;
  while ((1 << bits) < int(palette.size())) ++bits;
  std::vector<GifColorType> colours(size_t(1) << bits, GifColorType{0, 0, 0});
  for (size_t i = 0; i < palette.size(); ++i)
    colours[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};
  int background = 0;
  const TRGB bg = RGBOf(par.GIF_Background);
  for (size_t i = 0; i < palette.size(); ++i)
    if (palette[i] == bg && int(i) != transparentIndex) {
      background = int(i);
      break;
    }

  aOut.clear();
  int err = 0;
  GifFileType* gif = EGifOpen(&aOut, OutputFunc, &err);
  if (!gif) {
    aJob.Abort(GifError(err));
    return;
  }
  auto fail = [&](const std::string& aCause) {
    const int code = gif->Error;
    int closeErr = 0;
    EGifCloseFile(gif, &closeErr);
    aJob.Abort(aCause.empty() ? GifError(code) : aCause);
  };
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = GifMakeMapObject(int(colours.size()), colours.data());
  if (!map) {
    fail("cannot make the colour table");
    return;
  }
  const int screenOk = EGifPutScreenDesc(gif, sw, sh, 8, background, map);
  GifFreeMapObject(map);
  if (screenOk == GIF_ERROR) {
    fail("");
    return;
  }
  // Each comment's own bytes in blocks of at most 255: a zero byte would
  // end a C string early, and a comment starting with one would write an
  // empty block that ends the record before its terminator.
  for (const std::string& c : par.GIF_Comments) {
    if (c.empty()) continue;
    bool ok = EGifPutExtensionLeader(gif, COMMENT_EXT_FUNC_CODE) != GIF_ERROR;
    for (size_t at = 0; ok && at < c.size(); at += 255)
      ok = EGifPutExtensionBlock(gif, int(std::min<size_t>(255, c.size() - at)), c.data() + at) !=
           GIF_ERROR;
    if (!ok || EGifPutExtensionTrailer(gif) == GIF_ERROR) {
      fail("");
      return;
    }
  }
  const int disposal = par.GIF_Action == ioGIF_DontRemove       ? DISPOSE_DO_NOT
                       : par.GIF_Action == ioGIF_DrawBackground ? DISPOSE_BACKGROUND
                       : par.GIF_Action == ioGIF_RestorePrev    ? DISPOSE_PREVIOUS
                                                                : DISPOSAL_UNSPECIFIED;
  {
    GraphicsControlBlock gcb{disposal, false, std::clamp(par.GIF_DelayTime, 0, 65535),
                             transparentIndex};
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext) == GIF_ERROR) {
      fail("");
      return;
    }
  }
  if (EGifPutImageDesc(gif, xpos, ypos, w, h, par.GIF_Interlaced, nullptr) == GIF_ERROR) {
    fail("");
    return;
  }
  std::vector<GifPixelType> line(static_cast<size_t>(w), 0);
  aJob.Progress.per1 = 100.0 / h;
  for (int n = 0; n < h; ++n) {
    const int y = par.GIF_Interlaced ? InterlacedRow(n, h) : n;
    if (f == pf1g) {
      const uint8_t* s = aIn.ScanLine(y);
      for (int x = 0; x < w; ++x) line[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    } else {
      std::memcpy(line.data(), indices->ScanLine(y), size_t(w));
    }
    if (anyClear)
      for (int x = 0; x < w; ++x)
        if (clear[size_t(y) * w + x]) line[x] = GifPixelType(transparentIndex);
    if (EGifPutLine(gif, line.data(), w) == GIF_ERROR) {
      fail("");
      return;
    }
    if (!aJob.Progress.Step(n + 1)) {
      fail("cancelled");
      return;
    }
  }
  if (EGifCloseFile(gif, &err) == GIF_ERROR) aJob.Abort(GifError(err));
}

}  // namespace

extern const TCodec kGIFCodec = {Sniff, Read, Write};
