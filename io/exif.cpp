// EXIF blocks. The orientation reader walks IFD0 of the TIFF structure with
// every offset checked against the block; it follows no links, so neither
// loops nor deep nesting can hold it.
#include "io/exif.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

namespace {

constexpr char kExifHeader[] = "Exif\0";  // 6 bytes with the second 0
constexpr uint16_t kOrientationTag = 0x0112;

// Offset in aTiff of the orientation's SHORT value and the block's byte
// order; SIZE_MAX when the block has no well-formed orientation entry.
size_t FindOrientation(const uint8_t* aTiff, size_t aSize, bool& aLittle) {
  const size_t kNone = SIZE_MAX;
  // Eight bytes are the byte order mark, the number 42 and the offset of IFD0; with fewer there is
  // nothing to read, and u16(2) and u32(4) below would run past the end.
  if (!aTiff || aSize < 8) return kNone;
  const uint8_t* t = aTiff;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return kNone;
  // Set only once the mark is recognised, so callers may use aLittle only when the result is not
  // SIZE_MAX.
  aLittle = le;
  auto u16 = [&](size_t o) -> uint32_t {
    return le ? uint32_t(t[o] | t[o + 1] << 8) : uint32_t(t[o] << 8 | t[o + 1]);
  };
  auto u32 = [&](size_t o) -> uint32_t {
    return le ? (u16(o) | u16(o + 2) << 16) : (u16(o) << 16 | u16(o + 2));
  };
  if (u16(2) != 42) return kNone;
  // Held in 64 bits so that the sums below cannot wrap: an offset of 0xFFFFFFFF plus 2 stays
  // larger than aSize and is rejected.
  const uint64_t ifd0 = u32(4);
  if (ifd0 < 8 || ifd0 + 2 > aSize) return kNone;
  const uint32_t count = u16(size_t(ifd0));
  if (ifd0 + 2 + uint64_t(count) * 12 > aSize) return kNone;  // a table cut short
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd0 + 2 + uint64_t(i) * 12;
    if (e + 12 > aSize) return kNone;
    // The first entry with the tag decides. If it is malformed the search ends there and does not
    // go on to a later duplicate.
    if (u16(size_t(e)) != kOrientationTag) continue;
    // SHORT (type 3), one value, held in the entry itself.
    if (u16(size_t(e + 2)) != 3 || u32(size_t(e + 4)) != 1) return kNone;
    // An entry is tag (2 bytes), type (2), count (4) and value (4), so the value begins at byte 8.
    // A single SHORT fills the first two of its four bytes in either byte order.
    return size_t(e + 8);
  }
  return kNone;
}

bool HasExifHeader(const std::vector<uint8_t>& aApp1) {
  return aApp1.size() >= 6 && std::memcmp(aApp1.data(), kExifHeader, 6) == 0;
}

}  // namespace

int ReadExifOrientation(const uint8_t* aTiff, size_t aSize) {
  // Only a start value: FindOrientation overwrites it on every path that returns an offset.
  bool le = true;
  const size_t at = FindOrientation(aTiff, aSize, le);
  if (at == SIZE_MAX) return 0;
  const int v = le ? aTiff[at] | aTiff[at + 1] << 8 : aTiff[at] << 8 | aTiff[at + 1];
  // A stored number outside 1..8 reads the same as no tag at all.
  return v >= 1 && v <= 8 ? v : 0;
}

int ReadJpegExifOrientation(const std::vector<uint8_t>& aApp1) {
  if (!HasExifHeader(aApp1)) return 0;
  return ReadExifOrientation(aApp1.data() + 6, aApp1.size() - 6);
}

bool WriteJpegExifOrientation(std::vector<uint8_t>& aApp1, int aValue) {
  if (!HasExifHeader(aApp1)) return false;
  bool le = true;
  // The offset counts from the TIFF structure, not from the block, so the 6 prefix bytes are added
  // again below.
  const size_t at = FindOrientation(aApp1.data() + 6, aApp1.size() - 6, le);
  if (at == SIZE_MAX) return false;
  uint8_t* v = aApp1.data() + 6 + at;
  // The low byte goes first in a little-endian block and second in a big-endian one. Only these
  // two bytes change, so every offset in the block stays valid.
  v[le ? 0 : 1] = uint8_t(aValue);
  v[le ? 1 : 0] = uint8_t(aValue >> 8);
  return true;
}

