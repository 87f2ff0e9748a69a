// PCX reader and writer: 1-bit, 2/4-bit packed or in EGA planes, 8-bit
// palette or grey, 24-bit in three planes; RLE or uncompressed.
#include <algorithm>
#include <cstring>
#include <string>

#include "io/codec.h"
#include "proc/quantize.h"

namespace {

// Decodes PCX bytes into a raster and encodes a raster back, offered to the rest of the program as
// one codec record of three functions. Reading parses the header, rejects bad layouts and
// impossible sizes before allocating, unpacks the whole pixel stream into one buffer, and only
// then turns each row's planes into raster pixels. Writing picks depth and plane count from the
// pixel format and file version, reduces colours where that version needs it, then emits header,
// rows plane by plane, and a trailing palette for 8-bit single-plane images. The job object
// carries parameters, progress and errors; no state is kept between calls.
constexpr size_t kHeaderSize = 128;
constexpr size_t kPaletteTail = 769;  // 0x0C and 256 RGB triples

// Low byte first, whatever the byte order of the machine: 0x40 0x01 gives 0x0140, or 320.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Stores the low 16 bits only, so callers have to keep values within 0 to 65535.
void Put16(uint8_t* p, unsigned aValue) {
  p[0] = uint8_t(aValue);
  p[1] = uint8_t(aValue >> 8);
}

// The default 16-colour EGA palette, for files that carry none.
constexpr uint8_t kEgaPalette[48] = {0,   0,  0,  0,   0,  170, 0,   170, 0,  0,   170, 170,
                                     170, 0,  0,  170, 0,  170, 170, 85,  0,  170, 170, 170,
                                     85,  85, 85, 85,  85, 255, 85,  255, 85, 85,  255, 255,
                                     255, 85, 85, 255, 85, 255, 255, 255, 85, 255, 255, 255};

// The 16-bit fields are widened to int so that Width and Height can go to zero or below for a
// reversed window, which Read then rejects.
struct THeader {
  int Version, Encoding, Bits, XMin, YMin, XMax, YMax, HDpi, VDpi, Planes, BytesPerLine,
      PaletteInfo;
  // Both corners are inclusive: XMin 0 and XMax 319 make 320 pixels.
  int Width() const { return XMax - XMin + 1; }
  int Height() const { return YMax - YMin + 1; }
};

// Reads up to byte 69 without checking a length, so callers must first make sure the whole header
// is there. The initialisers are positional and must stay in the order of THeader's fields.
THeader ParseHeader(const uint8_t* p) {
  return THeader{p[1],          p[2],         p[3],          Get16(p + 4),
                 Get16(p + 6),  Get16(p + 8), Get16(p + 10), Get16(p + 12),
                 Get16(p + 14), p[65],        Get16(p + 66), Get16(p + 68)};
}

// Below 8 bits this allows at most 4 bits per pixel in total, so an index never exceeds 15 and the
// 48-byte palette field always suffices. Four planes of 8 bits are colour plus alpha.
bool SupportedLayout(int aBits, int aPlanes) {
  return (aBits == 1 && aPlanes >= 1 && aPlanes <= 4) || (aBits == 2 && aPlanes == 1) ||
         (aBits == 4 && aPlanes == 1) ||
         (aBits == 8 && (aPlanes == 1 || aPlanes == 3 || aPlanes == 4));
}

// Stricter than Read, which reports each fault with its own message and does not check the
// version.
bool Sniff(TBytes aData) {
  if (aData.size() <= kHeaderSize) return false;
  const uint8_t* p = aData.data();
  const THeader h = ParseHeader(p);
  if (p[0] != 0x0A || (h.Version > 5 || h.Version == 1) || h.Encoding > 1) return false;
  if (!SupportedLayout(h.Bits, h.Planes)) return false;
  if (h.XMax < h.XMin || h.YMax < h.YMin) return false;
  // Compares in bits, which avoids rounding: 10 pixels of 1 bit need 10 bits, so 2 bytes per line
  // pass and 1 fails. Both sides are 64-bit.
  return h.BytesPerLine > 0 && int64_t(h.BytesPerLine) * 8 >= int64_t(h.Width()) * h.Bits;
}

// Decodes the pixel stream (RLE or raw) into aOut, stopping at its size.
// False when the data ends first.
bool Unpack(const uint8_t* aData, size_t aSize, bool aRle, std::vector<uint8_t>& aOut) {
  if (!aRle) {
    if (aSize < aOut.size()) return false;
    std::memcpy(aOut.data(), aData, aOut.size());
    return true;
  }
  size_t in = 0, out = 0;
  const size_t total = aOut.size();
  while (out < total) {
    if (in >= aSize) return false;
    const uint8_t b = aData[in++];
    // Two set top bits mark a run whose length is in the low six bits: 0xC5 0x07 gives five bytes
    // of 7. Any smaller byte stands for itself. A count of zero uses up its two bytes and writes
    // nothing; the loop still ends because the input advances.
    if ((b & 0xC0) == 0xC0) {
      if (in >= aSize) return false;
      const uint8_t v = aData[in++];
      const size_t n = std::min<size_t>(b & 0x3F, total - out);  // a run never passes the image
      std::memset(aOut.data() + out, v, n);
      out += n;
    } else {
      aOut[out++] = b;
    }
  }
  return true;
}

void Read(TBytes aData, TRaster& aOut, TCodecJob& aJob) {
  if (aData.size() < kHeaderSize) {
    aJob.Abort("file too short for a PCX header");
    return;
  }
  const uint8_t* data = aData.data();
  const size_t size = aData.size();
  const THeader h = ParseHeader(data);
  if (data[0] != 0x0A) {
    aJob.Abort("not a PCX file");
    return;
  }
  if (h.Encoding > 1) {
    aJob.Abort("unknown PCX encoding " + std::to_string(h.Encoding));
    return;
  }
  if (!SupportedLayout(h.Bits, h.Planes)) {
    aJob.Abort("unsupported PCX layout: " + std::to_string(h.Bits) + " bits x " +
               std::to_string(h.Planes) + " planes");
    return;
  }
  const int width = h.Width(), height = h.Height();
  if (width <= 0 || height <= 0) {
    aJob.Abort("invalid image size " + std::to_string(width) + "x" + std::to_string(height));
    return;
  }
  // Rounds up to whole bytes: 5 pixels of 4 bits are 20 bits, so 3 bytes. The row loops below rely
  // on this minimum to stay inside each plane line.
  const int64_t minLine = (int64_t(width) * h.Bits + 7) / 8;
  if (h.BytesPerLine < minLine) {
    aJob.Abort("bytes per line " + std::to_string(h.BytesPerLine) + " too small for width " +
               std::to_string(width));
    return;
  }

  // Where the pixel data ends: before the 256-colour palette of 8-bit files.
  size_t dataEnd = size;
  const bool indexed8 = h.Bits == 8 && h.Planes == 1;
  bool hasTailPalette = false;
  // The size test also keeps dataEnd at or after the end of the header, so the subtraction for
  // avail cannot wrap around.
  if (indexed8 && size >= kHeaderSize + kPaletteTail && data[size - kPaletteTail] == 0x0C) {
    hasTailPalette = true;
    dataEnd = size - kPaletteTail;
  }
  // Without a palette, or with the identity grey ramp, 8-bit data is grey.
  bool greyRamp = hasTailPalette;
  // Stops at the first entry that differs from its own index; with no tail palette the loop does
  // not run at all.
  for (int i = 0; i < 256 && greyRamp; ++i) {
    const uint8_t* p = data + size - 768 + 3 * i;
    greyRamp = p[0] == i && p[1] == i && p[2] == i;
  }
  const bool grey = indexed8 && (!hasTailPalette || greyRamp);
  const bool mono = h.Bits == 1 && h.Planes == 1;
  const bool rgb = h.Bits == 8 && h.Planes >= 3;
  // The layouts left over, 2 or 4 bits packed and 1 bit in several planes, also become pf8p, with
  // one index per byte.
  const TPixelFormat format = mono ? pf1g : rgb ? pf24RGB : grey ? pf8g : pf8p;
  if (!CheckHeader(width, height, format, aJob)) return;

  // One row of the image is the lines of all its planes, one after another.
  const size_t lineBytes = size_t(h.BytesPerLine) * h.Planes;
  // Refuse sizes the data cannot hold before allocating (an RLE pair gives
  // at most 63 bytes).
  const uint64_t need = uint64_t(lineBytes) * height;
  const uint64_t avail = dataEnd - kHeaderSize;
  // For RLE this is an upper bound, not an exact test: 100 bytes hold 50 pairs, and 50 * 63 + 63
  // allows 3213 bytes. A stream that passes can still run out, which Unpack finds later.
  if (h.Encoding == 0 ? need > avail : need > avail / 2 * 63 + 63) {
    aJob.Abort("truncated image data");
    return;
  }

  TIOParams& par = aJob.Params;
  par.Width = par.OriginalWidth = width;
  par.Height = par.OriginalHeight = height;
  par.DpiX = h.HDpi;
  par.DpiY = h.VDpi;
  par.BitsPerSample = h.Bits;
  par.SamplesPerPixel = h.Planes;
  par.ImageCount = 1;
  par.PCX_Version = h.Version;
  par.PCX_Compression = h.Encoding ? ioPCX_RLE : ioPCX_UNCOMPRESSED;

  std::vector<TRGB> palette;
  if (format == pf8p) {
    if (indexed8) {
      const uint8_t* p = data + size - 768;
      // The file stores red, green, blue while TRGB is initialised blue first, hence the reversed
      // offsets.
      for (int i = 0; i < 256; ++i) palette.push_back(TRGB{p[3 * i + 2], p[3 * i + 1], p[3 * i]});
    } else {
      // 1 bit in 3 planes gives 8 colours, 4 bits in one plane gives 16.
      const int colours = 1 << (h.Bits * h.Planes);
      // Files with an empty palette field (version 3 has none) get the EGA colours.
      const bool empty = std::all_of(data + 16, data + 16 + 48, [](uint8_t v) { return v == 0; });
      const uint8_t* p = empty ? kEgaPalette : data + 16;
      for (int i = 0; i < colours; ++i)
        palette.push_back(TRGB{p[3 * i + 2], p[3 * i + 1], p[3 * i]});
    }
    par.ColorMap = palette;
    par.ColorMapCount = int(palette.size());
  } else {
    par.ColorMap.clear();
    par.ColorMapCount = 0;
  }

  if (!aOut.Allocate(width, height, format)) {
    aJob.Abort("not enough memory for " + std::to_string(width) + "x" + std::to_string(height));
    return;
  }
  if (format == pf8p) {
    // Done after ColorMap was copied, so the parameters keep the file's own colour count while the
    // raster gets a full table.
    palette.resize(256);  // indices past the palette read as black
    aOut.SetPalette(palette.data(), 256);
  }
  TRaster* alpha = h.Bits == 8 && h.Planes == 4 ? aOut.AlphaChannel() : nullptr;

  // Decode everything first: runs may cross scan lines.
  std::vector<uint8_t> pixels(lineBytes * height);
  // The buffer starts as zeros, so rows the stream did not reach are converted as zeros; the
  // failure is reported only after the loop.
  const bool complete = Unpack(data + kHeaderSize, dataEnd - kHeaderSize, h.Encoding == 1, pixels);

  aJob.Progress.per1 = 100.0 / height;
  const int bpl = h.BytesPerLine;
  for (int y = 0; y < height; ++y) {
    const uint8_t* line = pixels.data() + size_t(y) * lineBytes;
    uint8_t* out = aOut.ScanLine(y);
    if (mono) {
      std::memcpy(out, line, (width + 7) / 8);
      // Clears the padding bits after the last pixel. For width 10, 0xFF00 >> 2 leaves 0xC0 in the
      // low byte, which keeps the two used bits of byte 1.
      if (width & 7) out[width / 8] &= uint8_t(0xFF00 >> (width & 7));
    } else if (rgb) {
      // The planes come as red, green, blue, each bpl bytes long, and are interleaved into blue,
      // green, red pixels.
      for (int x = 0; x < width; ++x) {
        out[3 * x + 2] = line[x];
        out[3 * x + 1] = line[bpl + x];
        out[3 * x] = line[2 * bpl + x];
      }
      if (alpha) std::memcpy(alpha->ScanLine(y), line + 3 * bpl, width);
    } else if (h.Bits == 8) {
      std::memcpy(out, line, width);
    } else if (h.Planes == 1) {  // 2 or 4 bits packed, most significant first
      // With 2 bits, pixel 5 is in byte 1 and is shifted down by (4 - 1 - 1) * 2 = 4 bits, then
      // masked with 3.
      const int perByte = 8 / h.Bits, mask = (1 << h.Bits) - 1;
      for (int x = 0; x < width; ++x)
        out[x] = (line[x / perByte] >> ((perByte - 1 - x % perByte) * h.Bits)) & mask;
    } else {  // 1 bit in each plane, plane 0 the lowest bit
      for (int x = 0; x < width; ++x) {
        int v = 0;
        // A pixel set in planes 0 and 2 only gets index 1 + 4 = 5.
        for (int p = 0; p < h.Planes; ++p) v |= ((line[p * bpl + x / 8] >> (7 - x % 8)) & 1) << p;
        out[x] = uint8_t(v);
      }
    }
    if (!aJob.Progress.Step(y + 1)) {
      aJob.Abort("cancelled");
      return;
    }
  }
  if (!complete) {
    aJob.Abort("truncated image data");
    return;
  }
  FinishDecodedImage(aOut, aJob);
}

// ---- writer ---------------------------------------------------------------

// Appends one plane line, RLE-encoded when asked. Runs stay within the line;
// bytes of 0xC0 and above always go in a run so they are not read as counts.
void PutLine(const uint8_t* aLine, int aBytes, bool aRle, std::vector<uint8_t>& aOut) {
  if (!aRle) {
    aOut.insert(aOut.end(), aLine, aLine + aBytes);
    return;
  }
  int x = 0;
  // The count has six bits, so 100 equal bytes become a run of 63 and one of 37. A lone 0xC5 is
  // written as 0xC1 0xC5, a lone 0x05 as itself.
  while (x < aBytes) {
    const uint8_t v = aLine[x];
    int run = 1;
    while (x + run < aBytes && run < 63 && aLine[x + run] == v) ++run;
    if (run > 1 || v >= 0xC0) aOut.push_back(uint8_t(0xC0 | run));
    aOut.push_back(v);
    x += run;
  }
}

void Write(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  const TIOParams& par = aJob.Params;
  if (!CheckWritable(aIn, 65535, "PCX", aJob)) return;
  const int width = aIn.Width(), height = aIn.Height();
  // Values outside 0 to 5, and 1, which Sniff does not accept, fall back to version 5.
  const int version =
      par.PCX_Version >= 0 && par.PCX_Version <= 5 && par.PCX_Version != 1 ? par.PCX_Version : 5;
  const bool rle = par.PCX_Compression == ioPCX_RLE;
  const TPixelFormat f = aIn.PixelFormat();

  // 1-bit stays 1-bit. Version 5 holds 8-bit palette (and grey) and 24-bit
  // images; the older versions only 16 colours in four EGA planes.
  int bits, planes;
  TRaster converted;
  const TRaster* src = &aIn;
  std::vector<TRGB> palette;
  bool greyPalette = false;
  if (f == pf1g) {
    bits = 1, planes = 1;
  } else if (version < 5) {
    bits = 1, planes = 4;
    TRaster rgb;
    const TRaster* colour = &aIn;
    // Palette and 24-bit rasters go to the colour reduction as they are; other formats are brought
    // to 24 bits first.
    if (f != pf8p && f != pf24RGB) {
      if (!ConvertRaster(aIn, rgb, pf24RGB)) {
        aJob.Abort("not enough memory to convert to 24 bits");
        return;
      }
      colour = &rgb;
    }
    // Version 3 files have no palette field: readers use the EGA colours.
    if (version == 3)
      for (int i = 0; i < 16; ++i)
        palette.push_back(TRGB{kEgaPalette[3 * i + 2], kEgaPalette[3 * i + 1], kEgaPalette[3 * i]});
    else
      palette = QuantizePalette(*colour, 16);
    if (palette.empty() || !MapToPalette(*colour, palette, converted)) {
      aJob.Abort("cannot reduce the image to 16 colours");
      return;
    }
    src = &converted;
  } else if (f == pf8p) {
    bits = 8, planes = 1;
    palette.assign(aIn.PaletteBuffer(), aIn.PaletteBuffer() + aIn.PaletteLength());
  } else if (f == pf8g) {
    bits = 8, planes = 1;
    greyPalette = true;
    for (int i = 0; i < 256; ++i) palette.push_back(TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
  } else {
    bits = 8, planes = 3;
    if (f != pf24RGB) {
      if (!ConvertRaster(aIn, converted, pf24RGB)) {
        aJob.Abort("not enough memory to convert to 24 bits");
        return;
      }
      src = &converted;
    }
  }
  // The header loop reads exactly 16 entries, and the tail palette must have exactly 256 because
  // Read looks for its marker 769 bytes before the end of the file.
  palette.resize(bits == 8 && planes == 1 ? 256 : 16);

  // Rounds up to whole 16-bit words: 5 pixels take 2 bytes at 1 bit and 6 bytes at 8 bits.
  const int bpl = int(((int64_t(width) * bits + 15) / 16) * 2);  // even, as readers expect
  uint8_t header[kHeaderSize] = {};
  header[0] = 0x0A;
  header[1] = uint8_t(version);
  header[2] = rle ? 1 : 0;
  header[3] = uint8_t(bits);
  // XMin and YMin stay zero from the initialiser, so the inclusive maximum is the size minus one.
  Put16(header + 8, unsigned(width - 1));
  Put16(header + 10, unsigned(height - 1));
  Put16(header + 12, unsigned(std::clamp(par.DpiX, 0, 65535)));
  Put16(header + 14, unsigned(std::clamp(par.DpiY, 0, 65535)));
  if (bits == 1 && planes == 1) {
    header[19] = header[20] = header[21] = 255;  // black, white
  } else if (planes == 4) {
    for (int i = 0; i < 16; ++i) {
      header[16 + 3 * i] = palette[i].r;
      header[17 + 3 * i] = palette[i].g;
      header[18 + 3 * i] = palette[i].b;
    }
  }
  header[65] = uint8_t(planes);
  Put16(header + 66, unsigned(bpl));
  // Read does not go by this field: it recognises grey from the ramp in the tail palette.
  Put16(header + 68, greyPalette ? 2 : 1);
  aOut.assign(header, header + kHeaderSize);

  std::vector<uint8_t> line(static_cast<size_t>(bpl), 0);
  aJob.Progress.per1 = 100.0 / height;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src->ScanLine(y);
    for (int p = 0; p < planes; ++p) {
      // The EGA branch only sets bits, so what the previous plane left must be cleared; this also
      // zeroes the padding at the end of the line.
      std::fill(line.begin(), line.end(), 0);
      if (bits == 1 && planes == 1) {
        std::memcpy(line.data(), s, (width + 7) / 8);
      } else if (planes == 4) {
        // Plane p collects bit p of every index, the reverse of the loop in Read. Index 5 at x = 9
        // sets 0x40 in byte 1 of planes 0 and 2.
        for (int x = 0; x < width; ++x)
          if (s[x] >> p & 1) line[x / 8] |= uint8_t(0x80 >> (x % 8));
      } else if (planes == 3) {
        // Pixels are blue, green, red in memory, so plane 0 takes offset 2 and red is written
        // first.
        for (int x = 0; x < width; ++x) line[x] = s[3 * x + 2 - p];
      } else {
        std::memcpy(line.data(), s, width);
      }
      PutLine(line.data(), bpl, rle, aOut);
    }
    if (!aJob.Progress.Step(y + 1)) {
      aJob.Abort("cancelled");
      return;
    }
  }
  // Has to come after the last row, since the palette is found by its distance from the end of the
  // file.
  if (bits == 8 && planes == 1) {
    aOut.push_back(0x0C);
    for (const TRGB& c : palette) {
      aOut.push_back(c.r);
      aOut.push_back(c.g);
      aOut.push_back(c.b);
    }
  }
}

}  // namespace

extern const TCodec kPCXCodec = {Sniff, Read, Write};
