// Byte-level work on JPEG streams for the strip coders (see jpegstrips.h).
#include "io/jpegstrips.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDQT = 0xDB, kDRI = 0xDD, kDHT = 0xC4;
constexpr uint8_t kRST0 = 0xD0;

unsigned Get16(const uint8_t* aAt) { return unsigned(aAt[0]) << 8 | aAt[1]; }

bool IsRestart(uint8_t aCode) { return aCode >= kRST0 && aCode <= kRST0 + 7; }

// One component of the frame header: its identifier, which the scan header refers to, and its
// horizontal and vertical sampling factors, held to 1..4 by the parser.
struct TComponent {
  int Id, H, V;
};

}  // namespace

// Takes the larger of two row counts, both rounded up: enough rows to reach kJpegStripBytes, and
// enough to need no more than kJpegMaxStrips strips. A row of three eighths of kJpegStripBytes
// gives 3 by size. Zero row bytes are caught before the division, and the result is at least 1.
int JpegWriteStripMcuRows(size_t aMcuRowBytes, int aMcuRows) {
  const int bySize = aMcuRowBytes == 0 || aMcuRowBytes >= kJpegStripBytes
                         ? 1
                         : int((kJpegStripBytes + aMcuRowBytes - 1) / aMcuRowBytes);
  const int byCount = (std::max(aMcuRows, 0) + kJpegMaxStrips - 1) / kJpegMaxStrips;
  return std::max({bySize, byCount, 1});
}

// Walks the segments by their lengths and returns the offset just past the SOS header. 0 means
// failure, which no real result can equal as SOI alone takes two bytes.
size_t JpegScanStart(const uint8_t* aData, size_t aSize) {
  if (aSize < 4 || aData[0] != 0xFF || aData[1] != kSOI) return 0;
  size_t pos = 2;
  while (pos + 4 <= aSize) {
    if (aData[pos] != 0xFF) return 0;
    const uint8_t code = aData[pos + 1];
    // These markers carry no length, so the two bytes after them must not be read as one.
    if (code == kSOI || code == kEOI || IsRestart(code)) return 0;
    const size_t len = Get16(aData + pos + 2);
    if (len < 2 || pos + 2 + len > aSize) return 0;
    pos += 2 + len;
    if (code == kSOS) return pos;
  }
  return 0;
}

// Rewrites the restart codes in place, so the size stays the same, and returns how many it met so
// that a caller can carry the numbering on. With aFirst 6, three markers become RST6, RST7 and
// RST0.
int RenumberJpegRestarts(uint8_t* aData, size_t aSize, int aFirst) {
  int n = 0;
  for (size_t i = 0; i + 1 < aSize; ++i) {
    // The last byte is left out of the search, so a hit has a byte behind it to read as the code.
    const void* hit = std::memchr(aData + i, 0xFF, aSize - 1 - i);
    if (!hit) break;
    i = size_t(static_cast<const uint8_t*>(hit) - aData);
    // 0xFF 0x00 is a stuffed data byte; a restart marker takes its number.
    if (IsRestart(aData[i + 1])) aData[i + 1] = uint8_t(kRST0 + (aFirst + n++) % 8);
    if (aData[i + 1] != 0xFF) ++i;  // past the code; a fill byte may start a marker
  }
  return n;
}