bool ApplyOrientation(TRaster& aImg, int aOrientation) {
  if (aOrientation < 2 || aOrientation > 8) return true;
  // Orientations 5 to 8 include a quarter turn or a transposition, so width and height change
  // places.
  const bool swap = aOrientation >= 5;
  const int w = aImg.Width(), h = aImg.Height();
  const int nw = swap ? h : w, nh = swap ? w : h;
  // Builds the turned copy by asking, for each target pixel, which stored pixel belongs there. It
  // also serves the alpha channel and takes w and h from the main picture, so the alpha must have
  // the same size.
  auto transformOne = [&](const TRaster& aSrc, TRaster& aDst) -> bool {
    if (!aDst.Allocate(nw, nh, aSrc.PixelFormat())) return false;
    if (aSrc.PaletteLength()) aDst.SetPalette(aSrc.PaletteBuffer(), aSrc.PaletteLength());
    const int bits = aSrc.BitCount();
    const int bytes = bits / 8;
    for (int y = 0; y < nh; ++y) {
      uint8_t* d = aDst.ScanLine(y);
      // One-bit rows are cleared first because the loop below only ever sets bits; a zero source
      // pixel writes nothing.
      if (bits == 1) std::memset(d, 0, aDst.Rowlen());
      for (int x = 0; x < nw; ++x) {
        // (sx, sy) is the stored pixel shown at (x, y).
        int sx, sy;
        switch (aOrientation) {
          case 2:
            sx = w - 1 - x, sy = y;
            break;
          case 3:
            sx = w - 1 - x, sy = h - 1 - y;
            break;
          case 4:
            sx = x, sy = h - 1 - y;
            break;
          case 5:
            sx = y, sy = x;
            break;
          case 6:
            // A clockwise quarter turn: with w = 4 and h = 3 the result is 3 by 4, and its pixel
            // (0, 0) comes from stored (0, 2), the bottom left corner.
            sx = y, sy = h - 1 - x;
            break;
          case 7:
            sx = w - 1 - y, sy = h - 1 - x;
            break;
          default:
            // A counter-clockwise quarter turn: with w = 4, target (0, 0) comes from stored (3,
            // 0), the top right corner. As the default case it also ensures sx and sy are always
            // set.
            sx = w - 1 - y, sy = x;
            break;  // 8
        }
        const uint8_t* s = aSrc.ScanLine(sy);
        if (bits == 1) {
          // The leftmost pixel is the highest bit of a byte. For sx = 10 the source byte is 1 and
          // the shift is 5.
          if (s[sx >> 3] >> (7 - (sx & 7)) & 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
          std::memcpy(d + size_t(x) * bytes, s + size_t(sx) * bytes, bytes);
        }
      }
    }
    return true;
  };
  // The picture and its alpha are both finished in new rasters before aImg is replaced, so running
  // out of memory half way leaves aImg as it was.
  TRaster out;
  if (!transformOne(aImg, out)) return false;
  if (const TRaster* a = aImg.AlphaChannelOrNull()) {
    TRaster alpha;
    if (!transformOne(*a, alpha)) return false;
    out.SetAlphaChannel(alpha);
  }
  aImg = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------
// The TIFF structure of a block: every read is checked against the block,
// every directory is found from a fixed place (the header, or a pointer
// entry of IFD0 or of the EXIF directory), so no walk can loop or nest.

namespace {

// A bounds-checked reader over a TIFF structure it does not own. It holds a bare pointer, so it
// must not be read after the vector behind it has reallocated.
struct TTiffView {
  const uint8_t* T = nullptr;
  uint64_t N = 0;
  bool Le = true;
  uint32_t U16(uint64_t aAt) const {
    // A read past the end gives 0 instead of failing. Callers use this: a missing link to the next
    // directory reads as 0, which means there is none.
    if (aAt + 2 > N) return 0;
    return Le ? uint32_t(T[aAt] | T[aAt + 1] << 8) : uint32_t(T[aAt] << 8 | T[aAt + 1]);
  }
  uint32_t U32(uint64_t aAt) const {
    if (aAt + 4 > N) return 0;
    return Le ? U16(aAt) | U16(aAt + 2) << 16 : U16(aAt) << 16 | U16(aAt + 2);
  }
};

bool OpenTiffView(const uint8_t* aTiff, size_t aSize, TTiffView& aView) {
  if (!aTiff || aSize < 8) return false;
  if (aTiff[0] == 'I' && aTiff[1] == 'I')
    aView.Le = true;
  else if (aTiff[0] == 'M' && aTiff[1] == 'M')
    aView.Le = false;
  else
    return false;
  // The pointer and the size must be set before U16 is called below, as U16 checks against N.
  aView.T = aTiff;
  aView.N = aSize;
  // The number is read in the byte order just found, so a mark that disagrees with the rest of the
  // header fails here.
  return aView.U16(2) == 42;
}

// Bytes of one value of a TIFF field type; 0 for a type this code does not
// know (a BigTIFF type, or garbage).
size_t TypeSize(uint32_t aType) {
  switch (aType) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

// The unit swapped when the byte order changes: a rational is two LONGs.
size_t SwapUnit(uint32_t aType) { return aType == 5 || aType == 10 ? 4 : TypeSize(aType); }

// The entry count of the directory at aAt when its table lies inside the
// block (the link to the next directory is not asked for).
bool DirTable(const TTiffView& aV, uint64_t aAt, uint32_t& aCount) {
  // Offsets below 8 would lie in the header. This also turns away 0, so the "none" of SubDir can
  // be passed straight on as a directory and simply finds nothing.
  if (aAt < 8 || aAt + 2 > aV.N) return false;
  // aCount is set before the table's length is checked, so it means something only when the result
  // is true.
  aCount = aV.U16(aAt);
  return aAt + 2 + uint64_t(aCount) * 12 <= aV.N;
}

// Where the value of the entry at aEntry lies and how long it is; false
// when it does not lie inside the block or its type is unknown.
bool EntryValue(const TTiffView& aV, uint64_t aEntry, uint64_t& aAt, uint64_t& aSize) {
  const size_t unit = TypeSize(aV.U16(aEntry + 2));
  if (!unit) return false;
  // Computed in 64 bits: 8 bytes times the largest 32-bit count does not overflow. A count of 0
  // gives an empty value, which counts as valid.
  aSize = uint64_t(unit) * aV.U32(aEntry + 4);
  // Values of up to 4 bytes sit in the entry itself, longer ones at the offset stored there. Two
  // SHORTs (4 bytes) are inline; three (6 bytes) are elsewhere.
  aAt = aSize <= 4 ? aEntry + 8 : aV.U32(aEntry + 8);
  return aAt + aSize <= aV.N;
}

// The offset held by a pointer entry aTag of the directory at aDir; 0 when
// there is none.
uint64_t SubDir(const TTiffView& aV, uint64_t aDir, uint16_t aTag) {
  uint32_t count = 0;
  if (!DirTable(aV, aDir, count)) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = aDir + 2 + uint64_t(i) * 12;
    if (aV.U16(e) != aTag) continue;
    const uint32_t type = aV.U16(e + 2);
    // The offset is returned unchecked; DirTable checks it when the directory is used. Only the
    // first entry with the tag counts, and one of the wrong type or count is treated as none.
    if ((type == 4 || type == 13) && aV.U32(e + 4) == 1) return aV.U32(e + 8);
    return 0;
  }
  return 0;
}

constexpr uint16_t kExifIfdTag = 0x8769, kGpsIfdTag = 0x8825, kInteropIfdTag = 0xA005;
constexpr uint16_t kXResolution = 0x011A, kYResolution = 0x011B, kResolutionUnit = 0x0128;

// The byte ranges a directory uses: its table (with the link when
// aWithLink) and its out-of-line values.
void DirRanges(const TTiffView& aV, uint64_t aDir, bool aWithLink,
               std::vector<std::pair<uint64_t, uint64_t>>& aRanges) {
  uint32_t count = 0;
  if (!DirTable(aV, aDir, count)) return;
  const uint64_t end = aDir + 2 + uint64_t(count) * 12;
  // The link is cut off at the end of the block, since DirTable accepts a table with no room for
  // one.
  aRanges.emplace_back(aDir, std::min<uint64_t>(aV.N, end + (aWithLink ? 4 : 0)));
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = 0, size = 0;
    const uint64_t e = aDir + 2 + uint64_t(i) * 12;
    // Inline values are already covered by the table's own range. Ranges are half open: the second
    // number is one past the last byte.
    if (EntryValue(aV, e, at, size) && size > 4) aRanges.emplace_back(at, at + size);
  }
}

void Put16(std::vector<uint8_t>& aOut, uint32_t aValue, bool aLe) {
  aOut.push_back(uint8_t(aLe ? aValue : aValue >> 8));
  aOut.push_back(uint8_t(aLe ? aValue >> 8 : aValue));
}

void Put32(std::vector<uint8_t>& aOut, uint32_t aValue, bool aLe) {
  // The 16-bit half that comes first in the file goes out first, and Put16 then orders the bytes
  // inside each half.
  Put16(aOut, aLe ? aValue & 0xFFFF : aValue >> 16, aLe);
  Put16(aOut, aLe ? aValue >> 16 : aValue & 0xFFFF, aLe);
}

void Set32(uint8_t* aAt, uint32_t aValue, bool aLe) {
  // Overwrites four bytes that must already exist. 0x01020304 becomes 04 03 02 01 in little-endian
  // and 01 02 03 04 in big-endian.
  for (int i = 0; i < 4; ++i) aAt[aLe ? i : 3 - i] = uint8_t(aValue >> (8 * i));
}

// Reads the directory at aDir into aOut, leaving out the pointer entries
// aSkip (their offsets are the caller's to follow).
// aBudget bounds the bytes copied over all the directories of a block: a
// well-formed one uses each of its bytes once, while forged entries could
// all point at the same large value.
void ReadDir(const TTiffView& aV, uint64_t aDir, std::vector<TExifEntry>& aOut,
             std::initializer_list<uint16_t> aSkip, std::span<const uint16_t> aOnly,
             uint64_t& aBudget) {
  uint32_t count = 0;
  if (!DirTable(aV, aDir, count)) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = aDir + 2 + uint64_t(i) * 12;
    const uint16_t tag = uint16_t(aV.U16(e));
    if (std::find(aSkip.begin(), aSkip.end(), tag) != aSkip.end()) continue;
    if (!aOnly.empty() && std::find(aOnly.begin(), aOnly.end(), tag) == aOnly.end()) continue;
    uint64_t at = 0, size = 0;
    // A value too large for what is left of the budget is passed over, but the walk goes on, so
    // smaller ones after it can still be taken.
    if (!EntryValue(aV, e, at, size) || size > aBudget) continue;
    aBudget -= size;
    TExifEntry entry;
    entry.Tag = tag;
    entry.Type = uint16_t(aV.U16(e + 2));
    entry.Count = aV.U32(e + 4);
    // Copies the exact length, without the padding of an inline value, and in the source's byte
    // order; AppendDir swaps it later when needed.
    entry.Value.assign(aV.T + at, aV.T + at + size);
    aOut.push_back(std::move(entry));
  }
}

// Appends one directory (table, no next directory, then the values) to
// aOut with the entries in the byte order aLe; returns its offset.
uint32_t AppendDir(std::vector<uint8_t>& aOut, std::vector<TExifEntry> aEntries, bool aFromLe,
                   bool aLe, const std::vector<std::pair<uint16_t, uint32_t>>& aPointers) {
  // aEntries is a copy, so the swapping and sorting here leave the caller's tree alone. Each unit
  // is reversed by itself: a rational of 8 bytes is reversed as two halves of 4, which keeps
  // numerator before denominator. The test for unit > 1 also keeps an unknown type, whose unit is
  // 0, out of a loop that would never advance.
  for (TExifEntry& e : aEntries) {
    const size_t unit = SwapUnit(e.Type);
    if (aFromLe != aLe && unit > 1)
      for (size_t i = 0; i + unit <= e.Value.size(); i += unit)
        std::reverse(e.Value.begin() + std::ptrdiff_t(i),
                     e.Value.begin() + std::ptrdiff_t(i + unit));
  }
  // The pointers are added after the swap because their bytes are written in the target order
  // already; added earlier, they would be reversed.
  for (const auto& [tag, offset] : aPointers) {
    TExifEntry e{tag, 4, 1, {}};
    Put32(e.Value, offset, aLe);
    aEntries.push_back(std::move(e));
  }
  // TIFF wants the entries of a directory in rising tag order. The stable sort keeps entries with
  // equal tags in the order they came.
  std::stable_sort(aEntries.begin(), aEntries.end(),
                   [](const TExifEntry& a, const TExifEntry& b) { return a.Tag < b.Tag; });
  // TIFF directories begin on an even offset.
  if (aOut.size() & 1) aOut.push_back(0);
  const size_t dir = aOut.size();
  // Where the first out-of-line value will land: behind the count, the table and the 4-byte link.
  // A directory at 8 with 2 entries gives 8 + 2 + 24 + 4 = 38.
  uint64_t values = dir + 2 + aEntries.size() * 12 + 4;
  Put16(aOut, uint32_t(aEntries.size()), aLe);
  for (const TExifEntry& e : aEntries) {
    Put16(aOut, e.Tag, aLe);
    Put16(aOut, e.Type, aLe);
    Put32(aOut, e.Count, aLe);
    if (e.Value.size() <= 4) {
      // Short values stand at the start of the four bytes and are filled up with zeros, in both
      // byte orders.
      for (size_t i = 0; i < 4; ++i) aOut.push_back(i < e.Value.size() ? e.Value[i] : 0);
    } else {
      Put32(aOut, uint32_t(values), aLe);
      // Rounded up to even, so a value of 5 bytes moves the next one on by 6. The loop that writes
      // the values must use the same order and the same padding, or the offsets already written
      // would point at the wrong bytes.
      values += e.Value.size() + (e.Value.size() & 1);
    }
  }
  Put32(aOut, 0, aLe);
  for (const TExifEntry& e : aEntries) {
    if (e.Value.size() <= 4) continue;
    aOut.insert(aOut.end(), e.Value.begin(), e.Value.end());
    if (e.Value.size() & 1) aOut.push_back(0);
  }
  return uint32_t(dir);
}

TExifEntry Rational(uint16_t aTag, uint32_t aNum, bool aLe) {
  TExifEntry e{aTag, 5, 1, {}};
  // The value bytes are made in aLe, which must therefore be the byte order of the tree the entry
  // is put in.
  Put32(e.Value, aNum, aLe);
  Put32(e.Value, 1, aLe);
  return e;
}

}  // namespace

