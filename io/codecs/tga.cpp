// Truevision TGA reader and writer: colour-mapped, true-colour and grey
// images, 8/15/16/24/32 bits, RLE or raw, every origin, TGA 2.0 extension area.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "io/codec.h"

namespace {

// The three sizes are byte counts fixed by the format. The footer is two 4-byte offsets plus the
// signature, 8 + 18 = 26.
constexpr size_t kHeaderSize = 18;
constexpr size_t kFooterSize = 26;
constexpr size_t kExtensionSize = 495;
// sizeof counts the terminating zero, so comparing or writing sizeof kSignature bytes covers all
// 18 bytes of the field.
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // followed by '\0'

// Built from single bytes, so the result depends on neither host byte order nor alignment: 0x34
// 0x12 gives 0x1234.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put16(std::vector<uint8_t>& aOut, unsigned aValue) {
  aOut.push_back(uint8_t(aValue));
  aOut.push_back(uint8_t(aValue >> 8));
}
void Put32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  Put16(aOut, aValue & 0xFFFF);
  Put16(aOut, aValue >> 16);
}

// Fields are widened to int so that sums such as MapFirst + MapLength, at most 131070, cannot wrap
// at 16 bits.
struct THeader {
  int IdLength, ColorMapType, ImageType;
  int MapFirst, MapLength, MapEntryBits;
  int XOrigin, YOrigin, Width, Height, PixelBits, Descriptor;
  // Bit 3 marks RLE, so masking it off maps types 9, 10 and 11 to 1, 2 and 3.
  int BaseType() const { return ImageType & 7; }  // 1 mapped, 2 true colour, 3 grey
  bool Rle() const { return ImageType & 8; }
};

// The caller must have checked that 18 bytes are present. The values are positional and have to
// follow the declaration order of THeader.
THeader ParseHeader(const uint8_t* p) {
  return THeader{p[0],         p[1],          p[2],          Get16(p + 3),  Get16(p + 5), p[7],
                 Get16(p + 8), Get16(p + 10), Get16(p + 12), Get16(p + 14), p[16],        p[17]};
}

bool ValidMapBits(int aBits) { return aBits == 15 || aBits == 16 || aBits == 24 || aBits == 32; }

// Header fields a real file can carry; the sniffer and the reader share it.
bool PlausibleHeader(const THeader& h) {
  if (h.ImageType != 1 && h.ImageType != 2 && h.ImageType != 3 && h.ImageType != 9 &&
      h.ImageType != 10 && h.ImageType != 11)
    return false;
  // A map is allowed on true-colour and grey images too; Read then steps over it.
  if (h.ColorMapType > 1) return false;
  if (h.BaseType() == 1) {
    if (h.ColorMapType != 1 || h.PixelBits != 8) return false;
  } else if (h.BaseType() == 2) {
    if (h.PixelBits != 15 && h.PixelBits != 16 && h.PixelBits != 24 && h.PixelBits != 32)
      return false;
  } else if (h.PixelBits != 8 && h.PixelBits != 16) {
    return false;
  }
  // Checked even when the image does not use its map, because Read needs the entry size to find
  // where the pixels start.
  if (h.ColorMapType == 1 && !ValidMapBits(h.MapEntryBits)) return false;
  if (h.Descriptor & 0xC0) return false;  // interleaving was never used
  return true;
}

// 5-bit channel to 8 bits, so that 31 becomes 255.
uint8_t Expand5(unsigned v) { return uint8_t(v << 3 | v >> 2); }

// Decodes one colour-map or true-colour entry of aBits into blue, green, red, alpha.
void DecodeColor(const uint8_t* p, int aBits, uint8_t* aBGRA) {
  switch (aBits) {
    case 15:
    case 16: {
      // From the top the bits are one attribute bit, then five each of red, green and blue. 0x7C00
      // decodes to red 255, green 0, blue 0, attribute 0. Whether the attribute counts as alpha is
      // for Read to decide.
      const unsigned v = Get16(p);
      aBGRA[0] = Expand5(v & 31);
      aBGRA[1] = Expand5(v >> 5 & 31);
      aBGRA[2] = Expand5(v >> 10 & 31);
      aBGRA[3] = (v & 0x8000) ? 255 : 0;
      break;
    }
    case 24:
      // There is no attribute byte here, so the entry is opaque.
      aBGRA[0] = p[0], aBGRA[1] = p[1], aBGRA[2] = p[2], aBGRA[3] = 255;
      break;
    default:  // 32
      aBGRA[0] = p[0], aBGRA[1] = p[1], aBGRA[2] = p[2], aBGRA[3] = p[3];
      break;
  }
}