// Accepts one Huffman scan holding all components of the frame, and fails on anything else, with
// aOut then partly filled. ScanStart, ScanEnd and Restarts are offsets into aData, so the strip
// functions need the same bytes again.
bool ReadJpegScanLayout(const uint8_t* aData, size_t aSize, TJpegScanLayout& aOut) {
  aOut = TJpegScanLayout{};
  if (aSize < 4 || aData[0] != 0xFF || aData[1] != kSOI) return false;
  std::vector<uint8_t>& header = aOut.Header;
  header.assign(aData, aData + 2);
  TComponent comps[4] = {};
  int nf = 0;
  size_t pos = 2;
  for (;;) {
    if (pos >= aSize || aData[pos] != 0xFF) return false;
    while (pos < aSize && aData[pos] == 0xFF) ++pos;  // fill bytes
    if (pos + 3 > aSize) return false;
    const uint8_t code = aData[pos];
    const size_t len = Get16(aData + pos + 1);
    const uint8_t* seg = aData + pos + 1;  // the length, then the body
    if (len < 2 || pos + 1 + len > aSize) return false;
    pos += 1 + len;
    // Writes the marker with a single 0xFF, so fill bytes before a segment don't reach the header.
    auto keep = [&] {
      header.push_back(0xFF);
      header.push_back(code);
      header.insert(header.end(), seg, seg + len);
    };
    if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) continue;  // APPn, COM
    if (code == kDHT) {
      // Each table: class and number, 16 counts, then the values.
      for (size_t at = 2; at < len;) {
        if (at + 17 > len) return false;
        const int cls = seg[at] >> 4, id = seg[at] & 15;
        if (cls > 1 || id > 3) return false;
        // A later table with the same class and number replaces the earlier one here; the header
        // keeps both in order, so a decoder also ends up with the last.
        TJpegScanLayout::THuffmanTable& t = cls == 0 ? aOut.DcTables[id] : aOut.AcTables[id];
        size_t n = 0;
        for (int l = 0; l < 16; ++l) n += t.Counts[l] = seg[at + 1 + size_t(l)];
        if (n > 256 || at + 17 + n > len) return false;
        t.Values.assign(seg + at + 17, seg + at + 17 + n);
        t.Defined = true;
        at += 17 + n;
      }
      keep();
    } else if (code == kDQT) {
      keep();
    } else if (code == kDRI) {
      if (len != 4) return false;
      aOut.RestartInterval = int(Get16(seg + 2));
      keep();
    } else if (code == 0xC0 || code == 0xC1) {  // baseline or extended Huffman
      if (nf != 0 || len < 8 || seg[2] != 8) return false;
      nf = seg[7];
      if (nf < 1 || nf > 4 || len != size_t(8 + 3 * nf)) return false;
      aOut.Height = int(Get16(seg + 3));
      aOut.Width = int(Get16(seg + 5));
      for (int c = 0; c < nf; ++c) {
        comps[c] = {seg[8 + 3 * c], seg[9 + 3 * c] >> 4, seg[9 + 3 * c] & 15};
        if (comps[c].H < 1 || comps[c].H > 4 || comps[c].V < 1 || comps[c].V > 4) return false;
      }
      // Must be taken before keep() appends the segment: the height follows the marker (2 bytes),
      // the length (2) and the precision (1).
      aOut.HeightAt = header.size() + 5;
      keep();
    } else if (code == kSOS) {
      if (nf == 0 || len < 3) return false;
      const int ns = seg[2];
      if (ns != nf || len != size_t(6 + 2 * ns)) return false;
      bool seen[4] = {};
      for (int s = 0; s < ns; ++s) {
        const int id = seg[3 + 2 * s], tables = seg[4 + 2 * s];
        int c = 0;
        while (c < nf && comps[c].Id != id) ++c;
        if (c == nf || seen[c]) return false;
        seen[c] = true;
        if ((tables >> 4) > 3 || (tables & 15) > 3) return false;
        // A scan of one component has one block per MCU whatever its factors; an interleaved one
        // has H times V, so 2x2 gives 4.
        aOut.Scan[s] = {ns == 1 ? 1 : comps[c].H * comps[c].V, tables >> 4, tables & 15};
      }
      aOut.Components = ns;
      // Spectral selection 0..63 and no successive approximation.
      if (seg[3 + 2 * ns] != 0 || seg[4 + 2 * ns] != 63 || seg[5 + 2 * ns] != 0) return false;
      keep();
      aOut.ScanStart = pos;
      break;
    } else {
      return false;  // another frame type, arithmetic coding, DNL, ...
    }
  }
  if (aOut.Width <= 0 || aOut.Height <= 0) return false;
  int hMax = 1, vMax = 1;
  for (int c = 0; c < nf; ++c) hMax = std::max(hMax, comps[c].H), vMax = std::max(vMax, comps[c].V);
  // With other factors the MCU size computed below would not match the single 8x8 block that such
  // a scan codes per MCU.
  if (nf == 1 && (comps[0].H != 1 || comps[0].V != 1)) return false;
  aOut.McuWidth = 8 * hMax;
  aOut.McuHeight = 8 * vMax;
  aOut.McusPerRow = (aOut.Width + aOut.McuWidth - 1) / aOut.McuWidth;
  aOut.McuRows = (aOut.Height + aOut.McuHeight - 1) / aOut.McuHeight;
  const int r = aOut.RestartInterval, m = aOut.McusPerRow;
  // Every restart marker, in order, up to the EOI that ends the scan; each
  // takes at least two bytes, which bounds the list by the file.
  uint64_t intervals = 1;
  if (r > 0) {
    // The fewest MCU rows after which a row start and an interval start coincide again. With 120
    // MCUs per row and an interval of 80, the gcd is 40 and the result 2: 240 MCUs are exactly 3
    // intervals.
    aOut.AlignedRows = r / std::gcd(r, m);
    const uint64_t mcus = uint64_t(m) * uint64_t(aOut.McuRows);
    intervals = (mcus + uint64_t(r) - 1) / uint64_t(r);
    if (intervals - 1 > (aSize - aOut.ScanStart) / 2) return false;
    aOut.Restarts.reserve(size_t(intervals - 1));
  }
  for (size_t i = aOut.ScanStart;;) {
    const void* hit = i < aSize ? std::memchr(aData + i, 0xFF, aSize - i) : nullptr;
    if (!hit) return false;
    i = size_t(static_cast<const uint8_t*>(hit) - aData);
    // Fill bytes, before a marker only: before a stuffed zero the decoder
    // reads them one way on its fast path and another on its careful one,
    // which a strip's shorter stream may take instead.
    size_t j = i + 1;
    while (j < aSize && aData[j] == 0xFF) ++j;
    if (j >= aSize) return false;
    const uint8_t code = aData[j];
    if (code == 0x00) {
      if (j > i + 1) return false;
      i = j + 1;
    } else if (IsRestart(code)) {
      const size_t n = aOut.Restarts.size();
      // Without a restart interval, intervals is 1 and the first restart marker already fails
      // here.
      if (n + 1 >= intervals || code != kRST0 + n % 8) return false;
      // The offset of the 0xFF right before the code, so that the next interval starts exactly 2
      // bytes on.
      aOut.Restarts.push_back(j - 1);
      i = j + 1;
    } else if (code == kEOI) {
      aOut.ScanEnd = i;
      break;
    } else {
      return false;
    }
  }
  return aOut.Restarts.size() + 1 == intervals;
}