size_t ExifTiffStart(const std::vector<uint8_t>& aExif) {
  const size_t start = HasExifHeader(aExif) ? 6 : 0;
  // Asks only for room for the 8-byte header; whether it really is a TIFF header is left to
  // OpenTiffView.
  return aExif.size() >= start + 8 ? start : SIZE_MAX;
}

bool ReadExifResolution(const uint8_t* aTiff, size_t aSize, int& aDpiX, int& aDpiY) {
  TTiffView v;
  if (!OpenTiffView(aTiff, aSize, v)) return false;
  const uint64_t ifd0 = v.U32(4);
  uint32_t count = 0;
  if (!DirTable(v, ifd0, count)) return false;
  double res[2] = {0, 0};
  uint32_t unit = 2;  // inches when the entry is missing
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd0 + 2 + uint64_t(i) * 12;
    const uint32_t tag = v.U16(e), type = v.U16(e + 2);
    uint64_t at = 0, size = 0;
    if (!EntryValue(v, e, at, size) || size == 0) continue;
    if ((tag == kXResolution || tag == kYResolution) && type == 5) {
      const uint32_t num = v.U32(at), den = v.U32(at + 4);
      // A zero denominator leaves the axis at 0, which is later filled from the other axis.
      if (den != 0) res[tag == kYResolution] = double(num) / den;
    } else if (tag == kResolutionUnit && type == 3) {
      unit = v.U16(at);
    }
  }
  if (unit != 2 && unit != 3) return false;
  // With only one axis given, the other takes its value. With neither, both stay 0 and the range
  // check below refuses them.
  if (res[0] <= 0) res[0] = res[1];
  if (res[1] <= 0) res[1] = res[0];
  const double factor = unit == 3 ? 2.54 : 1.0;
  // 118 dots per centimetre times 2.54 is 299.72, which rounds to 300 dots per inch.
  const double x = std::nearbyint(res[0] * factor), y = std::nearbyint(res[1] * factor);
  // The upper limit is the one WriteResolution accepts, so what it writes can be read back; it
  // also keeps the conversion to int in range.
  if (!(x >= 1 && x <= 1e6 && y >= 1 && y <= 1e6)) return false;
  aDpiX = int(x);
  aDpiY = int(y);
  return true;
}