// Takes text from a fixed-width field that may lack a terminator: it stops at a zero byte or after
// aMax bytes, then drops trailing blanks. An all-blank field gives an empty string.
std::string FieldText(const uint8_t* p, size_t aMax) {
  size_t n = 0;
  while (n < aMax && p[n]) ++n;
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The format has no signature at its start, so the header must be judged by its consistency. The
// tests are stricter than Read's: a file with leftover map fields but no map is refused here, yet
// Read would accept it.
bool Sniff(TBytes aData) {
  if (aData.size() < kHeaderSize) return false;
  const THeader h = ParseHeader(aData.data());
  if (!PlausibleHeader(h) || h.Width == 0 || h.Height == 0) return false;
  if ((h.Descriptor & 15) > 8) return false;
  if (h.ColorMapType == 0 && (h.MapFirst || h.MapLength || h.MapEntryBits)) return false;
  // Header, image ID and colour map must fit in the file with at least one
  // byte of pixel data.
  const uint64_t mapBytes = uint64_t(h.MapLength) * ((h.MapEntryBits + 7) / 8);
  return kHeaderSize + h.IdLength + mapBytes < aData.size();
}

// The TGA 2.0 extension area, if the file has one with a valid footer.
const uint8_t* FindExtension(TBytes aData) {
  // This also keeps the subtractions of kFooterSize below from wrapping on short input.
  if (aData.size() < kHeaderSize + kFooterSize) return nullptr;
  const uint8_t* foot = aData.data() + aData.size() - kFooterSize;
  if (std::memcmp(foot + 8, kSignature, sizeof kSignature) != 0) return nullptr;
  const uint32_t off = Get32(foot);
  // The area must lie between the header and the footer. An offset of 0, meaning no extension,
  // fails the first test. The sum is done in 64 bits so that an offset near the 32-bit limit
  // cannot wrap round and pass.
  if (off < kHeaderSize || uint64_t(off) + kExtensionSize > aData.size() - kFooterSize)
    return nullptr;
  const uint8_t* ext = aData.data() + off;
  // A larger declared size is accepted, as only the first 495 bytes are read.
  if (Get16(ext) < kExtensionSize) return nullptr;
  return ext;
}

// Needs the 495 bytes that FindExtension has checked; the last one read is e[494]. The offsets
// must match the order in which WriteExtension appends its fields. An unset date or ratio leaves
// the parameter as it was.
void ReadExtension(const uint8_t* e, TIOParams& aParams, int& aAttributesType) {
  aParams.TGA_Author = FieldText(e + 2, 41);
  aParams.TGA_Descriptor = FieldText(e + 43, 324);
  const int month = Get16(e + 367), day = Get16(e + 369), year = Get16(e + 371);
  const int hour = Get16(e + 373), minute = Get16(e + 375), second = Get16(e + 377);
  if (year && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
      second < 60) {
    // The longest result, with a five-digit year, is 20 characters plus the terminator.
    // WriteExtension parses this same layout.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                  second);
    aParams.TGA_Date = buf;
  }
  const uint32_t key = Get32(e + 470);  // A:R:G:B
  aParams.TGA_Background = key & 0xFFFFFF;
  const int aspNum = Get16(e + 474), aspDen = Get16(e + 476);
  // A zero in either half means the value is not given, and the test also prevents a division by
  // zero. A stored 2200/1000 for gamma becomes 2.2.
  if (aspNum && aspDen) aParams.TGA_AspectRatio = double(aspNum) / aspDen;
  const int gamNum = Get16(e + 478), gamDen = Get16(e + 480);
  if (gamNum && gamDen) aParams.TGA_Gamma = double(gamNum) / gamDen;
  aAttributesType = e[494];
}

// Walks the file with pos through image ID, colour map and pixels, and looks up the extension area
// before the pixels because it affects alpha. The parameters are filled in along the way, so after
// an abort they may be partly set.
void Read(TBytes aData, TRaster& aOut, TCodecJob& aJob) {
  if (aData.size() < kHeaderSize) {
    aJob.Abort("file too short for a TGA header");
    return;
  }
  const uint8_t* data = aData.data();
  const size_t size = aData.size();
  const THeader h = ParseHeader(data);
  if (!PlausibleHeader(h)) {
    aJob.Abort("unsupported TGA image type " + std::to_string(h.ImageType) + " with " +
               std::to_string(h.PixelBits) + " bits per pixel");
    return;
  }
  size_t pos = kHeaderSize;
  if (pos + h.IdLength > size) {
    aJob.Abort("truncated image ID");
    return;
  }
  TIOParams& par = aJob.Params;
  par.TGA_ImageName = FieldText(data + pos, h.IdLength);
  pos += h.IdLength;

  // The colour map: entries MapFirst .. MapFirst + MapLength - 1 of the
  // palette. Indices it does not cover read as black.
  std::vector<TRGB> palette;
  std::vector<uint8_t> paletteAlpha;
  bool mapHasAlpha = false;
  if (h.ColorMapType == 1) {
    // Rounds up to whole bytes, so 15-bit entries take 2.
    const int entryBytes = (h.MapEntryBits + 7) / 8;
    const size_t mapBytes = size_t(h.MapLength) * entryBytes;
    if (pos + mapBytes > size) {
      aJob.Abort("truncated colour map");
      return;
    }
    // Only colour-mapped images decode the map; for others pos just moves past it.
    if (h.BaseType() == 1) {
      if (h.MapLength == 0) {
        aJob.Abort("colour-mapped image without a colour map");
        return;
      }
      // All 256 slots exist whatever the map covers, so any 8-bit pixel is a valid index.
      // Uncovered slots are opaque.
      palette.assign(256, TRGB{});
      paletteAlpha.assign(256, 255);
      for (int i = 0; i < h.MapLength; ++i) {
        const int index = h.MapFirst + i;
        // Entries past 255 cannot be reached by 8-bit pixels. With MapFirst 250 and MapLength 10,
        // the first six are stored and four dropped, while pos still advances over all ten.
        if (index > 255) break;
        uint8_t c[4];
        DecodeColor(data + pos + size_t(i) * entryBytes, h.MapEntryBits, c);
        palette[index] = TRGB{c[0], c[1], c[2]};
        paletteAlpha[index] = c[3];
      }
      // Only 32-bit entries carry usable alpha; the single bit of a 16-bit entry is not taken as
      // such.
      mapHasAlpha = h.MapEntryBits == 32;
    }
    pos += mapBytes;
  }

  const int alphaBits = h.Descriptor & 15;
  // -1 stands for no extension area. It passes the "not 0 and not 1" tests, so 32-bit pixels keep
  // their alpha, but fails ">= 3", so the 16-bit attribute bit is ignored.
  int attributesType = -1;
  if (const uint8_t* ext = FindExtension(aData)) ReadExtension(ext, par, attributesType);
  // The extension area types the attribute bits: 0 none, 1 and 2 undefined,
  // 3 alpha, 4 premultiplied alpha. 32-bit pixels take them as alpha
  // unless it says "none" or "ignore"; the single attribute bit of 16-bit
  // pixels only when it says alpha.
  const int type = h.BaseType();
  bool hasAlpha = false;
  if (type == 2 && h.PixelBits == 32)
    hasAlpha = alphaBits > 0 && attributesType != 0 && attributesType != 1;
  else if (type == 2 && h.PixelBits == 16)
    hasAlpha = alphaBits > 0 && attributesType >= 3;
  else if (type == 3)
    hasAlpha = h.PixelBits == 16;
  else if (type == 1)
    hasAlpha = mapHasAlpha && alphaBits > 0 && attributesType != 0 && attributesType != 1;

  const int width = h.Width, height = h.Height;
  const TPixelFormat format = type == 1 ? pf8p : type == 3 ? pf8g : pf24RGB;
  if (!CheckHeader(width, height, format, aJob)) return;
  const int pixelBytes = (h.PixelBits + 7) / 8;
  const uint64_t pixels = uint64_t(width) * height;
  // Refuse sizes the data cannot hold before allocating: raw data needs
  // every byte, an RLE packet of 1 + pixelBytes bytes gives at most 128 pixels.
  const uint64_t avail = size - pos;
  // The extra 128 makes up for the rounding of the division. For 100x100 RLE pixels of 3 bytes,
  // 300 bytes allow 75 * 128 + 128 = 9728 pixels and are refused, while 400 bytes allow 12928 and
  // pass.
  if (!h.Rle() ? pixels * pixelBytes > avail : pixels > avail / (1 + pixelBytes) * 128 + 128) {
    aJob.Abort("truncated image data");
    return;
  }

  par.Width = par.OriginalWidth = width;
  par.Height = par.OriginalHeight = height;
  par.DpiX = par.DpiY = 0;
  par.TGA_XPos = h.XOrigin;
  par.TGA_YPos = h.YOrigin;
  par.TGA_Compressed = h.Rle();
  par.TGA_GrayLevel = type == 3;
  par.ImageCount = 1;
  par.BitsPerSample = type == 2 && pixelBytes == 2 ? 5 : 8;
  par.SamplesPerPixel = type == 2 ? (hasAlpha ? 4 : 3) : (hasAlpha ? 2 : 1);
  if (type == 1) {
    par.ColorMap = palette;
    // Counted from index 0, including the gap before MapFirst: a map of 16 entries starting at 16
    // gives 32, the first 16 black. The raster itself still gets the full 256 entries.
    par.ColorMapCount = std::min(256, h.MapFirst + h.MapLength);
    par.ColorMap.resize(par.ColorMapCount);
  } else {
    par.ColorMap.clear();
    par.ColorMapCount = 0;
  }

  if (!aOut.Allocate(width, height, format)) {
    aJob.Abort("not enough memory for " + std::to_string(width) + "x" + std::to_string(height));
    return;
  }
  if (type == 1) aOut.SetPalette(palette.data(), 256);
  TRaster* alpha = hasAlpha ? aOut.AlphaChannel() : nullptr;

  // Bit 5 set means the first stored row is the top one, bit 4 that the first stored pixel is the
  // rightmost. Both clear is the bottom-left origin.
  const bool topDown = h.Descriptor & 0x20;
  const bool rightToLeft = h.Descriptor & 0x10;
  aJob.Progress.per1 = 100.0 / height;

  // Pixels arrive in file order; RLE packets may run across rows.
  std::vector<uint8_t> row(size_t(width) * pixelBytes);
  // At most one counter is above zero. They live outside the row loop because a packet may
  // continue: at width 100, a run of 128 leaves 28 pixels for the next row, and runPixel must last
  // as long.
  int runLeft = 0, rawLeft = 0;
  uint8_t runPixel[4] = {0, 0, 0, 0};
  for (int fileRow = 0; fileRow < height; ++fileRow) {
    if (!h.Rle()) {
      std::memcpy(row.data(), data + pos, row.size());  // size checked above
      pos += row.size();
    } else {
      for (int x = 0; x < width; ++x) {
        uint8_t* dst = row.data() + size_t(x) * pixelBytes;
        if (runLeft == 0 && rawLeft == 0) {
          if (pos >= size) {
            aJob.Abort("truncated RLE data at row " + std::to_string(fileRow));
            return;
          }
          const uint8_t packet = data[pos++];
          // The low seven bits hold the count less one and the top bit selects a run: 0x83 repeats
          // one pixel four times, 0x03 is followed by four separate pixels.
          const int count = (packet & 0x7F) + 1;
          if (packet & 0x80) {
            if (pos + pixelBytes > size) {
              aJob.Abort("truncated RLE data at row " + std::to_string(fileRow));
              return;
            }
            std::memcpy(runPixel, data + pos, pixelBytes);
            pos += pixelBytes;
            runLeft = count;
          } else {
            rawLeft = count;
          }
        }
        if (runLeft > 0) {
          std::memcpy(dst, runPixel, pixelBytes);
          --runLeft;
        } else {
          // Raw packets are checked pixel by pixel, since the earlier size test is only an upper
          // bound for RLE data.
          if (pos + pixelBytes > size) {
            aJob.Abort("truncated RLE data at row " + std::to_string(fileRow));
            return;
          }
          std::memcpy(dst, data + pos, pixelBytes);
          pos += pixelBytes;
          --rawLeft;
        }
      }
    }
    const int y = topDown ? fileRow : height - 1 - fileRow;
    uint8_t* out = aOut.ScanLine(y);
    uint8_t* a = alpha ? alpha->ScanLine(y) : nullptr;
    for (int i = 0; i < width; ++i) {
      const int x = rightToLeft ? width - 1 - i : i;
      const uint8_t* src = row.data() + size_t(i) * pixelBytes;
      if (type == 1) {
        out[x] = src[0];
        if (a) a[x] = paletteAlpha[src[0]];
      } else if (type == 3) {
        out[x] = src[0];
        if (a) a[x] = src[1];
      } else {
        uint8_t c[4];
        DecodeColor(src, h.PixelBits, c);
        out[3 * x] = c[0], out[3 * x + 1] = c[1], out[3 * x + 2] = c[2];
        if (a) a[x] = c[3];
      }
    }
    // A false result means the user cancelled. The raster is then only partly filled, and
    // FinishDecodedImage is skipped.
    if (!aJob.Progress.Step(fileRow + 1)) {
      aJob.Abort("cancelled");
      return;
    }
  }
  FinishDecodedImage(aOut, aJob);
}

// ---- writer ---------------------------------------------------------------

// Appends one row of pixels (aBytes each) as RLE packets that stay inside the row.
void EncodeRleRow(const uint8_t* aRow, int aWidth, int aBytes, std::vector<uint8_t>& aOut) {
  // Each pass emits one packet. The one-byte pixels A A A B C become 0x82 A, a run of three, then
  // 0x01 B C, two raw pixels.
  int x = 0;
  auto same = [&](int i, int j) {
    return std::memcmp(aRow + i * aBytes, aRow + j * aBytes, aBytes) == 0;
  };
  while (x < aWidth) {
    int run = 1;
    while (x + run < aWidth && run < 128 && same(x, x + run)) ++run;
    if (run >= 2) {
      // run is at most 128, so run - 1 fits in the seven count bits.
      aOut.push_back(uint8_t(0x80 | (run - 1)));
      aOut.insert(aOut.end(), aRow + x * aBytes, aRow + (x + 1) * aBytes);
      x += run;
      continue;
    }
    // Raw packet up to the next pair of equal pixels.
    int n = 1;
    while (x + n < aWidth && n < 128 && !(x + n + 1 < aWidth && same(x + n, x + n + 1))) ++n;
    // n - 1 is at most 127, which leaves the top bit clear and marks the packet as raw. The scan
    // stopped before a pair of equal pixels so that the next pass can encode it as a run.
    aOut.push_back(uint8_t(n - 1));
    aOut.insert(aOut.end(), aRow + x * aBytes, aRow + (x + n) * aBytes);
    x += n;
  }
}

// Appends exactly aField bytes, cutting the text so that at least one zero follows it: a 41-byte
// field holds up to 40 characters.
void PutText(std::vector<uint8_t>& aOut, const std::string& aText, size_t aField) {
  const size_t n = std::min(aText.size(), aField - 1);
  aOut.insert(aOut.end(), aText.begin(), aText.begin() + n);
  aOut.insert(aOut.end(), aField - n, 0);
}

// A fraction num/den (16 bits each) for aValue, in thousandths when they fit.
void PutRatio(std::vector<uint8_t>& aOut, double aValue) {
  unsigned num = 0, den = 0;
  // 2.2 is written as 2200/1000, while 100 is too large for thousandths and becomes 100/1.
  // Anything outside both ranges stays 0/0, which ReadExtension skips.
  if (aValue > 0 && aValue * 1000 <= 65535) {
    num = unsigned(std::nearbyint(aValue * 1000));
    den = 1000;
  } else if (aValue > 0 && aValue <= 65535) {
    num = unsigned(std::nearbyint(aValue));
    den = 1;
  }
  Put16(aOut, num);
  Put16(aOut, den);
}

// The fields must add up to kExtensionSize bytes and keep this order, because ReadExtension finds
// them by fixed offset.
void WriteExtension(const TIOParams& aPar, bool aAlpha, std::vector<uint8_t>& aOut) {
  Put16(aOut, kExtensionSize);
  PutText(aOut, aPar.TGA_Author, 41);
  PutText(aOut, aPar.TGA_Descriptor, 324);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Three numbers are enough, so a date without a time is stored with time zero. Text that does
  // not parse, or any part out of range, zeroes all six fields, and ReadExtension then reports no
  // date.
  if (std::sscanf(aPar.TGA_Date.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                  &second) < 3 ||
      year < 0 || year > 65535 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    year = month = day = hour = minute = second = 0;
  for (int v : {month, day, year, hour, minute, second}) Put16(aOut, unsigned(v));
  // These 91 zero bytes span offsets 379 to 469, putting the background colour at 470.
  aOut.insert(aOut.end(), 41 + 6 + 41 + 3, 0);  // job name, job time, software id and version
  Put32(aOut, aPar.TGA_Background & 0xFFFFFF);
  PutRatio(aOut, aPar.TGA_AspectRatio);
  PutRatio(aOut, aPar.TGA_Gamma);
  Put32(aOut, 0), Put32(aOut, 0), Put32(aOut, 0);  // colour correction, stamp, scan lines
  // The type Read uses to decide on alpha: 3 for real alpha, 0 for none. It lands at offset 494.
  aOut.push_back(aAlpha ? 3 : 0);
}

void Write(const TRaster& aIn, std::vector<uint8_t>& aOut, TCodecJob& aJob) {
  const TIOParams& par = aJob.Params;
  // Width and height are 16-bit header fields, hence the limit.
  if (!CheckWritable(aIn, 65535, "TGA", aJob)) return;
  const TRaster* alpha = aIn.AlphaChannelOrNull();
  // Full may be stale after the pixels were painted: look at the values.
  bool hasAlpha = false;
  for (int y = 0; alpha && y < alpha->Height() && !hasAlpha; ++y)
    for (int x = 0; x < alpha->Width(); ++x)
      if (alpha->ScanLine(y)[x] != 255) {
        hasAlpha = true;
        break;
      }

  // Grey when asked or when the bitmap is grey; colour-mapped for palette
  // bitmaps without alpha; true colour otherwise.
  TRaster converted;
  // Points at the input or at its converted copy; the row loop reads pixels only through src, and
  // its layout must match imageType.
  const TRaster* src = &aIn;
  int imageType, pixelBits;
  const TPixelFormat f = aIn.PixelFormat();
  if (par.TGA_GrayLevel || f == pf8g || f == pf16g || f == pf32f) {
    imageType = 3;
    pixelBits = hasAlpha ? 16 : 8;
    if (f != pf8g) {
      if (!ConvertRaster(aIn, converted, pf8g)) {
        aJob.Abort("not enough memory to convert to grey");
        return;
      }
      src = &converted;
    }
  } else if ((f == pf8p || f == pf1g) && !hasAlpha) {
    imageType = 1;
    pixelBits = 8;
  } else {
    imageType = 2;
    pixelBits = hasAlpha ? 32 : 24;
    if (f != pf24RGB) {
      if (!ConvertRaster(aIn, converted, pf24RGB)) {
        aJob.Abort("not enough memory to convert to 24 bits");
        return;
      }
      src = &converted;
    }
  }
  const int width = aIn.Width(), height = aIn.Height();
  const bool rle = par.TGA_Compressed;

  std::vector<TRGB> palette;
  if (imageType == 1) {
    if (f == pf1g)
      palette = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    else
      palette.assign(aIn.PaletteBuffer(), aIn.PaletteBuffer() + aIn.PaletteLength());
    // Read refuses a colour-mapped image with an empty map, so at least one black entry is
    // written.
    if (palette.empty()) palette.push_back(TRGB{});
  }

  aOut.clear();
  // The header stores the length in one byte, so longer names are cut to 255.
  const std::string id = par.TGA_ImageName.substr(0, 255);
  aOut.push_back(uint8_t(id.size()));
  aOut.push_back(imageType == 1 ? 1 : 0);
  aOut.push_back(uint8_t(imageType | (rle ? 8 : 0)));
  Put16(aOut, 0);
  Put16(aOut, imageType == 1 ? unsigned(palette.size()) : 0);
  aOut.push_back(imageType == 1 ? 24 : 0);
  Put16(aOut, unsigned(std::clamp(par.TGA_XPos, 0, 65535)));
  Put16(aOut, unsigned(std::clamp(par.TGA_YPos, 0, 65535)));
  Put16(aOut, unsigned(width));
  Put16(aOut, unsigned(height));
  aOut.push_back(uint8_t(pixelBits));
  // The low four bits give the number of alpha bits, which Read needs above zero for 32-bit
  // pixels. The origin bits stay clear, so rows must be written from the bottom up, as the loop
  // below does.
  aOut.push_back(uint8_t(hasAlpha ? 8 : 0));  // bottom-left origin
  aOut.insert(aOut.end(), id.begin(), id.end());
  for (const TRGB& c : palette) {
    aOut.push_back(c.b);
    aOut.push_back(c.g);
    aOut.push_back(c.r);
  }

  const int pixelBytes = pixelBits / 8;
  std::vector<uint8_t> row(size_t(width) * pixelBytes);
  aJob.Progress.per1 = 100.0 / height;
  for (int i = 0; i < height; ++i) {
    const int y = height - 1 - i;
    const uint8_t* s = src->ScanLine(y);
    const uint8_t* a = hasAlpha ? alpha->ScanLine(y) : nullptr;
    if (imageType == 1 && f == pf1g) {
      // Expands packed bits, leftmost pixel in the highest bit, to indices 0 and 1 of the
      // two-entry palette. Pixel 10 is bit 5 of byte 1.
      for (int x = 0; x < width; ++x) row[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    } else if (pixelBits == 16) {
      for (int x = 0; x < width; ++x) row[2 * x] = s[x], row[2 * x + 1] = a[x];
    } else if (pixelBits == 32) {
      for (int x = 0; x < width; ++x) {
        row[4 * x] = s[3 * x], row[4 * x + 1] = s[3 * x + 1], row[4 * x + 2] = s[3 * x + 2];
        row[4 * x + 3] = a[x];
      }
    } else {
      // Left for 8-bit and 24-bit pixels, whose scan lines already have the file's layout. Only
      // width * pixelBytes bytes are taken, so any padding stays behind.
      std::memcpy(row.data(), s, row.size());
    }
    if (rle)
      EncodeRleRow(row.data(), width, pixelBytes, aOut);
    else
      aOut.insert(aOut.end(), row.begin(), row.end());
    if (!aJob.Progress.Step(i + 1)) {
      aJob.Abort("cancelled");
      return;
    }
  }

  // Taken before WriteExtension appends anything, so it is the offset from the start of the file
  // that FindExtension looks up.
  const uint32_t extOffset = uint32_t(aOut.size());
  WriteExtension(par, hasAlpha, aOut);
  Put32(aOut, extOffset);
  // No developer area. The two offsets and the signature with its zero byte form the 26-byte
  // footer, which has to end the file.
  Put32(aOut, 0);
  aOut.insert(aOut.end(), kSignature, kSignature + sizeof kSignature);
}

}  // namespace

// extern is needed because a const object at namespace scope would otherwise be visible only in
// this source file.
extern const TCodec kTGACodec = {Sniff, Read, Write};
