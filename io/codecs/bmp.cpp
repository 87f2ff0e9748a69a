// Windows bitmap (BMP/DIB) reader and writer: every info header variant,
// 1/4/8/16/24/32 bits, RLE4/RLE8, bit fields; every read bounds-checked.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "io/codec.h"
#include "proc/quantize.h"

namespace {

// Reads and writes Windows and OS/2 bitmaps, reached through the function pointers in kBMPCodec at
// the end. Read parses the headers into aJob.Params, checks the size, allocates the raster and
// fills it, either from a plane of indices that DecodeRLE has expanded or straight from the stored
// rows. Write picks a bit count from the parameters, brings the pixels into that form, appends
// header, palette and rows, and patches the sizes into the header last. Both report failure
// through aJob.Abort and ask Progress.Step as rows go by whether to continue.
constexpr int kDefaultDpi = 300;

// Little-endian reader over a span: past the end it returns 0 and sets Short.
struct TReader {
  TBytes Data;
  size_t Pos = 0;
  // Stays set once a read has run past the end, so a caller can read several fields and test once.
  bool Short = false;
  uint8_t U8() {
    if (Pos >= Data.size()) {
      Short = true;
      return 0;
    }
    return Data[Pos++];
  }
  uint32_t U16() {
    // The low byte goes into a local first because the operands of | have no fixed order of
    // evaluation, and both calls move Pos.
    const uint32_t a = U8();
    return a | uint32_t(U8()) << 8;
  }
  uint32_t U32() {
    const uint32_t a = U16();
    return a | U16() << 16;
  }
  size_t Left() const { return Pos < Data.size() ? Data.size() - Pos : 0; }
};

uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

// One channel of a bit-field pixel.
struct TField {
  // Mask selects the channel's bits, Low is the lowest of them and Width the span up to the
  // highest. For 0x07E0 that is Low 5 and Width 6. A zero mask leaves Width 0, and Get() then
  // returns 0.
  uint32_t Mask = 0;
  int Low = 0, Width = 0;
  TField() = default;
  explicit TField(uint32_t aMask) : Mask(aMask) {
    if (aMask == 0) return;
    Low = std::countr_zero(aMask);
    Width = 32 - Low - std::countl_zero(aMask);  // gaps inside a mask count as its bits
  }
  uint8_t Get(uint32_t aPixel) const {
    if (Width == 0) return 0;
    const uint32_t v = (aPixel & Mask) >> Low;
    // Brings the channel to 8 bits by dropping low bits or adding zeros: a 10-bit 1023 becomes
    // 1023 >> 2 = 255, a 6-bit 63 becomes 63 << 2 = 252.
    return uint8_t(Width >= 8 ? v >> (Width - 8) : v << (8 - Width));
  }
};

int DpiFromPPM(int32_t aPerMetre) {
  if (aPerMetre == 0) return kDefaultDpi;
  // 2835 pixels per metre is 28.35 per centimetre, times 2.54 is 72.009, so 72 dpi.
  return int(std::nearbyint(double(aPerMetre) / 100.0 * 2.54));
}

// 18 bytes are the 14-byte file header and the 4-byte size that opens the info header.
bool Sniff(TBytes aData) { return aData.size() >= 18 && aData[0] == 'B' && aData[1] == 'M'; }

// RLE4/RLE8 into a plane of indices (one byte a pixel, file row order).
// Returns false when the data ran out before the image was complete.
bool DecodeRLE(TReader& aIn, bool aRLE4, int aWidth, int aHeight, uint8_t* aPlane, TCodecJob& aJob,
               int& aRowsDone) {
  int x = 0, y = 0;
  auto put = [&](uint8_t aIndex) {
    // Bounds are checked for every pixel because a delta can move x past the right edge. x still
    // advances outside the row.
    if (x < aWidth && y < aHeight) aPlane[size_t(y) * size_t(aWidth) + size_t(x)] = aIndex;
    ++x;
  };
  while (y < aHeight) {
    // Every command is at least two bytes. Running out here returns false, and the pixels decoded
    // so far stay in the plane.
    if (aIn.Left() < 2) return false;
    const uint8_t count = aIn.U8(), value = aIn.U8();
    if (count > 0) {
      for (int i = 0; i < count && x < aWidth; ++i)
        put(aRLE4 ? ((i & 1) ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of row
      x = 0;
      ++y;
      aRowsDone = y;
      // A cancel returns true, so that the caller does not take it for a truncated file.
      if (!aJob.Progress.Step(y)) return true;
    } else if (value == 1) {  // end of image
      aRowsDone = aHeight;
      return true;
    } else if (value == 2) {  // delta: move right dx and down dy from here
      if (aIn.Left() < 2) return false;
      const int dx = aIn.U8(), dy = aIn.U8();
      x += dx;
      // Rows are stepped one at a time so that progress and cancelling work across a large jump. A
      // dy of 0 moves x only.
      for (int i = 0; i < dy && y < aHeight; ++i) {
        ++y;
        aRowsDone = y;
        if (!aJob.Progress.Step(y)) return true;
      }
    } else {  // absolute run of 'value' pixels, padded to 16 bits
      const int n = value;
      // RLE4 packs two pixels to a byte and rounds up: 5 pixels take 3 bytes, and one padding byte
      // follows.
      const size_t bytes = aRLE4 ? size_t(n + 1) / 2 : size_t(n);
      if (aIn.Left() < bytes) return false;
      const uint8_t* src = aIn.Data.data() + aIn.Pos;
      for (int i = 0; i < n && x < aWidth; ++i)
        put(aRLE4 ? ((i & 1) ? src[i / 2] & 15 : src[i / 2] >> 4) : src[i]);
      // The whole run is skipped even if the row was full before its end, otherwise the next
      // command would be read from pixel data.
      aIn.Pos += bytes + (bytes & 1);
      // The padding byte of a last run may be absent, so the position is held at the end of the
      // data.
      if (aIn.Pos > aIn.Data.size()) aIn.Pos = aIn.Data.size();
    }
  }
  return true;
}

void Read(TBytes aData, TRaster& aOut, TCodecJob& aJob) {
  TIOParams& p = aJob.Params;
  TReader in{aData};
  // File header
  if (in.U8() != 'B' || in.U8() != 'M') {
    aJob.Abort("not a BMP file");
    return;
  }
  in.U32();  // file size: the buffer's own size is what counts
  in.U32();  // reserved
  const uint32_t dataOffset = in.U32();
  const uint32_t headerSize = in.U32();
  // The size field belongs to the info header, so the position goes back to its start. The length
  // checks and the offsets into h below count from there.
  in.Pos -= 4;
  if (in.Short) {
    aJob.Abort("truncated file header");
    return;
  }
  // The parameters may still hold the palette of an earlier file, and a file without one would
  // otherwise inherit it.
  p.ColorMap.clear();
  p.ColorMapCount = 0;

  int64_t width = 0, height = 0;
  int bits = 0;
  uint32_t compression = 0, colorsUsed = 0;
  bool topDown = false;
  uint32_t masks[3] = {0, 0, 0};
  int paletteEntrySize = 4;
  if (headerSize == 12) {  // OS/2 1.x core header
    if (in.Left() < 12) {
      aJob.Abort("truncated header");
      return;
    }
    in.U32();
    width = in.U16();
    height = in.U16();
    in.U16();  // planes
    bits = int(in.U16());
    p.BMP_Version = ioBMP_BMOS2V1;
    p.DpiX = p.DpiY = kDefaultDpi;
    // The OS/2 1.x palette has three bytes an entry, without the filler byte, and no stored count:
    // 4 bits always means 16 entries, 48 bytes.
    paletteEntrySize = 3;
    if (bits <= 8) colorsUsed = 1u << std::min(bits, 8);
  } else {
    // 40 (Windows 3), 16..64 (OS/2 2.x and the 52/56-byte variants), 108
    // (V4) and 124 (V5) are the sizes a BMP header comes in; any other is
    // not a bitmap header.
    if (headerSize < 16 || (headerSize > 64 && headerSize != 108 && headerSize != 124)) {
      aJob.Abort("unknown header size " + std::to_string(headerSize));
      return;
    }
    if (in.Left() < headerSize) {
      aJob.Abort("truncated header");
      return;
    }
    // Headers shorter than 64 bytes leave the rest of h at zero, so absent fields read as 0: no
    // compression, default dpi and a full palette. Longer headers are cut to the 64 bytes used
    // here, but Pos skips them whole.
    uint8_t h[64] = {};
    std::memcpy(h, aData.data() + in.Pos, std::min<size_t>(headerSize, 64));
    in.Pos += headerSize;
    width = int32_t(Get32(h + 4));
    height = int32_t(Get32(h + 8));
    bits = int(Get16(h + 14));
    compression = Get32(h + 16);
    p.DpiX = DpiFromPPM(int32_t(Get32(h + 24)));
    p.DpiY = DpiFromPPM(int32_t(Get32(h + 28)));
    colorsUsed = Get32(h + 32);
    p.BMP_Version = headerSize == 40 ? ioBMP_BM3 : headerSize == 64 ? ioBMP_BMOS2V2 : ioBMP_BM;
    // A negative height marks rows stored from the top down. The value is 64 bits wide, so
    // negating the smallest 32-bit number gives 2147483648, which the range check further down
    // refuses.
    if (height < 0) {
      height = -height;
      topDown = true;
    }
    // An impossible count is treated as not given. Up to 8 bits the next line then takes the full
    // palette, 256 entries at 8 bits; deeper images get none.
    if (colorsUsed > 256) colorsUsed = 0;
    if (colorsUsed == 0 && bits <= 8) colorsUsed = 1u << std::clamp(bits, 0, 8);
    if (compression == 3) {
      // Headers of 52 bytes and more carry the masks; shorter ones are
      // followed by them, before the palette.
      if (headerSize >= 52 && headerSize != 64) {
        masks[0] = Get32(h + 40);
        masks[1] = Get32(h + 44);
        masks[2] = Get32(h + 48);
      } else {
        masks[0] = in.U32();
        masks[1] = in.U32();
        masks[2] = in.U32();
      }
    }
  }
  // Palette
  if (colorsUsed > 0) {
    if (in.Left() < size_t(colorsUsed) * size_t(paletteEntrySize)) {
      aJob.Abort("palette truncated");
      return;
    }
    p.ColorMap.resize(colorsUsed);
    for (uint32_t i = 0; i < colorsUsed; ++i) {
      TRGB& c = p.ColorMap[i];
      c.b = in.U8();
      c.g = in.U8();
      c.r = in.U8();
      if (paletteEntrySize == 4) in.U8();
    }
    p.ColorMapCount = int(colorsUsed);
  }
  p.ImageCount = 1;
  p.BMP_Compression = (compression == 1 || compression == 2) ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
  // The stated offset overrides the position reached by parsing, which skips any gap after the
  // palette. With an offset of 0 the pixels are taken to follow directly. Clamping keeps Pos
  // inside the data, and missing pixels are then handled as a short file.
  if (dataOffset != 0) in.Pos = std::min<size_t>(dataOffset, aData.size());

  if (width == 0 || height == 0) {
    aJob.Abort("header " + std::string(width == 0 ? "width" : "height") + " 0");
    return;
  }
  if (width < 0 || width > INT32_MAX || height > INT32_MAX) {
    aJob.Abort("invalid image size " + std::to_string(width) + "x" + std::to_string(height));
    return;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    aJob.Abort("unsupported bit count " + std::to_string(bits));
    return;
  }
  if (compression > 3) {
    aJob.Abort("unsupported compression " + std::to_string(compression));
    return;
  }
  const int w = int(width), hgt = int(height);
  p.Width = p.OriginalWidth = w;
  p.Height = p.OriginalHeight = hgt;
  switch (bits) {
    case 1:
      p.BitsPerSample = 1;
      p.SamplesPerPixel = 1;
      break;
    case 4:
      p.BitsPerSample = 4;
      p.SamplesPerPixel = 1;
      break;
    case 8:
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 1;
      break;
    case 16:
      // Five bits a sample describes the 16-bit layout, even when the masks give one channel six.
      p.BitsPerSample = 5;
      p.SamplesPerPixel = 3;
      break;
    case 24:
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 3;
      break;
    default:
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 4;
      break;
  }
  const bool paletted = bits == 4 || bits == 8;
  // A 4- or 8-bit file stays indexed only when the caller asks for the native format; otherwise
  // the palette is applied while the rows are read. One-bit files always become pf1g.
  const TPixelFormat format = bits == 1                             ? pf1g
                              : (paletted && p.IsNativePixelFormat) ? pf8p
                                                                    : pf24RGB;
  // Must come before both allocations below, since the size is taken from the file and is not yet
  // bounded.
  if (!CheckHeader(w, hgt, format, aJob)) return;
  // Each RLE code goes with one depth. Any other pairing, such as code 1 at 4 bits, is read as
  // plain rows.
  const bool rle = (bits == 8 && compression == 1) || (bits == 4 && compression == 2);
  std::vector<uint8_t> plane;  // RLE indices
  if (rle) {
    try {
      // Filled with index 0, which is what pixels skipped by deltas or early row ends keep.
      plane.assign(size_t(w) * size_t(hgt), 0);
    } catch (const std::bad_alloc&) {
      aJob.Abort("out of memory");
      return;
    }
  }
  if (!aOut.Allocate(w, hgt, format)) {
    aJob.Abort("out of memory");
    return;
  }
  // 1 bit: black and white whatever the palette; a white-black palette is
  // turned around so that 0 stays black.
  const bool invert1 = bits == 1 && p.ColorMapCount == 2 && p.ColorMap[0] == TRGB{255, 255, 255} &&
                       p.ColorMap[1] == TRGB{0, 0, 0};
  const int paletteSize = bits == 4 ? 16 : 256;
  // Has 256 entries at any depth, so no byte used as an index can reach outside it.
  TRGB lut[256];  // index -> colour; entries the file lacks are black
  for (int i = 0; i < 256; ++i) lut[i] = i < p.ColorMapCount ? p.ColorMap[size_t(i)] : TRGB{};
  if (format == pf8p) aOut.SetPalette(lut, paletteSize);
  // Palette index i written at column x: the index itself in a palette
  // buffer, else its colour.
  auto putColour = [&](uint8_t* aDst, int aX, uint8_t aIndex) {
    const TRGB c = lut[aIndex];
    aDst[3 * aX] = c.b;
    aDst[3 * aX + 1] = c.g;
    aDst[3 * aX + 2] = c.r;
  };
  auto putIndexRow = [&](uint8_t* aDst, const uint8_t* aIndices) {
    if (format == pf8p) {
      std::memcpy(aDst, aIndices, size_t(w));
    } else {
      for (int x = 0; x < w; ++x) putColour(aDst, x, aIndices[x]);
    }
  };
  if (format == pf1g) {
    const TRGB bw[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    aOut.SetPalette(bw, 2);
  }
  // Alpha of 32-bit files, kept only when BMP_HandleTransparency asks.
  const bool wantAlpha = bits == 32 && p.BMP_HandleTransparency;
  TRaster* alpha = wantAlpha ? aOut.AlphaChannel() : nullptr;
  if (wantAlpha && !alpha) {
    aJob.Abort("out of memory");
    return;
  }
  bool anyNonZeroAlpha = false;

  // Bit fields: each channel is cut out with its mask and moved to the top
  // of a byte, its high bits not replicated (5-bit 31 becomes 248). For the
  // usual layouts (5-5-5, 5-6-5, 8-8-8) this is the plain shift by the
  // widths of the masks below it.
  TField fields[3];
  // The usual 8-8-8 masks match the byte order of plain 32-bit pixels, so those files take the
  // simple copy below instead of cutting out fields.
  const bool fields32 = bits == 32 && compression == 3 &&
                        !(masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF);
  if (bits == 16) {
    if (compression == 3) {
      for (int i = 0; i < 3; ++i) fields[i] = TField(masks[i]);
    } else {
      // Without masks, 16-bit pixels are 5-5-5 with the top bit unused.
      fields[0] = TField(0x7C00), fields[1] = TField(0x03E0), fields[2] = TField(0x001F);
    }
  } else if (fields32) {
    for (int i = 0; i < 3; ++i) fields[i] = TField(masks[i]);
  }

  aJob.Progress.per1 = 100.0 / hgt;
  bool truncated = false;
  // Rows are normally stored bottom first: with 10 rows, file row 0 goes to buffer row 9.
  auto bufferRow = [&](int aFileRow) { return topDown ? aFileRow : hgt - 1 - aFileRow; };

  if (rle) {
    int rowsDone = 0;  // undecoded pixels stay index 0
    truncated = !DecodeRLE(in, bits == 4, w, hgt, plane.data(), aJob, rowsDone);
    for (int fy = 0; fy < hgt; ++fy) {
      const uint8_t* src = plane.data() + size_t(fy) * size_t(w);
      putIndexRow(aOut.ScanLine(bufferRow(fy)), src);
    }
  } else {
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, so used is 9 and stride is 12.
    const uint64_t stride = ((uint64_t(w) * uint64_t(bits) + 31) / 32) * 4;
    const size_t used = size_t((uint64_t(w) * uint64_t(bits) + 7) / 8);  // bytes that hold pixels
    std::vector<uint8_t> zero(used, 0);
    int fy = 0;
    for (; fy < hgt; ++fy) {
      const uint8_t* src;
      // Only the bytes that hold pixels are required, so a last row without its padding still
      // counts as complete.
      if (in.Left() >= used) {
        src = aData.data() + in.Pos;
      } else {
        // Short file: what is there, the rest black.
        std::fill(zero.begin(), zero.end(), 0);
        if (in.Left() > 0) std::memcpy(zero.data(), aData.data() + in.Pos, in.Left());
        src = zero.data();
        truncated = true;
      }
      // Moves by the full stride but never past the end. After a short row, Left() is 0 and the
      // remaining rows come out black.
      in.Pos = size_t(std::min<uint64_t>(in.Pos + stride, aData.size()));
      const int by = bufferRow(fy);
      uint8_t* dst = aOut.ScanLine(by);
      switch (bits) {
        case 1:
          if (invert1)
            for (size_t i = 0; i < used; ++i) dst[i] = uint8_t(~src[i]);
          else
            std::memcpy(dst, src, used);
          break;
        case 4:
          for (int x = 0; x < w; ++x) {
            // The left pixel of each pair is in the high nibble.
            const uint8_t index = (x & 1) ? src[x >> 1] & 15 : src[x >> 1] >> 4;
            if (format == pf8p)
              dst[x] = index;
            else
              putColour(dst, x, index);
          }
          break;
        case 8:
          putIndexRow(dst, src);
          break;
        case 16:
          for (int x = 0; x < w; ++x) {
            const uint32_t px = Get16(src + 2 * x);
            dst[3 * x + 2] = fields[0].Get(px);
            dst[3 * x + 1] = fields[1].Get(px);
            dst[3 * x] = fields[2].Get(px);
          }
          break;
        case 24:
          std::memcpy(dst, src, size_t(w) * 3);
          break;
        case 32: {
          if (fields32) {
            for (int x = 0; x < w; ++x) {
              const uint32_t px = Get32(src + 4 * x);
              dst[3 * x + 2] = fields[0].Get(px);
              dst[3 * x + 1] = fields[1].Get(px);
              dst[3 * x] = fields[2].Get(px);
            }
          } else {
            for (int x = 0; x < w; ++x) {
              dst[3 * x] = src[4 * x];
              dst[3 * x + 1] = src[4 * x + 1];
              dst[3 * x + 2] = src[4 * x + 2];
            }
          }
          if (alpha) {
            uint8_t* a = alpha->ScanLine(by);
            for (int x = 0; x < w; ++x) {
              a[x] = src[4 * x + 3];
              anyNonZeroAlpha |= a[x] != 0;
            }
          }
          break;
        }
      }
      // Row fy is already complete when a cancel is seen, so fy moves on before the loop ends and
      // the clean-up below does not erase that row.
      if (!aJob.Progress.Step(fy + 1)) {
        ++fy;
        break;
      }
    }
    for (; fy < hgt; ++fy) {  // cancelled: no undefined memory in what is left
      const int by = bufferRow(fy);
      std::memset(aOut.ScanLine(by), 0, aOut.Rowlen());
      if (alpha) std::memset(alpha->ScanLine(by), 255, alpha->Rowlen());
    }
  }
  if (alpha) {
    alpha->SyncFull();
    // A file whose fourth bytes are all 0 did not mean them as alpha.
    if (!anyNonZeroAlpha || alpha->Full()) aOut.RemoveAlphaChannel();
  }
  // Reported last, after every row has been filled, so the caller gets the partial picture along
  // with the error. A cancel is not overwritten with this cause.
  if (truncated && !aJob.Aborting()) aJob.Abort("truncated pixel data");
}

// ---------------------------------------------------------------------------
// Writing

struct TWriter {
  std::vector<uint8_t>& Out;
  void U8(uint32_t v) { Out.push_back(uint8_t(v)); }
  void U16(uint32_t v) {
    U8(v);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v);
    U16(v >> 16);
  }
  // Overwrites bytes already written, which is how the header gets values known only at the end.
  // aAt must lie inside Out.
  void Put32(size_t aAt, uint32_t v) {
    for (int i = 0; i < 4; ++i) Out[aAt + size_t(i)] = uint8_t(v >> (8 * i));
  }
  void Put16(size_t aAt, uint32_t v) {
    Out[aAt] = uint8_t(v);
    Out[aAt + 1] = uint8_t(v >> 8);
  }
};

// Literal pixels [aFrom, aTo) of a row, in pieces of at most 255.
void FlushLiterals(const uint8_t* aRow, int aFrom, int aTo, bool aRLE4, TWriter& aOut) {
  while (aFrom < aTo) {
    const int n = std::min(255, aTo - aFrom);
    const uint8_t* s = aRow + aFrom;
    if (!aRLE4) {
      // One or two pixels cannot be an absolute run, because 0 1 means end of image and 0 2 means
      // delta. They are written as encoded runs instead.
      if (n == 1) {
        aOut.U8(1), aOut.U8(s[0]);
      } else if (n == 2) {
        aOut.U8(1), aOut.U8(s[0]), aOut.U8(1), aOut.U8(s[1]);
      } else {
        aOut.U8(0), aOut.U8(uint32_t(n));
        for (int i = 0; i < n; ++i) aOut.U8(s[i]);
        // Absolute runs are padded to an even number of bytes, as DecodeRLE expects.
        if (n & 1) aOut.U8(0);
      }
    } else {
      if (n == 1) {
        aOut.U8(1), aOut.U8(uint32_t(s[0]) << 4);
      } else if (n == 2) {
        // A single run of two covers both pixels, since RLE4 runs alternate between the nibbles.
        aOut.U8(2), aOut.U8(uint32_t(s[0]) << 4 | s[1]);
      } else {
        aOut.U8(0), aOut.U8(uint32_t(n));
        const int packed = (n + 1) / 2;
        for (int i = 0; i < packed; ++i) {
          const uint32_t hi = s[2 * i], lo = 2 * i + 1 < n ? s[2 * i + 1] : 0;
          aOut.U8(hi << 4 | lo);
        }
        // The padding counts packed bytes, not pixels: 5 pixels make 3 bytes and need one more, 7
        // pixels make 4 and need none.
        if (packed & 1) aOut.U8(0);
      }
    }
    aFrom += n;
  }
}

// One row of indices (one byte a pixel, values < 16 for RLE4).
void EncodeRLERow(const uint8_t* aRow, int aWidth, bool aRLE4, TWriter& aOut) {
  // Pixels from literal up to i are waiting to be written as they are. Two equal neighbours end
  // the wait and start a run. In RLE8 the row 5 5 5 7 8 9 9 becomes 3 5, 1 7, 1 8, 2 9 and the row
  // end 0 0.
  int i = 0, literal = 0;
  while (i < aWidth) {
    if (i + 1 < aWidth && aRow[i] == aRow[i + 1]) {
      FlushLiterals(aRow, literal, i, aRLE4, aOut);
      int n = 1;
      while (i + n < aWidth && aRow[i + n] == aRow[i] && n < 255) ++n;
      aOut.U8(uint32_t(n));
      // Both nibbles carry the same index, so the alternating RLE4 run gives one colour.
      aOut.U8(aRLE4 ? uint32_t(aRow[i]) << 4 | aRow[i] : aRow[i]);
      i += n;
      literal = i;
    } else {
      ++i;
      if (i - literal == 256) {
        FlushLiterals(aRow, literal, i, aRLE4, aOut);
        literal = i;
      }
    }
  }
  FlushLiterals(aRow, literal, aWidth, aRLE4, aOut);
  // Each row, the last included, ends with this marker. Write adds the end-of-image marker after
  // all rows.
  aOut.U8(0), aOut.U8(0);
}

// True when aImage (24-bit) has at most two colours; they go to aColors.
bool TwoColorsAtMost(const TRaster& aImage, std::vector<TRGB>& aColors) {
  aColors.clear();
  for (int y = 0; y < aImage.Height(); ++y) {
    const uint8_t* s = aImage.ScanLine(y);
    for (int x = 0; x < aImage.Width(); ++x) {
      const TRGB c{s[3 * x], s[3 * x + 1], s[3 * x + 2]};
      if (std::find(aColors.begin(), aColors.end(), c) != aColors.end()) continue;
      // A third colour ends the scan at once, so colourful pictures cost little; aColors then
      // holds just the first two.
      if (aColors.size() == 2) return false;
      aColors.push_back(c);
    }
  }
  return true;
}

void Write(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  TIOParams& p = aJob.Params;
  const int w = aIn.Width(), h = aIn.Height();
  if (aIn.IsEmpty()) {
    aJob.Abort("the image is empty");
    return;
  }
  int bits;
  // BitsPerSample decides first, then SamplesPerPixel. A picture read from a 16-bit file has 5 and
  // 3, so it is written with 24 bits, or 32 if it has an alpha channel.
  if (p.BitsPerSample == 1 || p.BitsPerSample == 4)
    bits = p.BitsPerSample;
  else if (p.SamplesPerPixel == 1)
    bits = 8;
  else if (aIn.HasAlphaChannel())
    bits = 32;
  else
    bits = 24;
  const bool core = p.BMP_Version == ioBMP_BMOS2V1;
  // The OS/2 1.x header has no compression field, so its pixels are stored plain whatever the
  // parameters say.
  const bool rle = !core && p.BMP_Compression == ioBMP_RLE && (bits == 4 || bits == 8);
  // That header stores width and height in 16 bits each.
  if (core && (w > 65535 || h > 65535)) {
    aJob.Abort("image too large for an OS/2 1.x header");
    return;
  }
  const bool writeAlpha = p.BMP_HandleTransparency;

  // Pixels in the form the bit count needs.
  TRaster converted;
  // src points at aIn until a conversion is needed, then at converted. idx stays null unless the
  // rows are to be taken from palette indices.
  const TRaster* src = &aIn;
  std::vector<TRGB> palette;
  TRaster indices;  // pf8p for 1, 4 and 8 bits
  const TRaster* idx = nullptr;
  // Does nothing for a picture that is already 24-bit. On false the job is already aborted, so
  // callers just return.
  auto to24 = [&]() -> bool {
    if (src->PixelFormat() == pf24RGB) return true;
    if (!ConvertRaster(*src, converted, pf24RGB)) return aJob.Abort("out of memory");
    src = &converted;
    return true;
  };
  if (bits == 4 || bits == 8) {
    const int n = 1 << bits;
    // A palette buffer keeps its indices and palette when they fit.
    bool own = false;
    if (aIn.PixelFormat() == pf8p) {
      own = true;
      // At 4 bits one index of 16 or more rules out keeping the buffer, and the picture is
      // quantized to 16 colours instead. At 8 bits every index fits.
      if (bits == 4)
        for (int y = 0; y < h && own; ++y) {
          const uint8_t* s = aIn.ScanLine(y);
          for (int x = 0; x < w; ++x)
            if (s[x] >= 16) {
              own = false;
              break;
            }
        }
    }
    if (own) {
      palette.assign(aIn.PaletteBuffer(), aIn.PaletteBuffer() + std::min(aIn.PaletteLength(), n));
      idx = &aIn;
    } else {
      if (!to24()) return;
      palette = QuantizePalette(*src, n);
      if (palette.empty()) palette.push_back(TRGB{});
      if (!MapToPalette(*src, palette, indices)) {
        aJob.Abort("out of memory");
        return;
      }
      idx = &indices;
    }
    // The header announces the full 2 or 4 bits' worth of entries by depth, so a shorter palette
    // is filled up with default colours to 16 or 256.
    palette.resize(size_t(n));
    p.ColorMap = palette;
    p.ColorMapCount = n;
  } else if (bits == 1) {
    if (aIn.PixelFormat() == pf1g) {
      palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    } else {
      if (!to24()) return;
      std::vector<TRGB> colors;
      if (TwoColorsAtMost(*src, colors)) {
        palette = colors;
        palette.resize(2);
        // Maps against colors, which may hold a single entry, not against the padded palette, so
        // the filler is never picked.
        if (!MapToPalette(*src, colors, indices)) {
          aJob.Abort("out of memory");
          return;
        }
        idx = &indices;
      } else {
        // Starts from aIn because src may already point at converted, which is the target here.
        // idx stays null, so the row loop copies the packed bits.
        if (!ConvertRaster(aIn, converted, pf1g)) {
          aJob.Abort("out of memory");
          return;
        }
        src = &converted;
        palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
      }
    }
  } else {
    if (!to24()) return;
  }

  TWriter out{aOut};
  aOut.clear();
  const uint64_t stride = ((uint64_t(w) * uint64_t(bits) + 31) / 32) * 4;
  // The extra 2048 bytes cover the headers and the largest palette, 14 + 64 + 1024 = 1102. This is
  // only a reservation, and the vector can still grow.
  if (!ReserveOutput(aOut, size_t(std::min<uint64_t>(stride * uint64_t(h) + 2048, 1ull << 32)))) {
    aJob.Abort("out of memory");
    return;
  }
  // File header placeholder.
  out.U8('B'), out.U8('M'), out.U32(0), out.U32(0), out.U32(0);
  // Is 14, the length of the file header; the patches at the end count from it.
  const size_t info = aOut.size();
  // 300 dpi gives 11811 pixels per metre, which DpiFromPPM turns back into 300.
  const int32_t ppmX = int32_t(std::nearbyint(double(p.DpiX) / 2.54 * 100.0));
  const int32_t ppmY = int32_t(std::nearbyint(double(p.DpiY) / 2.54 * 100.0));
  const uint32_t colorsUsed = bits <= 8 ? (1u << bits) : 0;
  const uint32_t compression = rle ? (bits == 8 ? 1 : 2) : 0;
  if (core) {
    out.U32(12), out.U16(uint32_t(w)), out.U16(uint32_t(h)), out.U16(1), out.U16(0);
  } else {
    const uint32_t size = p.BMP_Version == ioBMP_BMOS2V2 ? 64 : 40;
    out.U32(size), out.U32(uint32_t(w)), out.U32(uint32_t(h)), out.U16(1), out.U16(0);
    out.U32(compression), out.U32(0), out.U32(uint32_t(ppmX)), out.U32(uint32_t(ppmY));
    out.U32(colorsUsed), out.U32(1u << (bits % 32));
    if (size == 64) aOut.resize(aOut.size() + 24, 0);
  }
  for (const TRGB& c : palette) {
    out.U8(c.b), out.U8(c.g), out.U8(c.r);
    if (!core) out.U8(0);
  }
  const size_t pixelStart = aOut.size();

  aJob.Progress.per1 = 100.0 / h;
  std::vector<uint8_t> row(size_t(stride), 0);
  std::vector<uint8_t> nibbles;
  // Bytes that fill a row up to a multiple of 4, meaningful for whole-byte depths: 3 pixels of 24
  // bits leave 12 - 9 = 3.
  const size_t pad = size_t(stride) - size_t(w) * size_t(bits / 8);
  static const uint8_t kZeros[4] = {0, 0, 0, 0};
  for (int i = 0; i < h; ++i) {
    const int y = h - 1 - i;  // bottom row first
    if ((bits == 24 || (bits == 8 && !rle)) && pad < 4) {
      // Rows as they are: straight from the buffer, one copy.
      const uint8_t* s = bits == 24 ? src->ScanLine(y) : idx->ScanLine(y);
      aOut.insert(aOut.end(), s, s + size_t(w) * size_t(bits / 8));
      aOut.insert(aOut.end(), kZeros, kZeros + pad);
      if (!aJob.Progress.Step(i + 1)) return;
      continue;
    }
    // The 1- and 4-bit cases set bits with |=, so the previous row has to be cleared first.
    std::fill(row.begin(), row.end(), 0);
    if (bits == 1) {
      if (idx) {
        const uint8_t* s = idx->ScanLine(y);
        for (int x = 0; x < w; ++x)
          if (s[x]) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      } else {
        std::memcpy(row.data(), src->ScanLine(y), size_t(w + 7) / 8);
      }
    } else if (bits == 4 || bits == 8) {
      const uint8_t* s = idx->ScanLine(y);
      if (rle) {
        if (bits == 4) {
          // Works on a copy because the source row is const. Keeping the low four bits holds to
          // EncodeRLERow's rule that RLE4 values stay below 16.
          nibbles.assign(s, s + w);
          for (uint8_t& v : nibbles) v &= 15;
          s = nibbles.data();
        }
        EncodeRLERow(s, w, bits == 4, out);
      } else if (bits == 8) {
        std::memcpy(row.data(), s, size_t(w));
      } else {
        for (int x = 0; x < w; ++x)
          row[size_t(x >> 1)] |= uint8_t((s[x] & 15) << ((x & 1) ? 0 : 4));
      }
    } else if (bits == 24) {
      std::memcpy(row.data(), src->ScanLine(y), size_t(w) * 3);
    } else {
      const uint8_t* s = src->ScanLine(y);
      const TRaster* a = aIn.AlphaChannelOrNull();
      const uint8_t* as = (writeAlpha && a) ? a->ScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        row[size_t(4 * x)] = s[3 * x];
        row[size_t(4 * x + 1)] = s[3 * x + 1];
        row[size_t(4 * x + 2)] = s[3 * x + 2];
        // Without an alpha channel, or when transparency is not asked for, the fourth byte is 255.
        // Read then finds the channel fully opaque and drops it.
        row[size_t(4 * x + 3)] = as ? as[x] : 255;
      }
    }
    // EncodeRLERow has already appended its own output, so only plain rows are added here.
    if (!rle) aOut.insert(aOut.end(), row.begin(), row.end());
    if (!aJob.Progress.Step(i + 1)) return;  // cancelled: the caller writes nothing
  }
  if (rle) out.U8(0), out.U8(1);
  // The header now that the sizes are known.
  out.Put32(2, uint32_t(aOut.size()));
  // The pixel offset, for example 14 + 40 + 1024 = 1078 for 8 bits with the 40-byte header.
  out.Put32(10, uint32_t(pixelStart));
  if (core) {
    // The bit count sits at offset 10 of the short header and at 14 of the longer ones; both were
    // written as 0 above.
    out.Put16(info + 10, uint32_t(bits));
  } else {
    out.Put16(info + 14, uint32_t(bits));
    out.Put32(info + 20, uint32_t(aOut.size() - pixelStart));
  }
}

}  // namespace

extern const TCodec kBMPCodec = {Sniff, Read, Write};