namespace {

// Declared here because WriteExifResolution, its only caller, comes before the definition.
bool WriteResolution(std::vector<uint8_t>& aExif, int aDpiX, int aDpiY, size_t aMaxSize);

}  // namespace

bool WriteExifResolution(std::vector<uint8_t>& aExif, int aDpiX, int aDpiY, size_t aMaxSize) {
  // Written into a copy and read back: in a damaged block the entries may
  // overlap or repeat, and then the block stays as it was.
  std::vector<uint8_t> b = aExif;
  if (!WriteResolution(b, aDpiX, aDpiY, aMaxSize)) return false;
  const size_t at = ExifTiffStart(b);
  int x = 0, y = 0;
  if (at == SIZE_MAX || !ReadExifResolution(b.data() + at, b.size() - at, x, y) || x != aDpiX ||
      y != aDpiY)
    return false;
  aExif = std::move(b);
  return true;
}

namespace {

bool WriteResolution(std::vector<uint8_t>& aExif, int aDpiX, int aDpiY, size_t aMaxSize) {
  if (aDpiX < 1 || aDpiY < 1 || aDpiX > 1000000 || aDpiY > 1000000) return false;
  if (aExif.empty()) {
    TExifTree tree;
    tree.Little = false;
    // Big-endian values, matching tree.Little = false above.
    tree.Ifd0.push_back(Rational(kXResolution, uint32_t(aDpiX), false));
    tree.Ifd0.push_back(Rational(kYResolution, uint32_t(aDpiY), false));
    TExifEntry unit{kResolutionUnit, 3, 1, {}};
    Put16(unit.Value, 2, false);
    tree.Ifd0.push_back(std::move(unit));
    std::vector<uint8_t> block = MakeExifBlock(tree);
    if (block.size() > aMaxSize) return false;
    aExif = std::move(block);
    return true;
  }
  const size_t base = ExifTiffStart(aExif);
  if (base == SIZE_MAX) return false;
  TTiffView v;
  if (!OpenTiffView(aExif.data() + base, aExif.size() - base, v)) return false;
  const uint64_t ifd0 = v.U32(4);
  uint32_t count = 0;
  if (!DirTable(v, ifd0, count)) return false;
  uint64_t xAt = 0, yAt = 0, unitAt = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd0 + 2 + uint64_t(i) * 12;
    const uint32_t tag = v.U16(e), type = v.U16(e + 2);
    uint64_t at = 0, size = 0;
    // The count must be 1, as the in-place path below overwrites exactly one value at each place
    // found.
    if (!EntryValue(v, e, at, size) || v.U32(e + 4) != 1) continue;
    if (tag == kXResolution && type == 5) xAt = at;
    if (tag == kYResolution && type == 5) yAt = at;
    if (tag == kResolutionUnit && type == 3) unitAt = at;
  }
  uint8_t* t = aExif.data() + base;
  // 0 means not found; offset 0 is the header and never a real value. All three entries are
  // needed, otherwise a whole new directory is written.
  if (xAt && yAt && unitAt) {
    Set32(t + xAt, uint32_t(aDpiX), v.Le);
    Set32(t + xAt + 4, 1, v.Le);
    Set32(t + yAt, uint32_t(aDpiY), v.Le);
    Set32(t + yAt + 4, 1, v.Le);
    t[unitAt + (v.Le ? 0 : 1)] = 2;
    t[unitAt + (v.Le ? 1 : 0)] = 0;
    return true;
  }
  // A new IFD0 after the block: the old entries as they are (their values
  // stay where they were) and the three resolution entries.
  std::vector<std::vector<uint8_t>> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd0 + 2 + uint64_t(i) * 12;
    const uint32_t tag = v.U16(e);
    // Old resolution entries are dropped even if well formed, so that the new directory holds each
    // of the three tags once.
    if (tag == kXResolution || tag == kYResolution || tag == kResolutionUnit) continue;
    entries.emplace_back(t + e, t + e + 12);
  }
  const uint64_t linkAt = ifd0 + 2 + uint64_t(count) * 12;
  // Reads as 0 when the block ends right after the table, which gives the new directory no
  // successor.
  const uint32_t next = v.U32(linkAt);
  std::vector<uint8_t> block(aExif.begin(), aExif.end());
  if (block.size() & 1) block.push_back(0);
  // Offsets count from the TIFF structure, so the prefix is taken off. base is 0 or 6, so an even
  // block size gives an even directory offset.
  const uint64_t dir = block.size() - base;
  // With dir = 100 and 5 entries kept, the table has 8 entries and the values start at 100 + 2 +
  // 96 + 4 = 202: X at 202, Y at 210, end at 218.
  const uint64_t values = dir + 2 + (entries.size() + 3) * 12 + 4;
  // The 16 bytes are the two rationals. The first test is on the finished block's full size, the
  // second on the offsets fitting in 32 bits.
  if (base + values + 16 > aMaxSize || values + 16 > UINT32_MAX) return false;
  auto entry = [&](uint16_t aTag, uint16_t aType, uint32_t aValue) {
    std::vector<uint8_t> e;
    Put16(e, aTag, v.Le);
    Put16(e, aType, v.Le);
    Put32(e, 1, v.Le);
    if (aType == 3) {
      // A SHORT takes the first two bytes of the value field and zeros fill the rest, whichever
      // the byte order.
      Put16(e, aValue, v.Le);
      Put16(e, 0, v.Le);
    } else {
      Put32(e, aValue, v.Le);
    }
    return e;
  };
  entries.push_back(entry(kXResolution, 5, uint32_t(values)));
  entries.push_back(entry(kYResolution, 5, uint32_t(values + 8)));
  entries.push_back(entry(kResolutionUnit, 3, 2));
  const bool le = v.Le;
  // The entries are raw bytes in the block's byte order, so the tag has to be decoded before it
  // can be compared.
  auto tagOf = [le](const std::vector<uint8_t>& e) {
    return le ? uint32_t(e[0] | e[1] << 8) : uint32_t(e[0] << 8 | e[1]);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return tagOf(a) < tagOf(b); });
  Put16(block, uint32_t(entries.size()), le);
  for (const std::vector<uint8_t>& e : entries) block.insert(block.end(), e.begin(), e.end());
  // The old link is carried over, so a thumbnail directory behind IFD0 stays reachable.
  Put32(block, next, le);
  // These four numbers must follow the link at once and in this order, as the entries already
  // point at values and values + 8.
  Put32(block, uint32_t(aDpiX), le);
  Put32(block, 1, le);
  Put32(block, uint32_t(aDpiY), le);
  Put32(block, 1, le);
  // Points the header at the new directory. The old table stays behind as unused bytes; a later
  // call finds all three entries and writes in place, so the block does not grow again.
  Set32(block.data() + base + 4, uint32_t(dir), le);
  aExif = std::move(block);
  return true;
}

}  // namespace