// With restart intervals a strip is cut without parsing any codes, since the DC predictors start
// again at each interval. The first row must therefore begin an interval.
bool MakeJpegStripStream(const uint8_t* aData, const TJpegScanLayout& aLayout, int aFirstRow,
                         int aEndRow, std::vector<uint8_t>& aOut) {
  if (aLayout.RestartInterval == 0) return MakeJpegRowStream(aLayout, aFirstRow, aEndRow, aOut);
  const uint64_t m = uint64_t(aLayout.McusPerRow), r = uint64_t(aLayout.RestartInterval);
  if (r == 0 || aFirstRow < 0 || aFirstRow >= aEndRow || aFirstRow >= aLayout.McuRows) return false;
  const uint64_t firstMcu = uint64_t(aFirstRow) * m;
  if (firstMcu % r != 0) return false;
  const size_t total = aLayout.Restarts.size() + 1;
  const size_t i0 = size_t(firstMcu / r);
  const uint64_t endMcu = uint64_t(std::min(aEndRow, aLayout.McuRows)) * m;
  // Rounded up, so an interval that runs past the end row is taken whole. With 120 MCUs per row
  // and an interval of 80, row 2 alone covers MCUs 240 to 359 and takes intervals 3 and 4.
  const size_t i1 = std::min(total, size_t((endMcu + r - 1) / r));
  const size_t start = i0 == 0 ? aLayout.ScanStart : aLayout.Restarts[i0 - 1] + 2;
  const size_t end = i1 >= total ? aLayout.ScanEnd : aLayout.Restarts[i1 - 1];
  // Counts down to the bottom of the picture, not to aEndRow, so a strip that ends earlier holds
  // less data than its header announces.
  const int height = aLayout.Height - aFirstRow * aLayout.McuHeight;

  aOut.clear();
  aOut.reserve(aLayout.Header.size() + (end - start) + 2);
  aOut = aLayout.Header;
  aOut[aLayout.HeightAt] = uint8_t(height >> 8);
  aOut[aLayout.HeightAt + 1] = uint8_t(height);
  const size_t base = aOut.size();
  aOut.insert(aOut.end(), aData + start, aData + end);
  // Only markers between the strip's own intervals are left in the copy, and a decoder expects
  // them to count from RST0. For intervals 3 and 4, the one marker between them changes from RST3
  // to RST0.
  for (size_t k = i0; k + 1 < i1; ++k)
    aOut[base + (aLayout.Restarts[k] - start) + 1] = uint8_t(kRST0 + (k - i0) % 8);
  aOut.push_back(0xFF);
  aOut.push_back(kEOI);
  return true;
}