bool RemoveExifThumbnail(std::vector<uint8_t>& aExif) {
  const size_t base = ExifTiffStart(aExif);
  if (base == SIZE_MAX) return false;
  TTiffView v;
  if (!OpenTiffView(aExif.data() + base, aExif.size() - base, v)) return false;
  const uint64_t ifd0 = v.U32(4);
  uint32_t count0 = 0;
  if (!DirTable(v, ifd0, count0)) return false;
  const uint64_t linkAt = ifd0 + 2 + uint64_t(count0) * 12;
  if (linkAt + 4 > v.N) return false;
  const uint64_t ifd1 = v.U32(linkAt);
  if (ifd1 == 0) return false;

  // What the thumbnail uses: IFD1 and its values, and the image it points at.
  std::vector<std::pair<uint64_t, uint64_t>> thumb;
  // A damaged IFD1 adds no range here. The link is still cut below, but then there are no bytes to
  // remove.
  DirRanges(v, ifd1, true, thumb);
  uint32_t count1 = 0;
  if (DirTable(v, ifd1, count1)) {
    uint64_t offset = 0, length = 0;
    for (uint32_t i = 0; i < count1; ++i) {
      const uint64_t e = ifd1 + 2 + uint64_t(i) * 12;
      const uint32_t tag = v.U16(e), type = v.U16(e + 2);
      if (v.U32(e + 4) != 1 || (type != 3 && type != 4)) continue;
      // A SHORT is read as two bytes, because in a big-endian block reading all four would shift
      // its value up by 16 bits.
      const uint32_t value = type == 3 ? v.U16(e + 8) : v.U32(e + 8);
      if (tag == 0x0201 || tag == 0x0111) offset = value;  // JPEG or strip offset
      if (tag == 0x0202 || tag == 0x0117) length = value;  // JPEG or strip length
    }
    // Only an image that lies wholly inside the block and behind the header is counted.
    if (offset >= 8 && length > 0 && offset + length <= v.N)
      thumb.emplace_back(offset, offset + length);
  }
  // What the rest of the block uses.
  std::vector<std::pair<uint64_t, uint64_t>> kept{{0, 8}};
  DirRanges(v, ifd0, true, kept);
  // Becomes 0 when there is no EXIF directory; the calls below then add nothing, as DirTable
  // refuses 0.
  const uint64_t exif = SubDir(v, ifd0, kExifIfdTag);
  DirRanges(v, exif, false, kept);
  DirRanges(v, SubDir(v, ifd0, kGpsIfdTag), false, kept);
  DirRanges(v, SubDir(v, exif, kInteropIfdTag), false, kept);

  uint8_t* t = aExif.data() + base;
  // IFD0's range in kept includes this link, so cutting the block short cannot remove it.
  Set32(t + linkAt, 0, v.Le);
  uint64_t keptEnd = 0, thumbStart = v.N;
  for (const auto& r : kept) keptEnd = std::max(keptEnd, r.second);
  for (const auto& r : thumb) thumbStart = std::min(thumbStart, r.first);
  // If the kept data ends at 300 and the thumbnail uses 300 to 330 and 330 to 5000, the structure
  // is cut to 300 bytes. With no thumbnail range at all, thumbStart is the full size and nothing
  // is cut.
  if (keptEnd <= thumbStart) {
    aExif.resize(size_t(base + std::max<uint64_t>(thumbStart, 8)));
    return true;
  }
  // The thumbnail sits between other data: its bytes are zeroed where
  // nothing else uses them.
  for (const auto& r : thumb) {
    bool shared = false;
    // Half-open ranges overlap only if each starts before the other ends, so neighbours that
    // merely touch do not count. A range that overlaps kept data is left whole.
    for (const auto& k : kept) shared = shared || (r.first < k.second && k.first < r.second);
    // Zeroing rather than erasing keeps the offsets of everything behind it valid.
    if (!shared) std::memset(t + r.first, 0, size_t(r.second - r.first));
  }
  return true;
}

bool WriteExifPixelSize(std::vector<uint8_t>& aExif, int aWidth, int aHeight) {
  const size_t base = ExifTiffStart(aExif);
  if (base == SIZE_MAX || aWidth < 1 || aHeight < 1) return false;
  TTiffView v;
  if (!OpenTiffView(aExif.data() + base, aExif.size() - base, v)) return false;
  const uint64_t exif = SubDir(v, v.U32(4), kExifIfdTag);
  uint32_t count = 0;
  if (!DirTable(v, exif, count)) return false;
  bool found = false;
  uint8_t* t = aExif.data() + base;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = exif + 2 + uint64_t(i) * 12;
    const uint32_t tag = v.U16(e), type = v.U16(e + 2);
    if ((tag != 0xA002 && tag != 0xA003) || v.U32(e + 4) != 1) continue;
    const uint32_t value = uint32_t(tag == 0xA002 ? aWidth : aHeight);
    if (type == 4) {
      Set32(t + e + 8, value, v.Le);
    } else if (type == 3 && value <= 0xFFFF) {
      t[e + 8 + (v.Le ? 0 : 1)] = uint8_t(value);
      t[e + 8 + (v.Le ? 1 : 0)] = uint8_t(value >> 8);
    } else {
      continue;
    }
    found = true;
  }
  return found;
}

bool ReadExifTree(const uint8_t* aTiff, size_t aSize, TExifTree& aTree, uint64_t aIfd0,
                  std::span<const uint16_t> aIfd0Only) {
  TTiffView v;
  if (!OpenTiffView(aTiff, aSize, v)) return false;
  // A caller's own offset gets the same DirTable check as the one from the header.
  const uint64_t ifd0 = aIfd0 ? aIfd0 : v.U32(4);
  uint32_t count = 0;
  if (!DirTable(v, ifd0, count)) return false;
  // Cleared only after the checks, so a malformed structure leaves the caller's tree untouched.
  aTree = TExifTree();
  aTree.Little = v.Le;
  // One budget for all four directories, used up in reading order. In a block of 100 bytes, two
  // entries claiming the same 60 bytes give one copy: 40 are left and the second is skipped.
  uint64_t budget = aSize;
  const auto pointers = {kExifIfdTag, kGpsIfdTag, kInteropIfdTag};
  ReadDir(v, ifd0, aTree.Ifd0, pointers, aIfd0Only, budget);
  const uint64_t exif = SubDir(v, ifd0, kExifIfdTag);
  if (exif) ReadDir(v, exif, aTree.Exif, pointers, {}, budget);
  const uint64_t gps = SubDir(v, ifd0, kGpsIfdTag);
  if (gps) ReadDir(v, gps, aTree.Gps, pointers, {}, budget);
  // The interoperability pointer is looked for in the EXIF directory, not in IFD0.
  const uint64_t interop = exif ? SubDir(v, exif, kInteropIfdTag) : 0;
  if (interop) ReadDir(v, interop, aTree.Interop, pointers, {}, budget);
  return true;
}

TExifOffsets AppendExifTree(std::vector<uint8_t>& aOut, const TExifTree& aTree, bool aLittle,
                            bool aWithIfd0) {
  TExifOffsets o;
  uint32_t interop = 0;
  // Directories are written from the innermost out, because a pointer entry needs the offset of a
  // directory already written. aOut must already hold a header: in an empty aOut the first
  // directory would get offset 0, which here means none.
  if (!aTree.Interop.empty()) interop = AppendDir(aOut, aTree.Interop, aTree.Little, aLittle, {});
  // An EXIF directory is written even without entries of its own when it is needed to carry the
  // interoperability pointer.
  if (!aTree.Exif.empty() || interop) {
    std::vector<std::pair<uint16_t, uint32_t>> p;
    if (interop) p.emplace_back(kInteropIfdTag, interop);
    o.Exif = AppendDir(aOut, aTree.Exif, aTree.Little, aLittle, p);
  }
  if (!aTree.Gps.empty()) o.Gps = AppendDir(aOut, aTree.Gps, aTree.Little, aLittle, {});
  if (aWithIfd0) {
    std::vector<std::pair<uint16_t, uint32_t>> p;
    if (o.Exif) p.emplace_back(kExifIfdTag, o.Exif);
    if (o.Gps) p.emplace_back(kGpsIfdTag, o.Gps);
    o.Ifd0 = AppendDir(aOut, aTree.Ifd0, aTree.Little, aLittle, p);
  }
  return o;
}

std::vector<uint8_t> MakeExifBlock(const TExifTree& aTree) {
  const bool le = aTree.Little;
  std::vector<uint8_t> t{uint8_t(le ? 'I' : 'M'), uint8_t(le ? 'I' : 'M')};
  Put16(t, 42, le);
  // A placeholder: IFD0 is written last, so its offset is known only after AppendExifTree and is
  // filled in then.
  Put32(t, 0, le);
  const TExifOffsets o = AppendExifTree(t, aTree, le, true);
  Set32(t.data() + 4, o.Ifd0, le);
  // The structure is built by itself and the prefix put before it afterwards, because offsets
  // count from the byte order mark and not from the prefix.
  std::vector<uint8_t> block;
  block.reserve(6 + t.size());  // reserved first: GCC 12 warns falsely on small inserts
  for (int i = 0; i < 6; ++i) block.push_back(uint8_t(kExifHeader[i]));
  block.insert(block.end(), t.begin(), t.end());
  return block;
}

bool AttachExifToTiff(std::vector<uint8_t>& aFile, const TExifTree& aTree) {
  if (aTree.Exif.empty() && aTree.Gps.empty() && aTree.Interop.empty()) return false;
  TTiffView v;
  if (!OpenTiffView(aFile.data(), aFile.size(), v)) return false;
  const bool le = v.Le;
  const uint64_t ifd0 = v.U32(4);
  uint32_t count = 0;
  if (!DirTable(v, ifd0, count)) return false;
  const uint64_t linkAt = ifd0 + 2 + uint64_t(count) * 12;
  if (linkAt + 4 > v.N) return false;
  // Kept for the new directory, so that the further pages of a multi-page file stay linked.
  const uint32_t next = v.U32(linkAt);
  std::vector<std::vector<uint8_t>> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd0 + 2 + uint64_t(i) * 12;
    const uint32_t tag = v.U16(e);
    // Old EXIF and GPS pointers are both dropped, not merged with the tree's: the new directory
    // points only at what is appended here.
    if (tag == kExifIfdTag || tag == kGpsIfdTag) continue;
    // Copied out before anything is appended: growing aFile may move its buffer, after which v
    // must not be read.
    entries.emplace_back(aFile.begin() + std::ptrdiff_t(e), aFile.begin() + std::ptrdiff_t(e + 12));
  }
  const size_t oldSize = aFile.size();
  // The file starts with its TIFF header, so offsets from the start of aFile are already file
  // offsets. Values are converted to the file's byte order.
  const TExifOffsets o = AppendExifTree(aFile, aTree, le, false);
  auto pointer = [&](uint16_t aTag, uint32_t aOffset) {
    std::vector<uint8_t> e;
    Put16(e, aTag, le);
    Put16(e, 4, le);
    Put32(e, 1, le);
    Put32(e, aOffset, le);
    return e;
  };
  if (o.Exif) entries.push_back(pointer(kExifIfdTag, o.Exif));
  if (o.Gps) entries.push_back(pointer(kGpsIfdTag, o.Gps));
  auto tagOf = [le](const std::vector<uint8_t>& e) {
    return le ? uint32_t(e[0] | e[1] << 8) : uint32_t(e[0] << 8 | e[1]);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return tagOf(a) < tagOf(b); });
  if (aFile.size() & 1) aFile.push_back(0);
  const uint64_t dir = aFile.size();
  Put16(aFile, uint32_t(entries.size()), le);
  for (const std::vector<uint8_t>& e : entries) aFile.insert(aFile.end(), e.begin(), e.end());
  Put32(aFile, next, le);
  // Checked after writing: offsets cut to 32 bits on the way do no harm, because the file is
  // shortened to its old size and its header has not been touched yet.
  if (aFile.size() > UINT32_MAX) {
    aFile.resize(oldSize);
    return false;
  }
  // Done last, as this is the only change to existing bytes; until then the file still reads as
  // before.
  Set32(aFile.data() + 4, uint32_t(dir), le);
  return true;
}
